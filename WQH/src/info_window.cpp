#include "info_window.h"

#include "log.h"

static const int kInfoOnly = 4;

namespace {

// This thread's open windows. A stop notice opens one on a thread of its own
// while the main thread logs: its window must not hide the main thread's lines.
thread_local int t_windows = 0;
thread_local int t_even_silenced = 0;  // of which kEvenSilenced

void show_window_filter()
{
    if (t_windows == 0)
        log_clear_thread_filter();
    else
        log_set_thread_filter(kInfoOnly, t_even_silenced > 0 ? kInfoOnly : 0);
}

}  // namespace

InfoWindow::InfoWindow(Reach reach) : even_silenced_(reach == kEvenSilenced)
{
    ++t_windows;
    if (even_silenced_)
        ++t_even_silenced;
    show_window_filter();
}

InfoWindow::~InfoWindow()
{
    --t_windows;
    if (even_silenced_)
        --t_even_silenced;
    show_window_filter();
}

void set_console_filter(int filter)
{
    log_set_filter(filter);
}
