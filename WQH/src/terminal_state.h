// The terminal as the user had it when the tracer started.
#pragma once

#include <termios.h>

// The attributes of standard input's terminal at start-up.
extern struct termios oldt;
// Start-up: saves the attributes into oldt.
void save_terminal_state();
// True once save_terminal_state() could read them.
bool terminal_state_saved();
// True when standard input is a terminal whose foreground is this process's
// group: only then may the tracer set the terminal (or read it) without being
// stopped by SIGTTOU.
bool owns_terminal();
