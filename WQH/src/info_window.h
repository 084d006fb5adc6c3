// The console filter of the run and the windows that show the user's messages.
#pragma once

// Messages meant for the user: while a window is open the console shows INFO
// alone (a console silenced with filter 0 stays silent, unless a window of
// kEvenSilenced is open). Windows of several threads may overlap: the console
// filter of before the first one comes back when the last one closes.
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
// Replaces the console filter: at once, or, while windows are open, when the
// last one closes. Every change of the filter once threads run goes through
// here or a window.
void set_console_filter(int filter);
