// The tracer log lies at a predictable name in a shared folder: planted links
// and files of other users are refused, and the log is private to its owner.
// It leaves the logger before it is closed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "files.h"
#include "log.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "tracer_log_file.h"

using namespace qv_test;

TEST(TracerLogFile, CreatesOrRefuses)
{
    struct Case {
        const char *what;
        std::function<bool(const TempDir &, const std::string &)> plant;  // false: skip the case
        bool created;
    } cases[] = {
        {"no file yet", [](const TempDir &, const std::string &) { return true; }, true},
        {"an own file with content and a wider mode",
         [](const TempDir &, const std::string &log) {
             write_file(log, "old content");
             return chmod(log.c_str(), 0644) == 0;
         },
         true},
        {"a symbolic link to a file",
         [](const TempDir &d, const std::string &log) {
             write_file(d / "victim", "keep me");
             return symlink((d / "victim").c_str(), log.c_str()) == 0;
         },
         false},
        {"a dangling symbolic link",
         [](const TempDir &d, const std::string &log) {
             return symlink((d / "nowhere").c_str(), log.c_str()) == 0;
         },
         false},
        {"a second hard link to a file",
         [](const TempDir &d, const std::string &log) {
             write_file(d / "victim", "keep me");
             return link((d / "victim").c_str(), log.c_str()) == 0;
         },
         false},
        {"a fifo without reader",
         [](const TempDir &, const std::string &log) { return mkfifo(log.c_str(), 0600) == 0; }, false},
        {"a folder", [](const TempDir &, const std::string &log) { return mkdir(log.c_str(), 0700) == 0; },
         false},
        {"a file of another user",
         [](const TempDir &, const std::string &log) {
             if (geteuid() != 0)
                 return false;  // only root can give a file away
             write_file(log, "keep me");
             return chown(log.c_str(), 65534, 65534) == 0 && chmod(log.c_str(), 0666) == 0;
         },
         false},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const std::string log = dir / "qvTracer_20260101000000.log";
        if (!c.plant(dir, log))
            continue;
        FILE *fp = create_tracer_log(log);
        EXPECT_EQ(fp != nullptr, c.created) << c.what;
        if (fp != nullptr) {
            std::fputs("line\n", fp);
            std::fclose(fp);
            // A file of the same run name is kept: runs started in the same second share it.
            EXPECT_EQ(read_file(log), std::string(c.what) == "no file yet" ? "line\n" : "old contentline\n")
                << c.what;
            struct stat st;
            ASSERT_EQ(lstat(log.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
        } else if (file_exists(dir / "victim")) {
            EXPECT_EQ(read_file(dir / "victim"), "keep me") << c.what;
        } else if (geteuid() == 0 && std::string(c.what) == "a file of another user") {
            EXPECT_EQ(read_file(log), "keep me");
        }
    }
}

// A stream that notes whether it was still a log sink when it was closed.
struct WatchedStream {
    FILE *fp = nullptr;
    bool closed = false;
    int sinks_at_close = 0;
    std::string text;
};

ssize_t watched_write(void *cookie, const char *buf, size_t size)
{
    static_cast<WatchedStream *>(cookie)->text.append(buf, size);
    return static_cast<ssize_t>(size);
}

int watched_close(void *cookie)
{
    WatchedStream *w = static_cast<WatchedStream *>(cookie);
    w->closed = true;
    w->sinks_at_close = log_remove_fp(w->fp);
    return 0;
}

// The log leaves the logger before it is closed: no message of another thread
// (a stop signal's notice) can reach the stream once it is closed, and the
// sinks registered after it keep receiving.
TEST(TracerLogFile, LogLeavesTheLoggerBeforeItIsClosed)
{
    WatchedStream watched;
    watched.fp = fopencookie(&watched, "w", cookie_io_functions_t{nullptr, watched_write, nullptr, watched_close});
    ASSERT_NE(watched.fp, nullptr);
    log_set_filter(0);
    // Registered twice, as with --debug.
    ASSERT_EQ(log_add_fp(watched.fp, LOG_INFO), 0);
    ASSERT_EQ(log_add_fp(watched.fp, LOG_DEBUG), 0);
    LogCapture later(LOG_INFO);
    log_log(LOG_INFO, "before the close");
    close_tracer_log(watched.fp);
    EXPECT_TRUE(watched.closed);
    EXPECT_EQ(watched.sinks_at_close, 0);
    std::thread notice([] { log_log(LOG_INFO, "after the close"); });
    notice.join();
    EXPECT_EQ(lines_with(watched.text, "before the close").size(), 1u) << watched.text;
    EXPECT_EQ(lines_with(later.text(), "after the close").size(), 1u) << later.text();
}
