// What the system shows of another process's life. /proc/PID/stat is read
// whole: the command name before its fields may hold blanks, newlines and
// parentheses.
#pragma once

#include <string>

// The state letter of process `pid` as /proc shows it ('R', 'S', 'T', 'Z',
// ...), or 0 when there is no such process.
char process_state(long pid);

// True when process `pid` is gone or only waits to be reaped.
bool process_has_ended(long pid);

// The start time of process `pid` as /proc shows it (clock ticks since boot);
// "" when it is gone or only waits to be reaped.
std::string process_start_time(long pid);
