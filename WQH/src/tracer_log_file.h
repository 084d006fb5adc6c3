// Creation of the tracer's own log file and of its copy.
#pragma once

#include <cstdio>
#include <string>

// Opens `path` for appending, created with mode 0600 when absent. The name is
// predictable and lies in a shared folder, so a symbolic link, a file with
// other links, anything but a regular file, or a file of another user is
// refused (null).
FILE *create_tracer_log(const std::string &path);

// Takes the tracer log away from the logger, then closes it: a message of
// another thread (a stop signal's notice) never reaches the closed stream.
void close_tracer_log(FILE *fp);
