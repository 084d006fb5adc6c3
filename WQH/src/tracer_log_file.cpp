#include "tracer_log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "log.h"
#include "regular_file.h"

// More runs than this in one second of one folder is taken for a folder that
// refuses every name.
static const int kMaxVariants = 1000;

FILE *create_tracer_log(std::string &path)
{
    const std::string::size_type dot = path.rfind(".log");
    const std::string stem = dot == std::string::npos ? path : path.substr(0, dot);
    const std::string suffix = dot == std::string::npos ? "" : path.substr(dot);
    for (int variant = 0; variant < kMaxVariants; ++variant) {
        const std::string name = variant == 0 ? path : stem + "_" + std::to_string(variant) + suffix;
        // Created here or not used: whatever stands at a name (another run's
        // log, a user's file, a link, a FIFO) is left alone for the next name.
        const int fd = open_regular_file(name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return nullptr;
        FILE *fp = fdopen(fd, "ab");
        if (fp == nullptr) {
            close(fd);
            unlink(name.c_str());
            return nullptr;
        }
        path = name;
        return fp;
    }
    return nullptr;
}

void close_tracer_log(FILE *fp)
{
    log_remove_fp(fp);
    std::fclose(fp);
}
