#include "info_window.h"

#include <pthread.h>

#include <mutex>

#include "log.h"

static const int kInfoOnly = 4;

namespace {

// The windows of all threads share one console filter: their openings and
// closings, and the filter's changes, are taken one at a time.
std::mutex g_window_mtx;
int g_windows = 0;         // open windows
int g_even_silenced = 0;   // of which kEvenSilenced
int g_outside_filter = 0;  // the console filter outside every window
// This thread's share of the counts above: only it lives on in a forked child.
thread_local int t_windows = 0;
thread_local int t_even_silenced = 0;

// With g_window_mtx held.
void show_window_filter()
{
    if (g_windows == 0)
        log_set_filter(g_outside_filter);
    else
        log_set_filter(g_outside_filter != 0 || g_even_silenced > 0 ? kInfoOnly : 0);
}

void hold_windows_for_fork()
{
    g_window_mtx.lock();
}

void release_windows_in_parent()
{
    g_window_mtx.unlock();
}

// Windows that other threads held open are gone with those threads.
void release_windows_in_child()
{
    g_windows = t_windows;
    g_even_silenced = t_even_silenced;
    show_window_filter();
    g_window_mtx.unlock();
}

const int g_window_fork_handlers =
    pthread_atfork(hold_windows_for_fork, release_windows_in_parent, release_windows_in_child);

}  // namespace

InfoWindow::InfoWindow(Reach reach) : even_silenced_(reach == kEvenSilenced)
{
    std::lock_guard<std::mutex> lock(g_window_mtx);
    if (g_windows == 0)
        g_outside_filter = log_get_filter();
    ++g_windows;
    ++t_windows;
    if (even_silenced_) {
        ++g_even_silenced;
        ++t_even_silenced;
    }
    show_window_filter();
}

InfoWindow::~InfoWindow()
{
    std::lock_guard<std::mutex> lock(g_window_mtx);
    --g_windows;
    --t_windows;
    if (even_silenced_) {
        --g_even_silenced;
        --t_even_silenced;
    }
    show_window_filter();
}

void set_console_filter(int filter)
{
    std::lock_guard<std::mutex> lock(g_window_mtx);
    g_outside_filter = filter;
    if (g_windows == 0)
        log_set_filter(filter);
}
