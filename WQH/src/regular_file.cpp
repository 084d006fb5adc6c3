/*
 * Opens a path without waiting on a FIFO or a device, and keeps the descriptor only when the path
 * is a regular file.
 */
#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int open_regular_file(const std::string &path, int flags, mode_t mode)
{
    const int fd = open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
    // A FIFO without a reader refuses a writer that does not wait.
    if (fd < 0)
        return errno == ENXIO ? kNotRegularFile : -1;
    struct stat st;
    // F_SETFL keeps only the caller's O_APPEND and O_NONBLOCK, so the added non-blocking mode is
    // dropped again. errno survives the close.
    if (fstat(fd, &st) != 0 || fcntl(fd, F_SETFL, flags & (O_APPEND | O_NONBLOCK)) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return kNotRegularFile;
    }
    return fd;
}
