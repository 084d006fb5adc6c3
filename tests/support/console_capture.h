// The logger's console (file descriptor 1) sent into a file that a test reads.
#pragma once

#include <cstdio>
#include <string>

namespace qv_test {

// Sends file descriptor 1 into a temporary file for the life of the object.
class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;
    // Everything written so far; descriptor 1 is given back first.
    std::string text();

private:
    void restore();
    FILE *file_;
    int saved_ = -1;
};

}  // namespace qv_test
