// A log sink whose lines a test can read back.
#pragma once

#include <cstdio>
#include <string>

namespace qv_test {

// Registers a temporary file as a sink for the levels of `mask`. The logger
// keeps its sinks for the whole process, which is one test: the file is
// never closed.
class LogCapture {
public:
    explicit LogCapture(int mask);
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string text() const;  // all lines so far

private:
    FILE *file_;
};

}  // namespace qv_test
