#include "tracer_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FILE *create_tracer_log(const std::string &path)
{
    // Runs started in the same second share the name: appending keeps the
    // lines of a run that is still writing instead of cutting them away.
    // O_NONBLOCK: a fifo planted there must not hold the start-up.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
        fchmod(fd, 0600) != 0 || fcntl(fd, F_SETFL, O_APPEND) != 0) {
        close(fd);
        return nullptr;
    }
    FILE *fp = fdopen(fd, "ab");
    if (fp == nullptr)
        close(fd);
    return fp;
}
