// One ctrl+C may reach the tracer and its RPC children more than once within
// milliseconds (`timeout` passes the terminal's SIGINT on, then sends it to its
// whole process group): those copies are one stop, whose traces stay valid.
// The same signal sent again later is a second stop and ends the run at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "files.h"
#include "stop_signals.h"
#include "trace_checks.h"
#include "tracer_run.h"

using namespace qv_test;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 90s;

// The process ids of `pid`'s children that run the tracer program (its RPC
// children, in a tool launch).
std::vector<pid_t> rpc_children(pid_t pid)
{
    std::vector<pid_t> found;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const std::string &task : list_dir(tasks)) {
        std::istringstream children(read_file(tasks + "/" + task + "/children"));
        for (pid_t child; children >> child;) {
            if (read_file("/proc/" + std::to_string(child) + "/comm") == "qvTracer\n")
                found.push_back(child);
        }
    }
    return found;
}

// Whether `sig` waits to be taken by one of `pids` (by the process or one of
// its threads).
bool any_pending(const std::vector<pid_t> &pids, int sig)
{
    const unsigned long long bit = 1ULL << (sig - 1);
    for (pid_t pid : pids) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        for (const std::string &task : list_dir(tasks)) {
            for (const std::string &line : lines_with(read_file(tasks + "/" + task + "/status"), "Pnd:\t")) {
                if ((std::strtoull(line.c_str() + line.find('\t') + 1, nullptr, 16) & bit) != 0)
                    return true;
            }
        }
    }
    return false;
}

enum Recipient { kTracer, kGroup, kRpcChildren };

// A tracer run whose capture of one process has begun: a tool launch of a
// long-running program, or an attach to one that registered by itself.
struct CapturingRun {
    TracerSandbox box;
    std::unique_ptr<Child> target;  // the attached process
    std::unique_ptr<Child> tracer;
    std::string pid;                // of the traced process

    explicit CapturingRun(bool attach)
    {
        std::vector<std::string> words = {"--diswlog", "--proto", "--odname", "out"};
        if (attach) {
            RunSpec spec;
            spec.argv = {platform_program("qv_attach_target"), "120"};
            spec.env = box.env({"QVTX_TARGET_INIT=true", "QVPTI_START_WAIT_MS=0"});
            target = std::make_unique<Child>(spec);
            pid = std::to_string(target->pid());
            EXPECT_TRUE(eventually([&] { return registered_pids(box.port_file()) == std::vector<std::string>{pid}; },
                                   kWait));
            words.insert(words.end(), {"--attach", pid});
        } else {
            words.insert(words.end(), {platform_program("qv_attach_target"), "120"});
        }
        RunSpec spec = box.spec(words);
        spec.out_path = box.home() + "/console";
        spec.err_path = spec.out_path;
        tracer = std::make_unique<Child>(spec);
        EXPECT_TRUE(eventually(
            [&] {
                const std::vector<std::string> pids = registered_pids(box.port_file());
                if (!attach)
                    pid = pids.empty() ? "" : pids[0];
                return !pid.empty() && has_events(trace(".json"));
            },
            kWait))
            << console();
    }
    std::string trace(const std::string &suffix) const { return box.cwd() + "/out/tracer_out-" + pid + suffix; }
    std::string console() const { return read_file(box.home() + "/console"); }
    bool says(const std::string &text) const
    {
        return eventually([&] { return console().find(text) != std::string::npos; }, kWait);
    }
};

}  // namespace

TEST(StopSignalCopies, CopiesArrivingTogetherAreTheFirstStop)
{
    struct Case {
        const char *what;
        bool attach;
        int sig;
        // In turn; each copy is taken by every tracer process before the next
        // is sent, as when each sender ran in between.
        std::vector<Recipient> copies;
        // The launcher was not signalled: it follows its target until that ends.
        bool end_target = false;
    } cases[] = {
        {"tool launch, SIGINT twice to the tracer", false, SIGINT, {kTracer, kTracer}},
        // The terminal's, then timeout's to the command and to its whole group.
        {"tool launch, ctrl+C passed on by timeout", false, SIGINT, {kGroup, kTracer, kGroup}},
        {"tool launch, two copies to the RPC child alone", false, SIGTERM, {kRpcChildren, kRpcChildren}, true},
        {"attach, SIGTERM three times", true, SIGTERM, {kTracer, kTracer, kTracer}},
        {"attach, ctrl+C passed on by timeout", true, SIGINT, {kGroup, kTracer, kGroup}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CapturingRun run(c.attach);
        ASSERT_FALSE(run.pid.empty());
        const pid_t tracer = run.tracer->pid();
        std::vector<pid_t> processes = rpc_children(tracer);
        if (!c.attach) {
            ASSERT_EQ(processes.size(), 1u);
        }
        const std::vector<pid_t> children = processes;
        processes.push_back(tracer);
        // Held, the traced process keeps the capture open while the copies come.
        const pid_t traced = std::stoi(run.pid);
        kill(traced, SIGSTOP);
        const auto sending = std::chrono::steady_clock::now();
        for (Recipient to : c.copies) {
            if (to == kRpcChildren) {
                for (pid_t child : children)
                    kill(child, c.sig);
            } else {
                kill(to == kGroup ? -tracer : tracer, c.sig);
            }
            ASSERT_TRUE(eventually([&] { return !any_pending(processes, c.sig); }, kWait));
        }
        const bool together = std::chrono::steady_clock::now() - sending < std::chrono::milliseconds(kSameStopMs);
        kill(traced, SIGCONT);
        if (!together) {
            std::printf("skipped \"%s\": the copies took longer to arrive than the interval\n", c.what);
            continue;
        }
        if (c.end_target) {
            // The capture ended on the stop, not with its program.
            EXPECT_TRUE(eventually([&] { return trace_closed(run.trace(".json")); }, kWait)) << run.console();
            kill(traced, SIGTERM);
        }
        EXPECT_EQ(run.tracer->wait(kWait), 0) << run.console();
        expect_valid_json_trace(run.trace(".json"));
        expect_valid_pftrace(run.trace(".pftrace"));
        EXPECT_EQ(list_dir(run.box.etc()), std::vector<std::string>{}) << "the pti config file is removed";
    }
}

TEST(StopSignalCopies, TheSameSignalAfterTheIntervalEndsTheRunAtOnce)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        CapturingRun run(true);
        ASSERT_FALSE(run.pid.empty());
        // Stopped, the traced process cannot answer the stop: the run waits
        // for it while the second signal comes.
        run.target->signal(SIGSTOP);
        run.tracer->signal(sig);
        ASSERT_TRUE(run.says("Received signal " + std::to_string(sig) + ",")) << run.console();
        // The first signal arrived before its notice showed.
        const auto shown = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually(
            [&] { return std::chrono::steady_clock::now() - shown > std::chrono::milliseconds(kSameStopMs); },
            kWait));
        ASSERT_EQ(run.tracer->state(), kRunning) << run.console();
        run.tracer->signal(sig);
        EXPECT_EQ(run.tracer->wait(kWait), 128 + sig) << run.console();
        EXPECT_EQ(list_dir(run.box.etc()), std::vector<std::string>{}) << "the pti config file is removed";
        run.target->signal(SIGCONT);
    }
}
