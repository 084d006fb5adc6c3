#include "tracer_log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"
#include "regular_file.h"

FILE *create_tracer_log(const std::string &path)
{
    // Runs started in the same second share the name: appending keeps the
    // lines of a run that is still writing instead of cutting them away.
    int fd = open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || st.st_nlink != 1 || fchmod(fd, 0600) != 0) {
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
