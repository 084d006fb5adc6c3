/*
 * Adds a temporary file as a log sink and reads it back whole on demand, leaving the position at
 * the end so later log writes append.
 */
#include "log_capture.h"

#include "log.h"

namespace qv_test {

LogCapture::LogCapture(int mask) : file_(std::tmpfile())
{
    if (file_ != nullptr)
        log_add_fp(file_, mask);
}

std::string LogCapture::text() const
{
    std::string all;
    if (file_ == nullptr)
        return all;
    std::fflush(file_);
    std::rewind(file_);
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
        all.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return all;
}

}  // namespace qv_test
