/*
 * Points descriptor 1 at a temporary file until restore(), which both text() and the destructor
 * call; restore() does nothing once saved_ is -1.
 */
#include "console_capture.h"

#include <unistd.h>

namespace qv_test {

ConsoleCapture::ConsoleCapture() : file_(std::tmpfile())
{
    // Stdout text still buffered from before the capture is written out first, so it stays out of
    // the file.
    std::fflush(stdout);
    saved_ = dup(1);
    dup2(fileno(file_), 1);
}

ConsoleCapture::~ConsoleCapture()
{
    restore();
    std::fclose(file_);
}

std::string ConsoleCapture::text()
{
    restore();
    std::rewind(file_);
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
        text.append(buf, n);
    return text;
}

void ConsoleCapture::restore()
{
    if (saved_ < 0)
        return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
}

}  // namespace qv_test
