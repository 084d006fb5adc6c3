// Files that runs share with other runs, other machines and other users (the
// pti config file and its record, the tracer log's name), and the stop of a
// run whatever holds them: a record locked by another process, a console
// nobody reads, a file-size limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cJSON.h"
#include "child_process.h"
#include "files.h"
#include "free_port.h"
#include "stop_signals.h"
#include "tracer_run.h"

using namespace qv_test;
using namespace std::chrono_literals;

namespace {

constexpr auto kRunTimeout = 90s;
const std::string kUser = "{\"from\": \"the user\"}\n";

std::string record(const TracerSandbox &box)
{
    return box.pti_config() + ".runs";
}

// unshare gives the --f run a process-id namespace of its own, as a container
// sharing the folder would.
const std::vector<std::string> kOwnPidNamespace = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};

bool own_pid_namespace_allowed()
{
    RunSpec probe;
    probe.argv = kOwnPidNamespace;
    probe.argv.push_back("/bin/true");
    probe.env = make_env({});
    return run_program(probe, 30s).status == 0;
}

}  // namespace

// A --f run in another process-id namespace and a plain run beside it: neither
// takes the other for ended, and the user's file comes back byte for byte,
// whichever ends first.
TEST(SharedPtiConfig, RunsOfAnotherNamespaceAreLeftAlone)
{
    if (!own_pid_namespace_allowed())
        GTEST_SKIP() << "no process-id namespace of our own here";
    for (bool contained_ends_first : {true, false}) {
        SCOPED_TRACE(contained_ends_first ? "the contained run ends first" : "the plain run ends first");
        TracerSandbox box;
        write_file(box.pti_config(), kUser);
        const std::string own_text = "{\"from\": \"the contained run\"}";
        auto contained = std::make_unique<WaitingRun>(box, "contained", std::vector<std::string>{"--f"},
                                                      kOwnPidNamespace);
        write_file(contained->cwd() + "/qvTracer.json", own_text);
        ASSERT_TRUE(eventually([&] { return read_file(box.pti_config()) == own_text; }, 30s))
            << contained->output();
        auto plain = std::make_unique<WaitingRun>(box, "plain", std::vector<std::string>{});
        ASSERT_TRUE(plain->says("[DEBUG] Shell command: ")) << plain->output();
        EXPECT_NE(plain->output().find("[DEBUG] pti config: " + kUser), std::string::npos) << plain->output();
        EXPECT_EQ(lines_with(plain->output(), "[WARN ] The user's " + box.pti_config() + " stays set aside as " +
                                                  box.etc() + "/qvTracer.json.qvTracer-saved-")
                      .size(),
                  1u)
            << plain->output();
        EXPECT_EQ(lines_with(plain->output(), "[WARN ] Removed ").size(), 0u) << plain->output();
        WaitingRun &first = contained_ends_first ? *contained : *plain;
        WaitingRun &second = contained_ends_first ? *plain : *contained;
        EXPECT_EQ(first.end(), 0) << first.output();
        EXPECT_EQ(second.end(), 0) << second.output();
        EXPECT_EQ(list_dir(box.etc()), std::vector<std::string>{"qvTracer.json"});
        EXPECT_EQ(read_file(box.pti_config()), kUser);
    }
}

// Record lines as other runs left them: the entries of another machine or
// namespace are never judged ended, those of earlier versions (no machine, no
// namespace) are looked up here as those versions did.
TEST(SharedPtiConfig, RecordEntriesOfOtherRuns)
{
    const std::string saved = "qvTracer.json.qvTracer-saved-20260101000000-7";
    const std::string dead_pid = "2147483";  // above the kernel's highest process id
    struct Case {
        const char *what;
        std::string entry;
        bool undone;  // the next run removes the file and puts the user's back
    } cases[] = {
        {"another machine", "writer " + dead_pid + " 123 another-boot-id 4:4026531836\n", false},
        {"another namespace of this machine", "", false},  // filled in below with this machine's boot id
        {"an earlier version's line", "writer " + dead_pid + " 123\n", true},
    };
    std::string boot_id = read_file("/proc/sys/kernel/random/boot_id");
    boot_id = boot_id.substr(0, boot_id.find('\n'));
    cases[1].entry = "writer " + dead_pid + " 123 " + boot_id + " 4:1\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TracerSandbox box;
        write_file(box.etc() + "/" + saved, kUser);
        write_file(box.pti_config(), "{\"from\": \"the other run\"}");
        write_file(record(box), c.entry + "saved " + saved + "\n");
        RunResult r = box.run({"--debug", "--diswlog", "/bin/true"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("[DEBUG] pti config: " + kUser), std::string::npos) << r.out;
        EXPECT_EQ(lines_with(r.out, "[WARN ] Put back the user's ").size(), c.undone ? 1u : 0u) << r.out;
        EXPECT_EQ(lines_with(r.out, "[WARN ] The user's " + box.pti_config() + " stays set aside as " + box.etc() +
                                        "/" + saved + ": the tracer run " + dead_pid + " of another machine")
                      .size(),
                  c.undone ? 0u : 1u)
            << r.out;
        if (c.undone) {
            EXPECT_EQ(list_dir(box.etc()), std::vector<std::string>{"qvTracer.json"});
            EXPECT_EQ(read_file(box.pti_config()), kUser);
        } else {
            // Still the other run's: its entry, its text and the user's file set aside.
            EXPECT_EQ(list_dir(box.etc()), (std::vector<std::string>{"qvTracer.json", saved, "qvTracer.json.runs"}));
            EXPECT_EQ(read_file(box.etc() + "/" + saved), kUser);
            EXPECT_NE(read_file(record(box)).find(c.entry), std::string::npos) << read_file(record(box));
        }
    }
}

// A FIFO at the pti config path (or at --f's file) is refused at once, named,
// and the run goes on as without a file there, but nothing can be written there.
TEST(SharedPtiConfig, FifoAtTheConfigPathIsRefused)
{
    for (bool own_file : {false, true}) {
        SCOPED_TRACE(own_file ? "--f's file" : "the pti config path");
        TracerSandbox box;
        const std::string fifo = own_file ? box.cwd() + "/qvTracer.json" : box.pti_config();
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::vector<std::string> words = {"--debug", "--diswlog", "/bin/true"};
        if (own_file)
            words.insert(words.begin(), "--f");
        RunResult r = box.run(words);
        EXPECT_FALSE(r.timed_out);
        // Without a text at the path for the target, the run fails.
        EXPECT_EQ(r.status, own_file ? 255 : 1) << r.out << r.err;
        EXPECT_NE(r.out.find("[ERROR] " + (own_file ? std::string("qvTracer.json") : fifo) +
                             " is not a regular file: not read\n"),
                  std::string::npos)
            << r.out;
        if (!own_file) {
            EXPECT_NE(r.err.find("Error opening file '" + fifo + "': not a regular file\n"), std::string::npos)
                << r.err;
        }
        struct stat st;
        ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_FALSE(file_exists(record(box)));
    }
}

// The record's lock held by another process: the first stop signal ends the
// wait for it, at the start of a run and at its end, whether it came before
// the wait or during it. A run stopped at its end leaves its file with a WARN,
// and the next run undoes it.
TEST(SharedPtiConfig, StopSignalsEndTheWaitForTheRecord)
{
    enum class When { kAtStart, kAtEnd, kBeforeTheEnd };
    const struct Case {
        const char *what;
        When when;
    } cases[] = {
        {"waiting at the start", When::kAtStart},
        {"waiting at the end, after the program ended", When::kAtEnd},
        {"stopped while the program runs, then waiting at the end", When::kBeforeTheEnd},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TracerSandbox box;
        const std::string waiting = "[DEBUG] Waiting for " + record(box) + ": held by another process\n";
        const int held = open(record(box).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(held, 0);
        std::unique_ptr<WaitingRun> run;
        if (c.when == When::kAtStart) {
            // With a FIFO at the path as well, which nothing may open.
            ASSERT_EQ(mkfifo(box.pti_config().c_str(), 0600), 0);
            ASSERT_EQ(flock(held, LOCK_EX), 0);
            run = std::make_unique<WaitingRun>(box, "run", std::vector<std::string>{});
            ASSERT_TRUE(run->says(waiting)) << run->output();
            run->child().signal(SIGTERM);
        } else {
            // The run's text stands at the path before the lock is taken.
            run = std::make_unique<WaitingRun>(box, "run", std::vector<std::string>{});
            ASSERT_TRUE(run->says("[DEBUG] Shell command: ")) << run->output();
            ASSERT_EQ(flock(held, LOCK_EX), 0);
            if (c.when == When::kAtEnd) {
                write_file(run->cwd() + "/go", "");
                ASSERT_TRUE(run->says(waiting)) << run->output();
            }
            run->child().signal(SIGTERM);
        }
        EXPECT_EQ(run->child().wait(kRunTimeout), 0) << run->output();
        if (c.when == When::kAtStart) {
            EXPECT_NE(run->output().find("[DEBUG] The pti config file " + box.pti_config() +
                                         " is not written: the run stops\n"),
                      std::string::npos)
                << run->output();
        } else {
            EXPECT_EQ(lines_with(run->output(), "[WARN ] " + record(box) + " is held by another process: " +
                                                    box.pti_config() + " is left to the next run")
                          .size(),
                      1u)
                << run->output();
        }
        close(held);
        RunResult later = box.run({"--debug", "--diswlog", "/bin/true"});
        EXPECT_FALSE(later.timed_out);
        // The FIFO left at the path takes no text: a run that could not write it fails.
        EXPECT_EQ(later.status, c.when == When::kAtStart ? 1 : 0) << later.out << later.err;
        EXPECT_FALSE(file_exists(record(box)));
        if (c.when == When::kAtStart) {
            struct stat st;
            ASSERT_EQ(lstat(box.pti_config().c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
        } else {
            EXPECT_EQ(lines_with(later.out, "[WARN ] Removed " + box.pti_config() +
                                                ": written by the tracer run " +
                                                std::to_string(run->child().pid()))
                          .size(),
                      1u)
                << later.out;
            EXPECT_EQ(list_dir(box.etc()), std::vector<std::string>{});
        }
    }
}

// An empty HOME names no folder: refused as an unset one, before anything is written.
TEST(SharedFiles, EmptyHomeIsRefused)
{
    TracerSandbox box;
    RunResult r = box.run({"--diswlog", "/bin/true"}, {"HOME="}, {"QUVA_ETC_PATH"});
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_NE(r.err.find("QUVA_ETC_PATH setenv: HOME is empty\n"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists("/qvTracer.json"));
    EXPECT_FALSE(file_exists("/qvTracer.json.runs"));
}

// Another user's file at the log's name of this second: the run starts and logs
// to a name of its own, which its copy keeps.
TEST(SharedFiles, TakenLogNameGivesWayToAFreeOne)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can plant a file of another user";
    TracerSandbox box;
    // The names of the seconds the run may start in.
    std::vector<std::string> planted;
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now; t < now + 60; ++t) {
        struct tm local;
        localtime_r(&t, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
        const std::string name = std::string("/tmp/qvTracer_") + stamp + ".log";
        if (file_exists(name))
            continue;
        write_file(name, "another user's\n");
        ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
        planted.push_back(name);
    }
    RunResult r = box.run({"--qvtx"});
    for (const std::string &name : planted) {
        EXPECT_EQ(read_file(name), "another user's\n") << name;
        unlink(name.c_str());
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> copies = list_dir(box.home() + "/wqlog/umd");
    ASSERT_EQ(copies.size(), 1u);
    // qvTracer_<stamp>_<n>.log: a variant (other tests' runs of the second may take the first ones).
    EXPECT_GT(copies[0].size(), std::string("qvTracer_20260101000000_.log").size()) << copies[0];
    EXPECT_EQ(copies[0][std::string("qvTracer_20260101000000").size()], '_') << copies[0];
    const std::string log = read_file(box.home() + "/wqlog/umd/" + copies[0]);
    EXPECT_NE(log.find("INFO ]=====Qvtx Enable=====\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("another user's"), std::string::npos) << log;
    unlink(("/tmp/" + copies[0]).c_str());
}

namespace {

// The JSON trace parses and its last event is a whole object.
bool closed_trace(const std::string &path)
{
    cJSON *tree = cJSON_Parse(read_file(path).c_str());
    if (tree == nullptr)
        return false;
    const cJSON *events = cJSON_IsArray(tree) ? tree : cJSON_GetObjectItem(tree, "traceEvents");
    const int count = events != nullptr ? cJSON_GetArraySize(events) : 0;
    const bool closed = count > 0 && cJSON_IsObject(cJSON_GetArrayItem(events, count - 1));
    cJSON_Delete(tree);
    return closed;
}

std::string only_trace(const TracerSandbox &box)
{
    for (const std::string &folder : list_dir(box.cwd())) {
        for (const std::string &name : list_dir(box.cwd() + "/" + folder)) {
            if (name.size() > 5 && name.substr(name.size() - 5) == ".json")
                return box.cwd() + "/" + folder + "/" + name;
        }
    }
    return "";
}

}  // namespace

// With --debug and a console that nobody reads (a FIFO whose reader never
// reads), the first SIGINT still closes the trace.
TEST(SharedFiles, FirstSignalClosesTheTraceWhateverTheConsole)
{
    TracerSandbox box;
    const std::string console = box.home() + "/console";
    ASSERT_EQ(mkfifo(console.c_str(), 0600), 0);
    // The reader that never reads.
    const int reader = open(console.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    RunSpec spec = box.spec({"--debug", "--diswlog", platform_program("qv_load_gen"), "3000000"});
    spec.out_path = console;
    spec.err_path = box.home() + "/errors";
    Child tracer(spec);
    // The console is full: a FIFO holds at most 64 KiB, in pages.
    ASSERT_TRUE(eventually(
        [&] {
            int queued = 0;
            return !only_trace(box).empty() && ioctl(reader, FIONREAD, &queued) == 0 && queued >= 32768;
        },
        60s));
    tracer.signal(SIGINT);
    std::string trace;
    EXPECT_TRUE(eventually(
        [&] {
            trace = only_trace(box);
            return closed_trace(trace);
        },
        60s))
        << trace << ": " << read_file(trace).size() << " bytes";
    close(reader);
}

// A write past the file-size limit fails like one on a full disk, in every
// launch mode: the trace is named, the run ends with 1 and the config folder
// is left empty. The target gets SIGXFSZ as the tracer found it.
TEST(SharedFiles, FileSizeLimitFailsTheRunInEveryMode)
{
    enum class Mode { kTool, kAttach, kIndependent };
    const struct Case {
        const char *what;
        Mode mode;
    } cases[] = {{"tool launch", Mode::kTool}, {"attach", Mode::kAttach}, {"independent launch", Mode::kIndependent}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TracerSandbox box;
        const int port = free_port();
        std::unique_ptr<Child> target;
        std::vector<std::string> words = {"--diswlog"};
        if (c.mode == Mode::kTool) {
            words.insert(words.end(), {"/bin/sh", "-c",
                                       "grep SigIgn /proc/$$/status > sigign && exec \"$0\" \"$@\"",
                                       platform_program("qv_load_gen"), "200000"});
        } else if (c.mode == Mode::kAttach) {
            RunSpec spec;
            // Its few seconds of work, which start once the attach has configured
            // it, pass the limit, then it ends: the attach ends with it.
            spec.argv = {platform_program("qv_attach_target"), "5"};
            spec.env = box.env({"QVTX_TARGET_INIT=true"});
            spec.cwd = box.cwd();
            target = std::make_unique<Child>(spec);
            words.insert(words.end(), {"--attach", std::to_string(target->pid())});
        } else {
            target = std::make_unique<Child>(traced_program(box, port, {platform_program("qv_load_gen"), "200000"}));
            const std::vector<std::string> more = independent_launch(port);
            words.insert(words.end(), more.begin(), more.end());
        }
        RunSpec spec = box.spec(words);
        // 8 KiB: every mode's trace passes it soon.
        spec.argv.insert(spec.argv.begin(), {"/bin/sh", "-c", "ulimit -f 8 && exec \"$0\" \"$@\""});
        RunResult r = run_program(spec, kRunTimeout);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("[ERROR] Output file not written completely: \t"), std::string::npos) << r.out;
        EXPECT_EQ(list_dir(box.etc()), std::vector<std::string>{});
        if (c.mode == Mode::kTool) {
            const std::string sigign = read_file(box.cwd() + "/sigign");
            ASSERT_EQ(sigign.compare(0, 7, "SigIgn:"), 0) << sigign;
            const unsigned long long ignored = std::stoull(sigign.substr(7), nullptr, 16);
            EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u) << sigign;
        }
    }
}
