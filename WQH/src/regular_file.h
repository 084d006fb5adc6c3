// Opening a file whose name anybody may have planted something at.
#pragma once

#include <sys/types.h>

#include <string>

// open() result of a path that holds something else than a regular file.
constexpr int kNotRegularFile = -2;

// Opens `path` with `flags` (O_CLOEXEC added) without waiting for the other
// end of a FIFO or for a device, and keeps it only when it is a regular file,
// then with the blocking mode of `flags`. The descriptor, -1 with errno when
// the open fails, or kNotRegularFile (closed again).
int open_regular_file(const std::string &path, int flags, mode_t mode = 0);
