#include "tracer_log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "log.h"
#include "regular_file.h"

// More runs than this in one second of one folder is taken for a folder that
// refuses every name.
static const int kMaxVariants = 1000;

namespace {

// Creates a new regular file, mode 0600, at `first`, or, when anything stands
// there already, at the first free one of STEM_1SUFFIX, STEM_2SUFFIX, ...;
// `first` then names the file taken. -1 when none can be created.
int create_at_free_name(std::string &first, const std::string &stem, const std::string &suffix)
{
    for (int variant = 0; variant < kMaxVariants; ++variant) {
        const std::string name = variant == 0 ? first : stem + "_" + std::to_string(variant) + suffix;
        // Created here or not used: whatever stands at a name (another run's
        // log, a user's file, a link, a FIFO) is left alone for the next name.
        const int fd = open_regular_file(name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd >= 0)
            first = name;
        return fd;
    }
    errno = EEXIST;
    return -1;
}

// "NAME.log" as "NAME" and ".log".
void split_log_name(const std::string &path, std::string &stem, std::string &suffix)
{
    const std::string::size_type dot = path.rfind(".log");
    stem = dot == std::string::npos ? path : path.substr(0, dot);
    suffix = dot == std::string::npos ? "" : path.substr(dot);
}

}  // namespace

FILE *create_tracer_log(std::string &path)
{
    std::string stem, suffix;
    split_log_name(path, stem, suffix);
    std::string name = path;
    const int fd = create_at_free_name(name, stem, suffix);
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

bool claim_log_copy_name(std::string &copy, const std::string &first_name)
{
    std::string stem, suffix;
    split_log_name(first_name, stem, suffix);
    const int fd = create_at_free_name(copy, stem, suffix);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

void close_tracer_log(FILE *fp)
{
    log_remove_fp(fp);
    std::fclose(fp);
}
