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
#include "tracer_run.h"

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

// Two runs with a /tmp each and one HOME (two machines, two mount namespaces)
// may start in the same second: the log copy of one never replaces what stands
// at its name in the shared folder, and takes the next free name instead.
TEST(TracerLogFile, CopyIntoTheSharedFolderTakesAFreeName)
{
    enum Kind { kFile, kFifo, kLink };
    struct Plant {
        bool own;  // at the log's own name, else at the first variant of the run's first log name that is not it
        Kind kind;
    };
    struct Case {
        const char *what;
        std::vector<Plant> plants;  // made while the run goes on, before its copy
    } cases[] = {
        {"nothing stands there", {}},
        {"another machine's copy of the same second", {{true, kFile}}},
        {"two such copies", {{true, kFile}, {false, kFile}}},
        {"a FIFO", {{true, kFifo}}},
        {"a symbolic link to a file", {{true, kLink}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TracerSandbox box;
        // The target learns the log's name from the tracer's descriptors, then
        // plants the case's files in the copy's folder.
        std::string script =
            "for fd in /proc/$PPID/fd/*; do l=$(readlink \"$fd\"); case \"$l\" in /tmp/qvTracer_*.log) "
            "name=${l##*/};; esac; done; echo \"$name\" > \"$HOME/logname\"; base=$(echo \"$name\" | cut -c1-23); "
            "n=1; while [ \"${base}_$n.log\" = \"$name\" ]; do n=$((n+1)); done; "
            "d=$HOME/wqlog/umd; echo keep > \"$HOME/victim\"";
        for (const Plant &p : c.plants) {
            const std::string at = "\"$d/" + std::string(p.own ? "$name" : "${base}_$n.log") + "\"";
            script += p.kind == kFile   ? "; echo other > " + at
                      : p.kind == kFifo ? "; mkfifo " + at
                                        : "; ln -s \"$HOME/victim\" " + at;
        }
        RunResult r = box.run({"/bin/sh", "-c", script});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::string own = read_file(box.home() + "/logname");
        ASSERT_GT(own.size(), 24u) << own;
        own.pop_back();
        const std::string base = own.substr(0, 23);
        int n = 1;
        while (base + "_" + std::to_string(n) + ".log" == own)
            ++n;
        std::vector<std::string> planted;
        for (const Plant &p : c.plants)
            planted.push_back(p.own ? own : base + "_" + std::to_string(n) + ".log");
        std::string expected = own;
        for (n = 1; std::find(planted.begin(), planted.end(), expected) != planted.end(); ++n)
            expected = base + "_" + std::to_string(n) + ".log";
        const std::string folder = box.home() + "/wqlog/umd/";
        std::vector<std::string> names = planted;
        names.push_back(expected);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(list_dir(folder), names);
        EXPECT_NE(read_file(folder + expected).find("INFO ]User process ends execution."), std::string::npos);
        struct stat st;
        ASSERT_EQ(lstat((folder + expected).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        for (std::size_t i = 0; i < c.plants.size(); ++i) {
            ASSERT_EQ(lstat((folder + planted[i]).c_str(), &st), 0);
            if (c.plants[i].kind == kFile) {
                EXPECT_EQ(read_file(folder + planted[i]), "other\n");
            }
            EXPECT_EQ(S_ISFIFO(st.st_mode), c.plants[i].kind == kFifo);
            EXPECT_EQ(S_ISLNK(st.st_mode), c.plants[i].kind == kLink);
        }
        EXPECT_EQ(read_file(box.home() + "/victim"), "keep\n");
    }
}
