// The tool launch and the attach against the port file that every run under
// one HOME shares: lines a run cannot read, lines of other runs' processes,
// processes that register twice, lines without newline, and something else
// than a regular file at its path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "files.h"
#include "free_port.h"
#include "trace_checks.h"
#include "tracer_run.h"

using namespace qv_test;
using namespace std::chrono_literals;

namespace {

constexpr auto kRunTimeout = 90s;

bool registered(const TracerSandbox &box, pid_t pid)
{
    const std::vector<std::string> pids = registered_pids(box.port_file());
    return std::find(pids.begin(), pids.end(), std::to_string(pid)) != pids.end();
}

std::vector<std::string> traces_of(const std::vector<std::string> &pids)
{
    std::set<std::string> names;
    for (const std::string &pid : pids)
        names.insert("tracer_out-" + pid + ".json");
    return {names.begin(), names.end()};
}

std::vector<std::string> words_of(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// A tracer started in the sandbox, its console in a file of the sandbox's root.
struct StartedTracer {
    std::string console;
    std::unique_ptr<Child> child;

    StartedTracer(const TracerSandbox &box, const std::string &name, const std::vector<std::string> &words)
        : console(box.cwd() + "/../" + name + ".out")
    {
        RunSpec spec = box.spec(words, {"TLOG_CTRL=IWEF"});
        spec.out_path = console;
        spec.err_path = console;
        child = std::make_unique<Child>(spec);
    }
    int wait() { return child->wait(kRunTimeout); }
    std::string output() const { return read_file(console); }
};

TEST(ToolLaunchPortFile, ProcessRegisteringAfterAnUnreadableLineIsTraced)
{
    TracerSandbox box;
    // The target writes a line whose process id does not fit before the
    // traced program registers below it.
    const std::string script = "echo '99999999999 1' >> \"$HOME/qvRpcPort.ini\"; exec " +
                               platform_program("qv_sample_app") + " --no-child";
    RunResult r = box.run({"--diswlog", "--odname", "out", "/bin/sh", "-c", script}, {"TLOG_CTRL=IWEF"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::istringstream lines(read_file(box.port_file()));
    std::string bad, pid, port;
    ASSERT_TRUE(std::getline(lines, bad) && lines >> pid >> port) << read_file(box.port_file());
    EXPECT_EQ(list_dir(box.cwd() + "/out"), std::vector<std::string>{"tracer_out-" + pid + ".json"}) << r.out;
    // Read by every poll while the target ran, reported once.
    EXPECT_EQ(lines_with(r.out, "ini exception occurred").size(), 1u) << r.out;
    EXPECT_EQ(lines_with(r.out, "[ERROR] ini exception occurred: stoi").size(), 1u) << r.out;
}

// Two tool launches started together in one HOME: each traces the processes
// its own target started (through a shell, `env`, or a double fork that
// leaves the target's tree), and neither erases a line of the other.
TEST(ToolLaunchPortFile, TwoLaunchesInOneHomeTraceEachTheirOwnProcesses)
{
    TracerSandbox box;
    const std::string sample = platform_program("qv_sample_app");
    // Two traced programs, one through env; their ids in a.pids.
    const std::string two_children =
        "\"$1\" --no-child & echo $! >> a.pids; env QV_SAMPLE=1 \"$1\" --no-child & echo $! >> a.pids; wait";
    // A grandchild left by a subshell that ends at once: init adopts it. The
    // target waits until the grandchild's traced program is done.
    const std::string double_fork =
        "( sh -c '\"$1\" --no-child & echo $! > b.pids; wait; touch b.done' sh \"$1\" & ); "
        "i=0; while [ ! -e b.done ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done";
    StartedTracer a(box, "a", {"--diswlog", "--odname", "a", "/bin/sh", "-c", two_children, "sh", sample});
    StartedTracer b(box, "b", {"--diswlog", "--odname", "b", "/bin/sh", "-c", double_fork, "sh", sample});
    ASSERT_EQ(a.wait(), 0) << a.output();
    ASSERT_EQ(b.wait(), 0) << b.output();

    const std::vector<std::string> a_pids = words_of(read_file(box.cwd() + "/a.pids"));
    const std::vector<std::string> b_pids = words_of(read_file(box.cwd() + "/b.pids"));
    ASSERT_EQ(a_pids.size(), 2u);
    ASSERT_EQ(b_pids.size(), 1u);
    EXPECT_EQ(list_dir(box.cwd() + "/a"), traces_of(a_pids)) << a.output();
    EXPECT_EQ(list_dir(box.cwd() + "/b"), traces_of(b_pids)) << b.output();
    for (const std::string &pid : a_pids)
        EXPECT_TRUE(has_events(box.cwd() + "/a/tracer_out-" + pid + ".json")) << pid;
    EXPECT_TRUE(has_events(box.cwd() + "/b/tracer_out-" + b_pids[0] + ".json"));

    std::vector<std::string> all = a_pids;
    all.push_back(b_pids[0]);
    const std::vector<std::string> lines = registered_pids(box.port_file());
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), std::set<std::string>(all.begin(), all.end()))
        << read_file(box.port_file());
}

// A target that waits for another tracer registers in the same HOME while a
// tool launch runs: the tool launch leaves it alone, the other tracer takes it.
TEST(ToolLaunchPortFile, TargetWaitingForAnotherTracerIsLeftToIt)
{
    enum class Other { kIndependent, kAttach };
    struct Case {
        const char *name;
        Other other;
    } cases[] = {
        {"independent launch", Other::kIndependent},
        {"attach", Other::kAttach},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TracerSandbox box;
        const std::string target_program = platform_program("qv_attach_target");
        StartedTracer launch(box, "launch", {"--diswlog", "--odname", "own", target_program, "2"});
        ASSERT_TRUE(eventually([&] { return !registered_pids(box.port_file()).empty(); }, 30s)) << launch.output();
        const std::string own_pid = registered_pids(box.port_file())[0];

        int port = 0;
        RunSpec waiting;
        if (c.other == Other::kIndependent) {
            port = free_port();
            waiting = traced_program(box, port, {target_program, "2"});
        } else {
            waiting.argv = {target_program, "120"};
            waiting.env = box.env({"QVTX_TARGET_INIT=true", "QVPTI_START_WAIT_MS=0"});
            waiting.cwd = box.cwd();
        }
        Child target(waiting);
        ASSERT_GT(target.pid(), 0);
        ASSERT_TRUE(eventually([&] { return registered(box, target.pid()); }, 30s));

        // The tool launch sees the other target's line on every poll until its own ends.
        EXPECT_EQ(launch.wait(), 0) << launch.output();
        EXPECT_EQ(list_dir(box.cwd() + "/own"), traces_of({own_pid})) << launch.output();

        const std::string pid = std::to_string(target.pid());
        std::string other_trace;
        if (c.other == Other::kIndependent) {
            RunResult r = box.run(independent_launch(port, {"--diswlog", "--odname", "other"}));
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            other_trace = box.cwd() + "/other/tracer_out.json";
        } else {
            StartedTracer attach(box, "attach", {"--diswlog", "--odname", "other", "--attach", pid});
            other_trace = box.cwd() + "/other/tracer_out-" + pid + ".json";
            EXPECT_TRUE(eventually([&] { return has_events(other_trace); }, kRunTimeout)) << attach.output();
            target.signal(SIGTERM);
            EXPECT_EQ(attach.wait(), 0) << attach.output();
        }
        EXPECT_TRUE(has_events(other_trace));
    }
}

// A traced process that replaces itself with another traced program
// registers again under the same id: both programs get a trace, the second
// named so that it sorts after the first.
TEST(ToolLaunchPortFile, ProcessThatExecsATracedProgramGetsASecondTrace)
{
    TracerSandbox box;
    const std::string sample = platform_program("qv_sample_app");
    RunResult r = box.run({"--diswlog", "--odname", "out", sample, "--exec", sample, "--no-child"},
                          {"TLOG_CTRL=IWEF"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::vector<std::string> pids = registered_pids(box.port_file());
    ASSERT_EQ(pids.size(), 2u) << read_file(box.port_file());
    ASSERT_EQ(pids[0], pids[1]);
    const std::string out = box.cwd() + "/out/tracer_out-" + pids[0];
    EXPECT_EQ(list_dir(box.cwd() + "/out"),
              (std::vector<std::string>{"tracer_out-" + pids[0] + ".json", "tracer_out-" + pids[0] + "_2.json"}))
        << r.out;
    // The first program did no work: its trace is complete and holds no record.
    const std::string first = read_file(out + ".json");
    EXPECT_EQ(first.rfind("{\n\"traceEvents\": [\n", 0), 0u) << first;
    EXPECT_EQ(first.substr(first.size() - 3), "]\n}") << first;
    EXPECT_NE(read_file(out + "_2.json").find("\"qvLaunchKernel\""), std::string::npos);
}

// A target script that starts a traced server in the background and ends at
// once: the server registers only after the script has ended (it waits until
// the tracer has taken the script's exit, then half a second more), and is
// still traced, the run waiting for it.
TEST(ToolLaunchPortFile, ServerStartedInTheBackgroundByATargetThatEndsIsTraced)
{
    TracerSandbox box;
    const std::string script = "( while kill -0 $$ 2>/dev/null; do sleep 0.05; done; sleep 0.5; exec \"$1\" 2 ) "
                               ">/dev/null 2>&1 & echo $! > server.pid";
    RunResult r = box.run({"--diswlog", "--odname", "out", "/bin/sh", "-c", script, "sh",
                           platform_program("qv_attach_target")},
                          {"TLOG_CTRL=IWEF"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> server = words_of(read_file(box.cwd() + "/server.pid"));
    ASSERT_EQ(server.size(), 1u);
    EXPECT_EQ(registered_pids(box.port_file()), server) << read_file(box.port_file());
    EXPECT_EQ(list_dir(box.cwd() + "/out"), traces_of(server)) << r.out;
    EXPECT_TRUE(has_events(box.cwd() + "/out/tracer_out-" + server[0] + ".json")) << r.out;
    EXPECT_EQ(r.out.find("No process registered"), std::string::npos) << r.out;
    EXPECT_EQ(lines_with(r.out, "[INFO ] User process ends execution.").size(), 1u) << r.out;
}

// The layout of a line is the runtime's: a line that never gets its newline
// is still served once it reads the same on two polls in a row.
TEST(ToolLaunchPortFile, LineWithoutNewlineIsServed)
{
    TracerSandbox box;
    const int port = free_port();
    // The traced program registers in a port file of its own; the target
    // writes the program's line into the real one, without a newline.
    const std::string script = "mkdir -p other; env HOME=\"$PWD/other\" QVPTI_RPC_PORT=$2 QVPTI_START_WAIT_MS=30000 "
                               "\"$1\" --no-child & printf '%s %s' $! $2 >> \"$HOME/qvRpcPort.ini\"; wait";
    RunResult r = box.run({"--diswlog", "--odname", "out", "/bin/sh", "-c", script, "sh",
                           platform_program("qv_sample_app"), std::to_string(port)},
                          {"TLOG_CTRL=IWEF"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string line = read_file(box.port_file());
    const std::vector<std::string> pids = registered_pids(box.port_file());
    ASSERT_EQ(pids.size(), 1u) << line;
    EXPECT_EQ(line, pids[0] + " " + std::to_string(port));
    EXPECT_EQ(list_dir(box.cwd() + "/out"), traces_of(pids)) << r.out;
    EXPECT_TRUE(has_events(box.cwd() + "/out/tracer_out-" + pids[0] + ".json")) << r.out;
}

// Nothing can register in a FIFO: reading one must not hold the run, which
// says why it found nothing and fails.
TEST(PortFile, FifoAtItsPathEndsTheRun)
{
    struct Case {
        const char *name;
        bool attach;
    } cases[] = {
        {"tool launch whose target plants it", false},
        {"attach", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TracerSandbox box;
        std::unique_ptr<Child> sleeper;
        std::vector<std::string> words = {"--diswlog", "--odname", "out"};
        if (c.attach) {
            ASSERT_EQ(mkfifo(box.port_file().c_str(), 0600), 0);
            RunSpec spec;
            spec.argv = {"/bin/sleep", "600"};
            spec.env = box.env();
            sleeper = std::make_unique<Child>(spec);
            ASSERT_TRUE(runs_program(sleeper->pid(), "sleep", 30s));
            words.insert(words.end(), {"--attach", std::to_string(sleeper->pid())});
        } else {
            // The target outlives a poll (a target gone before the first one is
            // never looked for): it ends once the tracer's complaint is in the
            // output they share, however long that took.
            words.insert(words.end(), {"/bin/sh", "-c",
                                       "mkfifo \"$HOME/qvRpcPort.ini\" && i=0; until grep -q 'is not a regular file' "
                                       "/proc/$$/fd/1 || [ $i -ge 900 ]; do sleep 0.1; i=$((i+1)); done"});
        }
        RunResult r = box.run(words, {}, {}, 120);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(lines_with(r.out, "[ERROR] Port file " + box.port_file() +
                                        " is not a regular file: no process can be found through it")
                      .size(),
                  1u)
            << r.out;
        EXPECT_FALSE(file_exists(box.cwd() + "/out"));
        if (c.attach) {
            EXPECT_EQ(sleeper->state(), kRunning) << "the attach signalled a process that cannot register";
        }
    }
}

}  // namespace
