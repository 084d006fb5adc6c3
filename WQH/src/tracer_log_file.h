// Creation of the tracer's own log file.
#pragma once

#include <cstdio>
#include <string>

// Opens `path` for appending, created with mode 0600 when absent. The name is
// predictable and lies in a shared folder, so a symbolic link, a file with
// other links, anything but a regular file, or a file of another user is
// refused (null).
FILE *create_tracer_log(const std::string &path);
