// Every registered process of a run ends traced, refused, or failed and named:
// a runtime that never answers, a capture the runtime dropped, a cut stream,
// and many processes registering at once.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cJSON.h"
#include "child_process.h"
#include "files.h"
#include "perfetto_trace.pb.h"
#include "process_state.h"
#include "trace_checks.h"
#include "tracer_run.h"

using namespace qv_test;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 60s;

// The port of the first line of `pid` in the port file, 0 while there is none.
int registered_port(const TracerSandbox &box, pid_t pid)
{
    std::istringstream lines(read_file(box.port_file()));
    long line_pid = 0;
    int port = 0;
    while (lines >> line_pid >> port) {
        if (line_pid == pid)
            return port;
    }
    return 0;
}

// The tracer as a child of the test, its console in `out`, its standard
// error (where a launched target's runtime writes) in `err`.
RunSpec tracer_spec(const TracerSandbox &box, const std::vector<std::string> &words,
                    const std::vector<std::string> &set = {})
{
    RunSpec spec = box.spec(words, set);
    spec.out_path = box.home() + "/tracer.out";
    spec.err_path = box.home() + "/tracer.err";
    return spec;
}

std::string tracer_out(const TracerSandbox &box)
{
    return read_file(box.home() + "/tracer.out");
}

// A target that runs a minute unless ended, registered at once.
RunSpec registered_target(const TracerSandbox &box, const std::vector<std::string> &set = {})
{
    RunSpec spec;
    spec.argv = {platform_program("qv_attach_target"), "60"};
    std::vector<std::string> env = {"QVTX_TARGET_INIT=true", "QVPTI_START_WAIT_MS=0"};
    env.insert(env.end(), set.begin(), set.end());
    spec.env = box.env(env);
    spec.cwd = box.cwd();
    spec.err_path = box.home() + "/target.err";
    return spec;
}

// The process ids whose parent is `parent` and whose command is `comm`.
std::vector<pid_t> children_running(pid_t parent, const std::string &comm)
{
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (const dirent *entry = readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos || stat.find('(') == std::string::npos)
            continue;
        const std::string name = stat.substr(stat.find('(') + 1, name_end - stat.find('(') - 1);
        std::istringstream rest(stat.substr(name_end + 2));
        char state = 0;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent && name == comm)
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// A registered process held stopped from before the tracer's first attempt
// until past the retry limit: the time-out names the process, the address and
// port tried and how long, and fails the run. (An attach refuses a stopped
// process before it looks for its line.)
TEST(CaptureLoss, ProcessHeldStoppedBeforeTheConnectionIsANamedTimeOut)
{
    TracerSandbox box;
    // The launcher is held while its target registers, and the target is
    // stopped before the launcher reads its line.
    const std::string script = "echo $$ > target.pid; while [ ! -e go ]; do sleep 0.05; done; exec \"$0\" 60";
    Child tracer(tracer_spec(box, {"--diswlog", "--odname", "out", "--port_time", "0", "/bin/sh", "-c", script,
                                   platform_program("qv_attach_target")}));
    ASSERT_GT(tracer.pid(), 0);
    ASSERT_TRUE(
        eventually([&] { return read_file(box.cwd() + "/target.pid").find('\n') != std::string::npos; }, kLimit));
    const pid_t target_pid = std::stoi(read_file(box.cwd() + "/target.pid"));
    tracer.signal(SIGSTOP);
    write_file(box.cwd() + "/go", "");
    const bool registered = eventually([&] { return registered_port(box, target_pid) > 0; }, kLimit);
    kill(target_pid, SIGSTOP);
    tracer.signal(SIGCONT);
    ASSERT_TRUE(registered);
    const int port = registered_port(box, target_pid);
    eventually([&] { return tracer_out(box).find("No capture of process") != std::string::npos; }, kLimit);
    // The stopped target would hold the launcher for good.
    kill(target_pid, SIGKILL);
    const int status = tracer.wait(kLimit);
    const std::string out = tracer_out(box);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("[ERROR] Rpc connect timeout!\n"), std::string::npos) << out;
    const std::string named = "[ERROR] No capture of process " + std::to_string(target_pid) +
                              ": no runtime answered at 0.0.0.0:" + std::to_string(port) + " in ";
    EXPECT_EQ(lines_with(out, named).size(), 1u) << out;
    EXPECT_EQ(lines_with(out, "s of trying (connection attempts: 2); the process is stopped").size(), 1u) << out;
    EXPECT_EQ(out.find("Output file"), std::string::npos) << out;
    EXPECT_FALSE(file_exists(box.cwd() + "/out/tracer_out-" + std::to_string(target_pid) + ".json"));
}

// A process that registered and ended before the launcher read its line
// cannot be traced, nor told apart from another run's: it is named all the
// same, and a run that traced nothing else fails.
TEST(CaptureLoss, ProcessEndedBeforeItsLineWasReadIsNamed)
{
    TracerSandbox box;
    const std::string script = "echo $$ > target.pid; while [ ! -e go ]; do sleep 0.05; done; exec \"$0\" 60";
    Child tracer(tracer_spec(box, {"--diswlog", "--odname", "out", "/bin/sh", "-c", script,
                                   platform_program("qv_attach_target")}));
    ASSERT_GT(tracer.pid(), 0);
    ASSERT_TRUE(eventually([&] { return read_file(box.cwd() + "/target.pid").find('\n') != std::string::npos; },
                           kLimit));
    const pid_t target_pid = std::stoi(read_file(box.cwd() + "/target.pid"));
    // The launcher is held while its target registers and ends.
    tracer.signal(SIGSTOP);
    write_file(box.cwd() + "/go", "");
    const bool registered = eventually([&] { return registered_port(box, target_pid) > 0; }, kLimit);
    kill(target_pid, SIGKILL);
    const bool ended = eventually([&] { return process_has_ended(target_pid); }, kLimit);
    tracer.signal(SIGCONT);
    ASSERT_TRUE(registered);
    ASSERT_TRUE(ended);
    const int status = tracer.wait(kLimit);
    const std::string out = tracer_out(box);
    EXPECT_EQ(status, 1) << out;
    const std::string named = "Process " + std::to_string(target_pid) + " registered at port " +
                              std::to_string(registered_port(box, target_pid)) +
                              " but ended before its line was read: not traced";
    EXPECT_EQ(lines_with(out, named).size(), 1u) << out;
    EXPECT_EQ(lines_with(out, "[ERROR] No process of this run was traced").size(), 1u) << out;
    EXPECT_FALSE(file_exists(box.cwd() + "/out"));
}

// A capture that ends before its stream's normal end: the trace written so
// far is closed validly and named as cut short, with the process and what
// happened, and the run fails. The runtime drops the capture of a tracer
// (an attach, or a tool launch's RPC child) that it has not heard from for
// longer than its patience; a target killed cuts the stream.
TEST(CaptureLoss, CaptureEndedEarlyLeavesAClosedTraceNamedAsCutShort)
{
    enum Break { kStopTheCapturingTracer, kKillTheTarget };
    struct Case {
        const char *name;
        bool attach;
        Break how;
        const char *reason;
    };
    const Case cases[] = {
        {"attach stopped", true, kStopTheCapturingTracer, "capture dropped by the runtime"},
        {"RPC child stopped", false, kStopTheCapturingTracer, "capture dropped by the runtime"},
        {"attached target killed", true, kKillTheTarget, "stream cut (Failed: stream cut after "},
        {"launched target killed", false, kKillTheTarget, "stream cut (Failed: stream cut after "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TracerSandbox box;
        // The runtime's patience with a silent tracer: short for the test, yet
        // long enough that a tracer slowed by a busy machine is not taken for a stopped one.
        const std::string patience = "QVPTI_TRACER_WAIT_MS=5000";
        const std::vector<std::string> options = {"--diswlog", "--proto", "--odname", "out"};
        std::unique_ptr<Child> attached;
        std::unique_ptr<Child> tracer;
        pid_t target_pid = -1;
        std::string runtime_notes;
        if (c.attach) {
            attached = std::make_unique<Child>(registered_target(box, {patience}));
            target_pid = attached->pid();
            ASSERT_TRUE(eventually([&] { return registered_port(box, target_pid) > 0; }, kLimit));
            std::vector<std::string> words = options;
            words.insert(words.end(), {"--attach", std::to_string(target_pid)});
            tracer = std::make_unique<Child>(tracer_spec(box, words));
            runtime_notes = box.home() + "/target.err";
        } else {
            std::vector<std::string> words = options;
            words.insert(words.end(), {platform_program("qv_attach_target"), "60"});
            tracer = std::make_unique<Child>(tracer_spec(box, words, {patience}));
            ASSERT_TRUE(eventually([&] { return !registered_pids(box.port_file()).empty(); }, kLimit));
            target_pid = std::stoi(registered_pids(box.port_file())[0]);
            runtime_notes = box.home() + "/tracer.err";
        }
        ASSERT_GT(tracer->pid(), 0);
        const std::string trace = box.cwd() + "/out/tracer_out-" + std::to_string(target_pid);
        // Records are being written when the capture breaks.
        ASSERT_TRUE(eventually([&] { return read_file(trace + ".json").find("\"qvLaunchKernel\"") != std::string::npos; },
                               kLimit))
            << tracer_out(box);

        if (c.how == kStopTheCapturingTracer) {
            pid_t capturing = tracer->pid();
            if (!c.attach) {
                ASSERT_TRUE(eventually([&] { return children_running(tracer->pid(), "qvTracer").size() == 1; }, kLimit));
                capturing = children_running(tracer->pid(), "qvTracer")[0];
            }
            kill(capturing, SIGSTOP);
            const bool dropped = eventually(
                [&] { return read_file(runtime_notes).find("the tracer went away, capture dropped") != std::string::npos; },
                kLimit);
            kill(capturing, SIGCONT);
            ASSERT_TRUE(dropped) << read_file(runtime_notes);
        } else {
            kill(target_pid, SIGKILL);
        }
        ASSERT_TRUE(eventually([&] { return tracer_out(box).find("Output file cut short") != std::string::npos; },
                               kLimit))
            << tracer_out(box);
        // The launched target runs on after its capture was dropped.
        if (!c.attach)
            kill(target_pid, SIGTERM);
        const int status = tracer->wait(kLimit);
        const std::string out = tracer_out(box);
        EXPECT_EQ(status, 1) << out;
        EXPECT_EQ(lines_with(out, "[ERROR] Capture of process " + std::to_string(target_pid) + " cut short: " + c.reason)
                      .size(),
                  1u)
            << out;
        EXPECT_EQ(lines_with(out, "[ERROR] Output file cut short: \t" + trace + ".json").size(), 1u) << out;
        EXPECT_EQ(lines_with(out, "[ERROR] Output file cut short: \t" + trace + ".pftrace").size(), 1u) << out;
        EXPECT_EQ(out.find("[INFO ] Output file: "), std::string::npos) << out;
        expect_valid_json_trace(trace + ".json");
        expect_valid_pftrace(trace + ".pftrace");
    }
}

// Many processes registering at once: each one is traced, or refused or
// failed and named with what happened to it, and the status is 0 only when every one has a complete trace.
TEST(CaptureLoss, ManyProcessesAtOnceAreEachTracedOrNamed)
{
    TracerSandbox box;
    RunResult r = box.run({"--diswlog", "--odname", "out", platform_program("qv_sample_app"), "--children", "20"},
                          {}, {}, 120);
    ASSERT_FALSE(r.timed_out) << r.out;
    const std::vector<std::string> pids = registered_pids(box.port_file());
    EXPECT_EQ(pids.size(), 21u) << read_file(box.port_file());
    std::set<std::string> failed;
    for (const std::string &pid : pids) {
        SCOPED_TRACE(pid);
        const std::string trace = box.cwd() + "/out/tracer_out-" + pid + ".json";
        const bool traced = !lines_with(r.out, "[INFO ] Output file: \t" + trace).empty();
        const bool named = !lines_with(r.out, "[ERROR] No capture of process " + pid + ":").empty() ||
                           !lines_with(r.out, "[ERROR] Capture of process " + pid + " cut short").empty() ||
                           !lines_with(r.out, "[ERROR] The runtime of process " + pid + " refused").empty();
        EXPECT_NE(traced, named) << r.out;
        if (traced)
            expect_valid_json_trace(trace);
        else
            failed.insert(pid);
    }
    EXPECT_EQ(r.status, failed.empty() ? 0 : 1) << r.out;
}

}  // namespace
