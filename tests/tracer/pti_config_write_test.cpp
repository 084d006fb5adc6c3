// Writing the pti config file: each way it can fail is reported on stderr,
// and the run goes on.
#include <gtest/gtest.h>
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
    // /dev/full takes no byte: a text larger than the stream's buffer fails in
    // the write itself, a small one only when the buffer is flushed at the close.
    const std::string large(100000, 'x');
    struct Case {
        const char *what;
        std::string path;
        std::string content;
        std::string report;  // a regular expression
    };
    const Case cases[] = {
        {"the folder does not exist", dir / "missing/qvTracer.json", "{}",
         "Error opening file '" + dir.path() + "/missing/qvTracer\\.json': No such file or directory\n"},
        {"the write falls short", "/dev/full", large,
         "Error writing to file: Only [0-9]+ bytes written, expected 100000 bytes\\.\n"
         "(Error closing file '/dev/full': No space left on device\n)?"},
        {"the close fails", "/dev/full", "{}", "Error closing file '/dev/full': No space left on device\n"},
        {"a link at the path is not followed", dir / "link.json", "{}",
         "Error opening file '" + dir.path() + "/link\\.json': Too many levels of symbolic links\n"},
        {"nothing fails", dir / "qvTracer.json", "{}", ""},
        {"an empty text empties the file", dir / "qvTracer.json", "", ""},
    };
    ASSERT_EQ(symlink((dir / "elsewhere.json").c_str(), (dir / "link.json").c_str()), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        const bool written = write_str_to_file(c.path, c.content);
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
