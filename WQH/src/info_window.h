// The console filter of the run and the windows that show the user's messages.
#pragma once

// Messages meant for the user: while a window is open, the console shows the
// INFO lines of the thread that opened it and nothing else of that thread's
// (a console silenced with filter 0 stays silent, unless a window of
// kEvenSilenced is open). The lines of every other thread reach the console
// as its filter says. Windows of one thread nest: the thread's lines follow
// the console filter again once its last window closes. A child forked by a
// thread inside a window starts inside it.
class InfoWindow {
public:
    enum Reach { kUnlessSilenced, kEvenSilenced };
    explicit InfoWindow(Reach reach = kUnlessSilenced);
    ~InfoWindow();
    InfoWindow(const InfoWindow &) = delete;
    InfoWindow &operator=(const InfoWindow &) = delete;

private:
    bool even_silenced_;
};
// Replaces the console filter at once: for every thread outside a window, and
// for a thread inside one once its windows close (a filter of 0 silences the
// kUnlessSilenced windows at once too).
void set_console_filter(int filter);
