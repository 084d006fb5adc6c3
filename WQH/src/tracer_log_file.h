// Creation of the tracer's own log file and of its copy.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

// Opens `path` for writing with O_WRONLY and `flags` (O_CREAT, O_TRUNC,
// O_APPEND), created with `mode`: never through a symbolic link at `path`,
// never waiting on a fifo, and only when it is a regular file. The descriptor
// (close-on-exec, blocking) or -1; then `why` holds the reason, the system's
// text or "not a regular file". `st` receives the file's status.
int open_regular_file(const std::string &path, int flags, mode_t mode, struct stat &st, std::string &why);

// Opens `path` for appending, created with mode 0600 when absent. The name is
// predictable and lies in a shared folder, so a symbolic link, a file with
// other links, anything but a regular file, or a file of another user is
// refused (null).
FILE *create_tracer_log(const std::string &path);

// Takes the tracer log away from the logger, then closes it: a message of
// another thread (a stop signal's notice) never reaches the closed stream.
void close_tracer_log(FILE *fp);
