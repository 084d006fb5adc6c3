// The tracer log lies at a predictable name in a shared folder: it is always a
// file of the run's own, private to its owner.
// It leaves the logger before it is closed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <functional>
#include <string>
#include <thread>

#include "files.h"
#include "log.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "tracer_log_file.h"

using namespace qv_test;

// Whatever stands at the log's name (another run's log of the same second, a
// user's file, a link, a FIFO) is left as it is: the run takes the next free name.
TEST(TracerLogFile, TakesAFreeNameAndLeavesWhatStandsAlone)
{
    struct Case {
        const char *what;
        std::function<bool(const TempDir &, const std::string &)> plant;  // false: skip the case
        std::string taken;  // the name the run gets
    } cases[] = {
        {"no file yet", [](const TempDir &, const std::string &) { return true; }, "qvTracer_20260101000000.log"},
        {"another run's log",
         [](const TempDir &, const std::string &log) {
             write_file(log, "keep me");
             return chmod(log.c_str(), 0600) == 0;
         },
         "qvTracer_20260101000000_1.log"},
        {"that log and its first variant",
         [](const TempDir &d, const std::string &log) {
             write_file(log, "keep me");
             write_file(d / "qvTracer_20260101000000_1.log", "keep me too");
             return true;
         },
         "qvTracer_20260101000000_2.log"},
        {"a symbolic link to a file",
         [](const TempDir &d, const std::string &log) {
             write_file(d / "victim", "keep me");
             return symlink((d / "victim").c_str(), log.c_str()) == 0;
         },
         "qvTracer_20260101000000_1.log"},
        {"a dangling symbolic link",
         [](const TempDir &d, const std::string &log) {
             return symlink((d / "nowhere").c_str(), log.c_str()) == 0;
         },
         "qvTracer_20260101000000_1.log"},
        {"a second hard link to a file",
         [](const TempDir &d, const std::string &log) {
             write_file(d / "victim", "keep me");
             return link((d / "victim").c_str(), log.c_str()) == 0;
         },
         "qvTracer_20260101000000_1.log"},
        {"a fifo without reader",
         [](const TempDir &, const std::string &log) { return mkfifo(log.c_str(), 0600) == 0; },
         "qvTracer_20260101000000_1.log"},
        {"a folder", [](const TempDir &, const std::string &log) { return mkdir(log.c_str(), 0700) == 0; },
         "qvTracer_20260101000000_1.log"},
        {"a file of another user",
         [](const TempDir &, const std::string &log) {
             if (geteuid() != 0)
                 return false;  // only root can give a file away
             write_file(log, "keep me");
             return chown(log.c_str(), 65534, 65534) == 0 && chmod(log.c_str(), 0666) == 0;
         },
         "qvTracer_20260101000000_1.log"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string first = dir / "qvTracer_20260101000000.log";
        if (!c.plant(dir, first))
            continue;
        const std::vector<std::string> before = list_dir(dir.path());
        std::string log = first;
        FILE *fp = create_tracer_log(log);
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(log, dir / c.taken);
        std::fputs("line\n", fp);
        std::fclose(fp);
        EXPECT_EQ(read_file(log), "line\n");
        struct stat st;
        ASSERT_EQ(lstat(log.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Nothing else was created or changed.
        std::vector<std::string> after = list_dir(dir.path());
        after.erase(std::find(after.begin(), after.end(), c.taken));
        EXPECT_EQ(after, before);
        if (file_exists(dir / "victim")) {
            EXPECT_EQ(read_file(dir / "victim"), "keep me");
        }
        if (c.taken != "qvTracer_20260101000000.log" && lstat(first.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_nlink == 1) {
            EXPECT_EQ(read_file(first), "keep me");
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
