#include "tracer_log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"

int open_regular_file(const std::string &path, int flags, mode_t mode, struct stat &st, std::string &why)
{
    // O_NONBLOCK: a fifo planted there must not hold the run. Without a reader
    // its open fails with ENXIO, which only a fifo, socket or device gives.
    const int fd = open(path.c_str(), O_WRONLY | flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) {
        why = errno == ENXIO ? "not a regular file" : std::strerror(errno);
        return -1;
    }
    if (fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (fcntl(fd, F_SETFL, flags & O_APPEND) != 0)
        why = std::strerror(errno);
    else
        return fd;
    close(fd);
    return -1;
}

FILE *create_tracer_log(const std::string &path)
{
    // Runs started in the same second share the name: appending keeps the
    // lines of a run that is still writing instead of cutting them away.
    struct stat st;
    std::string why;
    const int fd = open_regular_file(path, O_APPEND | O_CREAT, 0600, st, why);
    if (fd < 0)
        return nullptr;
    if (st.st_uid != geteuid() || st.st_nlink != 1 || fchmod(fd, 0600) != 0) {
        close(fd);
        return nullptr;
    }
    FILE *fp = fdopen(fd, "ab");
    if (fp == nullptr)
        close(fd);
    return fp;
}

void close_tracer_log(FILE *fp)
{
    log_remove_fp(fp);
    std::fclose(fp);
}
