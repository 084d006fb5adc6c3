// The attach run as a program: the port file it leaves to other runs, the
// order of its messages look by look, and the line it takes.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "files.h"
#include "free_port.h"
#include "process_state.h"
#include "sig_safe.h"
#include "tracer_run.h"

using namespace qv_test;
using namespace std::chrono_literals;

namespace {

// A line of a process that is not the target, left from an earlier run.
const char kStaleLine[] = "1 50001\n";

RunSpec in_sandbox(const TracerSandbox &box, const std::vector<std::string> &argv,
                   const std::vector<std::string> &set = {})
{
    RunSpec spec;
    spec.argv = argv;
    spec.env = box.env(set);
    spec.cwd = box.cwd();
    return spec;
}

// The console lines of the attach's search, from its first line to its last,
// without the time stamps and without the signal masks read before a signal.
std::vector<std::string> search_lines(const std::string &out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    bool searching = false;
    for (std::string line; std::getline(in, line);) {
        const size_t level = line.find('[');
        if (level == std::string::npos)
            continue;
        line = line.substr(level);
        searching = searching || line == "[INFO ] Attach launch";
        if (!searching || line.rfind("[DEBUG] sigign: ", 0) == 0 || line.rfind("[DEBUG] sigcgt: ", 0) == 0)
            continue;
        lines.push_back(line);
        if (line == "[ERROR] Get port failed!!!")
            break;
    }
    return lines;
}

// Whether the process is in the port file at the first look or registers on
// SIGUSR1, the lines of other processes stay: another run may still need them.
TEST(AttachLooks, LinesOfOtherProcessesStayInThePortFile)
{
    struct Case {
        const char *name;
        bool registered;  // its line is in the port file before the attach
    };
    const Case cases[] = {
        {"found at the first look", true},
        {"registers on SIGUSR1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TracerSandbox box;
        write_file(box.port_file(), kStaleLine);
        std::vector<std::string> target_env;
        if (c.registered)
            target_env = {"QVTX_TARGET_INIT=true", "QVPTI_START_WAIT_MS=0"};
        // Ended once its capture runs: the capture ends when the target does.
        Child target(in_sandbox(box, {platform_program("qv_attach_target"), "120"}, target_env));
        ASSERT_GT(target.pid(), 0);
        const std::string pid = std::to_string(target.pid());
        if (c.registered)
            ASSERT_TRUE(eventually([&] { return !lines_with(read_file(box.port_file()), pid + " ").empty(); }, 30s));
        else  // its runtime must catch SIGUSR1 before the first signal comes
            ASSERT_TRUE(eventually([&] { return is_sigusr1_safe(target.pid()); }, 30s));

        RunSpec attach = box.spec({"--diswlog", "--odname", "out", "--attach", pid}, {"TLOG_CTRL=IWEF"});
        attach.out_path = box.home() + "/attach.out";
        attach.err_path = attach.out_path;
        Child tracer(attach);
        const std::string trace = box.cwd() + "/out/tracer_out-" + pid + ".json";
        EXPECT_TRUE(eventually([&] { return read_file(trace).find(",{") != std::string::npos; }, 90s))
            << read_file(attach.out_path);
        target.signal(SIGTERM);
        ASSERT_EQ(tracer.wait(90s), 0) << read_file(attach.out_path);
        const std::string out = read_file(attach.out_path);
        EXPECT_EQ(out.find("Get port failed!!!"), std::string::npos) << out;
        EXPECT_TRUE(file_exists(trace)) << out;

        const std::string lines = read_file(box.port_file());
        EXPECT_EQ(lines.rfind(kStaleLine, 0), 0u) << lines;
        EXPECT_FALSE(lines_with(lines, pid + " ").empty()) << lines;
    }
}

// A process that does not catch SIGUSR1 never registers: every look of the
// search runs, a line of the process whose port it does not serve included,
// its messages come in look order, and the run fails naming the process and
// the port file.
TEST(AttachLooks, MessagesComeInLookOrder)
{
    struct Case {
        const char *name;
        std::vector<std::string> options;
        bool port_file_exists;  // holding another process's line
        bool stale_line;        // and a line of the process with a port nobody serves
        bool extra_signal;      // after look 6
    };
    const Case cases[] = {
        {"with the extra signal", {}, false, false, true},
        {"--n", {"--n"}, false, false, false},
        {"a port file without the process", {}, true, false, true},
        {"a line of an earlier process with its id", {}, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TracerSandbox box;
        Child sleeper(in_sandbox(box, {"/bin/sleep", "600"}));
        ASSERT_GT(sleeper.pid(), 0);
        ASSERT_TRUE(runs_program(sleeper.pid(), "sleep", 30s));
        const std::string pid = std::to_string(sleeper.pid());
        const std::string stale_port = std::to_string(free_port());
        std::string lines;
        if (c.port_file_exists)
            lines = kStaleLine;
        if (c.stale_line)
            lines += pid + " " + stale_port + "\n";
        if (c.port_file_exists)
            write_file(box.port_file(), lines);

        std::vector<std::string> words = {"--diswlog", "--odname", "out"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        words.insert(words.end(), {"--attach", pid});
        RunResult r = box.run(words, {"TLOG_CTRL=DIWEF"});
        ASSERT_EQ(r.status, 1) << r.out << r.err;

        const std::string unsafe = "[WARN ] Signal may terminate target process";
        std::vector<std::string> expected = {"[INFO ] Attach launch",
                                             "[INFO ] You can press 'ctrl+t' to stop this attach!"};
        if (c.stale_line)
            expected.push_back("[INFO ] Port file line \"" + pid + " " + stale_port + "\" passed over: process " + pid +
                               " does not listen on port " + stale_port +
                               " (the line of an earlier process or program with that id)");
        // Look 1 misses the process and would signal it.
        expected.push_back(unsafe);
        for (int look = 3; look <= 11; ++look) {
            if (!c.port_file_exists) {
                expected.push_back("[ERROR] Can not open port file.");
                expected.push_back("[DEBUG] port file name: " + box.port_file());
                expected.push_back("[ERROR] Failed to open port file , error: No such file or directory, errno: 2");
            }
            if (look == 6 && c.extra_signal)
                expected.push_back(unsafe);
        }
        if (!c.port_file_exists)
            expected.push_back("[ERROR] Can not find port file!!!");
        if (c.stale_line)
            expected.push_back("[ERROR] No line of process " + pid + " in the port file " + box.port_file() +
                               " names a port it listens on");
        else
            expected.push_back("[ERROR] No line of process " + pid + " appeared in the port file " + box.port_file());
        expected.push_back("[ERROR] Get port failed!!!");
        EXPECT_EQ(search_lines(r.out), expected) << r.out;
        EXPECT_EQ(read_file(box.port_file()), lines);
        EXPECT_EQ(file_exists(box.port_file()), c.port_file_exists);
        EXPECT_EQ(sleeper.state(), kRunning);
        EXPECT_FALSE(file_exists(box.cwd() + "/out"));
    }
}

// The port of the newest line of `pid` in the port file, or "".
std::string newest_port_of(const TracerSandbox &box, pid_t pid)
{
    std::istringstream lines(read_file(box.port_file()));
    std::string port;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string p, q;
        if (words >> p >> q && p == std::to_string(pid))
            port = q;
    }
    return port;
}

bool traced_thread(const std::string &trace, pid_t pid)
{
    return read_file(trace).find("\"tid\":\t" + std::to_string(pid) + "\n") != std::string::npos;
}

// A long-running traced program; `registered` makes it register at once, as
// a launched target does, instead of on SIGUSR1.
RunSpec long_target(const TracerSandbox &box, bool registered, std::vector<std::string> argv = {})
{
    if (argv.empty())
        argv = {platform_program("qv_attach_target"), "120"};
    std::vector<std::string> env;
    if (registered)
        env = {"QVTX_TARGET_INIT=true", "QVPTI_START_WAIT_MS=0"};
    return in_sandbox(box, argv, env);
}

// An attach to a process that is not there says so at once: no looks, no
// signal, no word of a port file.
TEST(AttachLooks, ProcessThatDoesNotExistIsNamedAtOnce)
{
    TracerSandbox box;
    RunSpec spec;
    spec.argv = {"/bin/true"};
    spec.env = box.env();
    pid_t gone = -1;
    {
        Child ended(spec);
        gone = ended.pid();
        ASSERT_GT(gone, 0);
        ASSERT_EQ(ended.wait(std::chrono::seconds(30)), 0);
    }  // reaped: the id names no process
    RunResult r = box.run({"--diswlog", "--attach", std::to_string(gone)});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(lines_with(r.out, "[ERROR] Process " + std::to_string(gone) + " does not exist: nothing to attach to")
                  .size(),
              1u)
        << r.out;
    EXPECT_EQ(r.out.find("port file"), std::string::npos) << r.out;
    EXPECT_EQ(list_dir(box.etc()), std::vector<std::string>{});
}

// An attach takes only a line whose port the named process itself listens on:
// the newest such line, or the line the process writes once signalled. Lines
// left by an earlier process with the same id, by the process's program
// before an exec, or naming a port another traced process serves are passed
// over and said so; the process is traced, and no other.
TEST(AttachLiveLine, TracesTheNamedProcessOnly)
{
    enum class Setup { kLiveLine, kReusedPid, kAfterExec, kPortOfAnotherProcess };
    struct Case {
        const char *name;
        Setup setup;
    } cases[] = {
        {"its live line", Setup::kLiveLine},
        {"a dead port of an earlier process with its id", Setup::kReusedPid},
        {"its program's line from before an exec", Setup::kAfterExec},
        {"a port another traced process serves", Setup::kPortOfAnotherProcess},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TracerSandbox box;
        std::unique_ptr<Child> other;  // the traced process whose port is in the stale line
        std::unique_ptr<Child> target;
        std::string stale_port;
        switch (c.setup) {
        case Setup::kLiveLine:
            target = std::make_unique<Child>(long_target(box, true));
            break;
        case Setup::kReusedPid:
            target = std::make_unique<Child>(long_target(box, false));
            stale_port = std::to_string(free_port());
            break;
        case Setup::kAfterExec:
            // Registers at load, then replaces itself with a traced program
            // that registers only on SIGUSR1.
            target = std::make_unique<Child>(
                long_target(box, true,
                            {platform_program("qv_sample_app"), "--exec", "/usr/bin/env", "-u", "QVTX_TARGET_INIT",
                             platform_program("qv_attach_target"), "120"}));
            ASSERT_TRUE(eventually([&] { return !newest_port_of(box, target->pid()).empty(); }, 30s));
            stale_port = newest_port_of(box, target->pid());
            ASSERT_TRUE(runs_program(target->pid(), "qv_attach_targe", 30s));
            break;
        case Setup::kPortOfAnotherProcess:
            other = std::make_unique<Child>(long_target(box, true));
            ASSERT_TRUE(eventually([&] { return !newest_port_of(box, other->pid()).empty(); }, 30s));
            stale_port = newest_port_of(box, other->pid());
            target = std::make_unique<Child>(long_target(box, false));
            break;
        }
        ASSERT_GT(target->pid(), 0);
        const std::string pid = std::to_string(target->pid());
        if (c.setup == Setup::kLiveLine) {
            ASSERT_TRUE(eventually([&] { return !newest_port_of(box, target->pid()).empty(); }, 30s));
        } else {
            // Its runtime must catch SIGUSR1 before the first signal comes.
            ASSERT_TRUE(eventually([&] { return is_sigusr1_safe(target->pid()); }, 30s));
            if (c.setup != Setup::kAfterExec) {
                const std::string lines = read_file(box.port_file());
                write_file(box.port_file(), lines + pid + " " + stale_port + "\n");
            }
        }

        const std::string console = box.cwd() + "/../attach.out";
        RunSpec spec = box.spec({"--diswlog", "--odname", "out", "--attach", pid}, {"TLOG_CTRL=DIWEF"});
        spec.out_path = console;
        spec.err_path = console;
        Child tracer(spec);
        const std::string trace = box.cwd() + "/out/tracer_out-" + pid + ".json";
        const bool tracing = eventually([&] { return traced_thread(trace, target->pid()); }, 90s);
        target->signal(SIGTERM);
        const int status = tracer.wait(90s);
        const std::string out = read_file(console);
        ASSERT_TRUE(tracing) << out;
        EXPECT_EQ(status, 0) << out;
        if (other) {
            EXPECT_FALSE(traced_thread(trace, other->pid())) << "another process's records in the trace";
            EXPECT_EQ(other->state(), kRunning);
        }

        const std::string live_port = newest_port_of(box, target->pid());
        EXPECT_NE(live_port, stale_port);
        EXPECT_EQ(lines_with(out, "[INFO ] Port file line \"" + pid + " " + live_port + "\" taken: process " + pid +
                                      " listens on port " + live_port)
                      .size(),
                  1u)
            << out;
        const std::vector<std::string> passed_over = lines_with(out, "passed over");
        // Found on the first look, the status file is never read: no signal.
        const bool signalled = out.find("[DEBUG] sigcgt: ") != std::string::npos;
        if (c.setup == Setup::kLiveLine) {
            EXPECT_TRUE(passed_over.empty()) << out;
            EXPECT_FALSE(signalled) << out;
        } else {
            ASSERT_EQ(passed_over.size(), 1u) << out;
            EXPECT_NE(passed_over[0].find("[INFO ] Port file line \"" + pid + " " + stale_port +
                                          "\" passed over: process " + pid + " does not listen on port " +
                                          stale_port),
                      std::string::npos)
                << out;
            EXPECT_TRUE(signalled) << out;
        }
    }
}

// A process that counts the SIGUSR1 it handles (see signal_counter.cpp).
class SignalCounter {
public:
    explicit SignalCounter(const TracerSandbox &box) : marks_(box.cwd() + "/../signals")
    {
        RunSpec spec = in_sandbox(box, {SIGNAL_COUNTER_BIN});
        spec.out_path = marks_;
        child_ = std::make_unique<Child>(spec);
    }
    pid_t pid() const { return child_->pid(); }
    Child &child() { return *child_; }
    // Whether it catches SIGUSR1 yet: an attach signals it only then.
    bool ready() const { return is_sigusr1_safe(child_->pid()); }
    // The SIGUSR1 it was sent so far, once all of them are handled; -1 when
    // its marks do not show that in time.
    int handled()
    {
        ++asked_;
        child_->signal(SIGUSR2);
        std::string marks;
        const bool all = eventually(
            [&] {
                marks = read_file(marks_);
                return static_cast<int>(std::count(marks.begin(), marks.end(), '2')) == asked_;
            },
            30s);
        return all ? static_cast<int>(std::count(marks.begin(), marks.end(), '1')) : -1;
    }

private:
    std::string marks_;
    std::unique_ptr<Child> child_;
    int asked_ = 0;
};

// A process that never registers gets one SIGUSR1 after the first look and
// one more after the sixth, none with --n, whether or not the port file is
// there.
TEST(AttachSignals, SameCountWithOrWithoutAPortFile)
{
    struct Case {
        const char *name;
        bool port_file;
        bool no_extra;  // --n
        int signals;
    };
    const Case cases[] = {
        {"no port file", false, false, 2},
        {"no port file, --n", false, true, 1},
        {"a port file", true, false, 2},
        {"a port file, --n", true, true, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TracerSandbox box;
        if (c.port_file)
            write_file(box.port_file(), kStaleLine);
        SignalCounter target(box);
        ASSERT_GT(target.pid(), 0);
        ASSERT_TRUE(eventually([&] { return target.ready(); }, 30s));
        std::vector<std::string> words = {"--diswlog", "--odname", "out"};
        if (c.no_extra)
            words.push_back("--n");
        words.insert(words.end(), {"--attach", std::to_string(target.pid())});
        RunResult r = box.run(words);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(target.handled(), c.signals) << r.out;
        EXPECT_EQ(target.child().state(), kRunning);
    }
}

// A stopped process is refused at once and sent nothing: continued later, it
// has no SIGUSR1 waiting that would have it register for nobody.
TEST(AttachRefused, StoppedProcessIsNamedAndSentNothing)
{
    TracerSandbox box;
    SignalCounter target(box);
    ASSERT_GT(target.pid(), 0);
    ASSERT_TRUE(eventually([&] { return target.ready(); }, 30s));
    target.child().signal(SIGSTOP);
    ASSERT_TRUE(eventually([&] { return process_state(target.pid()) == 'T'; }, 30s));
    const std::string pid = std::to_string(target.pid());
    RunResult r = box.run({"--diswlog", "--odname", "out", "--attach", pid}, {"TLOG_CTRL=DIWEF"});
    target.child().signal(SIGCONT);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(lines_with(r.out, "[ERROR] Process " + pid +
                                    " is stopped (state T): it can not register until it is continued; "
                                    "nothing was sent to it")
                  .size(),
              1u)
        << r.out;
    // No look was made.
    EXPECT_EQ(r.out.find("port file"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("sigcgt"), std::string::npos) << r.out;
    EXPECT_EQ(target.handled(), 0);
    EXPECT_FALSE(file_exists(box.cwd() + "/out"));
}

// The id of a thread that is not its process's first stands for the process:
// the attach says so, traces the process and names the trace after it.
TEST(AttachLiveLine, ThreadIdAttachesToItsProcess)
{
    TracerSandbox box;
    Child target(long_target(box, false));
    ASSERT_GT(target.pid(), 0);
    ASSERT_TRUE(eventually([&] { return is_sigusr1_safe(target.pid()); }, 30s));
    std::string thread;
    ASSERT_TRUE(eventually(
        [&] {
            for (const std::string &task : list_dir("/proc/" + std::to_string(target.pid()) + "/task"))
                if (task != std::to_string(target.pid()))
                    thread = task;
            return !thread.empty();
        },
        30s));
    const std::string pid = std::to_string(target.pid());
    const std::string console = box.cwd() + "/../attach.out";
    RunSpec spec = box.spec({"--diswlog", "--odname", "out", "--attach", thread}, {"TLOG_CTRL=IWEF"});
    spec.out_path = console;
    spec.err_path = console;
    Child tracer(spec);
    const std::string trace = box.cwd() + "/out/tracer_out-" + pid + ".json";
    const bool tracing = eventually([&] { return traced_thread(trace, target.pid()); }, 90s);
    target.signal(SIGTERM);
    const int status = tracer.wait(90s);
    const std::string out = read_file(console);
    ASSERT_TRUE(tracing) << out;
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(lines_with(out, "[INFO ] Process " + thread + " is a thread of process " + pid + ": attaching to " + pid)
                  .size(),
              1u)
        << out;
    EXPECT_EQ(list_dir(box.cwd() + "/out"), std::vector<std::string>{"tracer_out-" + pid + ".json"}) << out;
}

}  // namespace
