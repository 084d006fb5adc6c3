// What the system shows of another process's life.
#pragma once

// The state letter of process `pid` as /proc shows it ('R', 'S', 'T', 'Z',
// ...), or 0 when there is no such process.
char process_state(int pid);

// True when process `pid` is gone or only waits to be reaped.
bool process_has_ended(int pid);
