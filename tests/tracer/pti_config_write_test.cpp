// Writing the pti config file: each way it can fail is reported on stderr,
// and the run goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "files.h"
#include "pti_config.h"
#include "temp_dir.h"

using namespace qv_test;

namespace {

TEST(PtiConfigWrite, EachFailureIsReportedOnStderr)
{
    TempDir dir;
    // Past the file-size limit a write fails (SIGXFSZ ignored, as the tracer
    // does): a text larger than the stream's buffer fails in the write itself,
    // a smaller one only when the buffer is flushed at the close.
    const rlim_t limit = 4096;
    const std::string large(100000, 'x');
    const std::string small(6000, 'x');
    struct Case {
        const char *what;
        std::string path;
        std::string content;
        std::string report;  // a regular expression
    };
    const Case cases[] = {
        {"the folder does not exist", dir / "missing/qvTracer.json", "{}",
         "Error opening file '" + dir.path() + "/missing/qvTracer\\.json': No such file or directory\n"},
        {"the write falls short", dir / "large.json", large,
         "Error writing to file: Only [0-9]+ bytes written, expected 100000 bytes\\.\n"
         "(Error closing file '" + dir.path() + "/large\\.json': File too large\n)?"},
        {"the close fails", dir / "small.json", small,
         "Error closing file '" + dir.path() + "/small\\.json': File too large\n"},
        {"a device is not a regular file", "/dev/full", "{}", "Error opening file '/dev/full': not a regular file\n"},
        {"a fifo is not a regular file", dir / "fifo.json", "{}",
         "Error opening file '" + dir.path() + "/fifo\\.json': not a regular file\n"},
        {"a link at the path is not followed", dir / "link.json", "{}",
         "Error opening file '" + dir.path() + "/link\\.json': Too many levels of symbolic links\n"},
        {"nothing fails", dir / "qvTracer.json", "{}", ""},
        {"an empty text empties the file", dir / "qvTracer.json", "", ""},
    };
    ASSERT_EQ(symlink((dir / "elsewhere.json").c_str(), (dir / "link.json").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit unlimited;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        struct rlimit limited = unlimited;
        limited.rlim_cur = limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        const bool written = write_str_to_file(c.path, c.content);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
        const std::string report = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(std::regex_match(report, std::regex(c.report))) << report;
        EXPECT_EQ(written, c.report.empty());
        if (c.report.empty()) {
            EXPECT_EQ(read_file(c.path), c.content);
        }
    }
    EXPECT_FALSE(file_exists(dir / "elsewhere.json"));
}

}  // namespace
