// The terminal as the user has it, and whether the tracer may touch it.
#pragma once

#include <termios.h>

// The attributes of standard input's terminal as the user has them: read at
// start-up, and again each time the key listener takes the terminal.
extern struct termios oldt;
// Start-up: saves the attributes into oldt.
void save_terminal_state();
// True once save_terminal_state() could read them.
bool terminal_state_saved();
// True when standard input is a terminal whose foreground is this process's
// group: only then may the tracer set the terminal (or read it) without being
// stopped by SIGTTOU.
bool owns_terminal();
