/*
 * Tests that pick and copy per-process driver logs named "memTracing.<pid>." from a folder.
 * fill_driver_folder builds one shared fixture of matching names, look-alikes, a folder and a
 * symlink. list_memtracing_logs is checked directly for which names it returns. copy_logfiles is
 * checked through the global f_pid_list, which must be set before each call, and through the log
 * lines it writes. copy_file_content ends the process on a failed read, so it runs in a forked
 * child and only the exit status and logged text are checked.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"
#include "copy_logs.h"
#include "files.h"
#include "log.h"
#include "log_capture.h"
#include "run_settings.h"
#include "temp_dir.h"

using namespace qv_test;

namespace {

// A driver log folder holding the logs of 4711 and 4712 among look-alikes.
void fill_driver_folder(const TempDir &src)
{
    // Each file's content is "log of " plus its own name, so a later check can tell whether a copy
    // carries the right file's bytes.
    const char *files[] = {
        "memTracing.4711.0.log", "memTracing.4711.", "memTracing.4712.heap",
        "memTracing.47110.log",   // another process whose id begins with 4711
        "memTracing.4711",        // no closing dot
        "memTracing.471.log", "xmemTracing.4711.log", "memtracing.4711.log", "qvTracer_1.log",
    };
    for (const char *name : files)
        write_file(src / name, std::string("log of ") + name);
    // The folder's name has a served prefix, so it tests that only regular files are taken.
    mkdir((src / "memTracing.4711.dir").c_str(), 0755);
    write_file(src / "memTracing.4711.dir/inner", "x");
    // A symlink whose name has the served prefix 4712 and points at a matching log; it is expected
    // to be skipped like the folder.
    ASSERT_EQ(symlink((src / "memTracing.4711.0.log").c_str(), (src / "memTracing.4712.link").c_str()), 0);
}

TEST(MemTracingLogs, OnlyRegularFilesWithAServedPrefix)
{
    TempDir src;
    fill_driver_folder(src);
    std::vector<std::string> names;
    ASSERT_TRUE(list_memtracing_logs(src.path(), {"4711", "4712"}, names));
    // Sorted here because the expected list is sorted and the listing's order is not checked.
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected = {"memTracing.4711.", "memTracing.4711.0.log", "memTracing.4712.heap"};
    EXPECT_EQ(names, expected);
}

struct PrefixCase {
    const char *name;
    std::vector<std::string> pids;
    std::vector<std::string> expected;
};

TEST(MemTracingLogs, ProcessIdTextIsMatchedAsWritten)
{
    // The id is compared as text: "04711" matches no file, and "47110" or "471" pick only their
    // own logs.
    const PrefixCase cases[] = {
        {"none served", {}, {}},
        {"longer id", {"47110"}, {"memTracing.47110.log"}},
        {"shorter id", {"471"}, {"memTracing.471.log"}},
        {"leading zero", {"04711"}, {}},
    };
    TempDir src;
    fill_driver_folder(src);
    for (const PrefixCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> names;
        ASSERT_TRUE(list_memtracing_logs(src.path(), c.pids, names));
        EXPECT_EQ(names, c.expected);
    }
}

TEST(MemTracingLogs, MissingFolderIsReported)
{
    TempDir dir;
    std::vector<std::string> names;
    EXPECT_FALSE(list_memtracing_logs(dir / "absent", {"4711"}, names));
}

TEST(CopyLogfiles, CopiesTheServedProcessesLogsWithTheirContent)
{
    LogCapture log(LOG_DEBUG);
    TempDir src;
    TempDir dst;
    fill_driver_folder(src);
    // The stale copy is longer than the new content, so the exact-content check below fails unless
    // the copy replaces the whole old file.
    write_file(dst / "memTracing.4712.heap", "stale copy of an earlier run, longer than the log");
    // copy_logfiles takes its process ids from this global, not from a parameter.
    f_pid_list = {"4711", "4712"};
    copy_logfiles(src.path(), dst.path());
    const std::vector<std::string> expected = {"memTracing.4711.", "memTracing.4711.0.log", "memTracing.4712.heap"};
    EXPECT_EQ(list_dir(dst.path()), expected);
    for (const std::string &name : expected)
        EXPECT_EQ(read_file(dst / name), "log of " + name);
    const std::string text = log.text();
    EXPECT_NE(text.find("DEBUG]full_src_path: " + (src / "memTracing.4712.heap") + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("DEBUG]full_dst_path: " + (dst / "memTracing.4712.heap") + "\n"), std::string::npos) << text;
}

TEST(CopyLogfiles, NothingMatchingCopiesAndLogsNothing)
{
    TempDir src;
    TempDir dst;
    fill_driver_folder(src);
    // Every level is captured so that any line logged at all would show up in the text.
    LogCapture log(LOG_TRACE | LOG_DEBUG | LOG_INFO | LOG_WARN | LOG_ERROR | LOG_FATAL);
    f_pid_list = {"99"};
    copy_logfiles(src.path(), dst.path());
    EXPECT_TRUE(list_dir(dst.path()).empty());
    EXPECT_EQ(log.text(), "");
}

TEST(CopyLogfiles, MissingSourceFolderIsAnErrorAndTheRunGoesOn)
{
    LogCapture log(LOG_ERROR);
    TempDir dst;
    f_pid_list = {"4711"};
    // This source folder does not exist; the run must log it and return, not end.
    copy_logfiles(dst / "wqlog/umd", dst.path());
    EXPECT_NE(log.text().find("ERROR]Cannot open dir: " + (dst / "wqlog/umd") + "\n"), std::string::npos);
    EXPECT_TRUE(list_dir(dst.path()).empty());
}

}  // namespace

// A copy that succeeds returns; one whose source can not be read to its end
// (a folder opens, but reading it fails) ends the process with status 1 and
// says why, instead of leaving a cut copy taken for a whole one.
TEST(CopyFileContent, SourceReadToItsEndOrTheRunFails)
{
    struct Case {
        const char *what;
        bool folder;
        int status;
        std::string said;
    } cases[] = {
        {"a whole file", false, 0, ""},
        {"a source that can not be read", true, 1, "ERROR]Copy log failed! Can not read source log file "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string src = dir / "qvTracer_1.log";
        if (c.folder)
            ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
        else
            write_file(src, "line one\nline two\n");
        const std::string said = dir / "said";
        // Run in a child because a failed read ends the process with status 1, which would end the
        // test runner too.
        const int status = run_in_child(
            [&] {
                FILE *fp = std::fopen(said.c_str(), "w");
                // ERROR lines go to a file so that the parent can read what the child said after
                // it ends.
                log_add_fp(fp, LOG_ERROR);
                copy_file_content(src, dir / "copy.log");
                std::fclose(fp);
                return 0;
            },
            std::chrono::seconds(60));
        EXPECT_EQ(status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(read_file(dir / "copy.log"), "line one\nline two\n");
        } else {
            // Reading a folder as a file fails with the system's "Is a directory" text after the
            // source path.
            EXPECT_NE(read_file(said).find(c.said + src + ": Is a directory\n"), std::string::npos) << read_file(said);
        }
    }
}
