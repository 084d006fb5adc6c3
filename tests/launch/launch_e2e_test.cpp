// The tracer run as a program against the platform stand-in's samples: tool
// launch, attach, ctrl+t on a pseudo-terminal and the memory-tracing copy.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "cJSON.h"
#include "child_process.h"
#include "files.h"
#include "perfetto_trace.pb.h"
#include "process_state.h"
#include "sig_safe.h"
#include "temp_dir.h"
#include "trace_checks.h"
#include "tracer_run.h"

using namespace qv_test;
using namespace std::chrono_literals;

namespace {

constexpr auto kRunTimeout = 90s;

// A HOME and a working folder of the test's own.
struct Sandbox {
    TempDir root;
    std::string home = root / "home";
    std::string cwd = root / "cwd";
    Sandbox()
    {
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(cwd);
    }
    std::string port_file() const { return home + "/qvRpcPort.ini"; }
    std::vector<std::string> env(std::map<std::string, std::string> extra = {}) const
    {
        std::map<std::string, std::string> changes = {
            {"HOME", home}, {"QUVA_ETC_PATH", home}, {"TLOG_CTRL", ""},
            {"ZIDADED_MEMSTACK_LEVEL1", ""}, {"QVTX_TARGET_INIT", ""},
            // A launched target waits this long for the tracer's configuration.
            {"QVPTI_START_WAIT_MS", std::to_string(kStartWaitMs)},
        };
        for (const auto &e : extra)
            changes[e.first] = e.second;
        return make_env(changes);
    }
};

struct TracerRun {
    int status = kRunning;  // Child::state(), kRunning when it had to be killed
    std::string output;
};

// `argv` run in the sandbox, its standard output and error in the root's file `out_name`.
RunSpec in_box(const Sandbox &box, const std::vector<std::string> &argv,
               const std::map<std::string, std::string> &extra_env, const std::string &out_name)
{
    RunSpec spec;
    spec.argv = argv;
    spec.env = box.env(extra_env);
    spec.cwd = box.cwd;
    spec.out_path = box.root / out_name;
    spec.err_path = spec.out_path;
    return spec;
}

RunSpec tracer_spec(const Sandbox &box, const std::vector<std::string> &args,
                    const std::map<std::string, std::string> &extra_env = {})
{
    std::vector<std::string> argv = {QVTRACER_BIN};
    const std::vector<std::string> roomy = with_room(args);
    argv.insert(argv.end(), roomy.begin(), roomy.end());
    return in_box(box, argv, extra_env, "tracer.out");
}

// Waits for the tracer, then ends what it left running.
TracerRun finish_tracer(const Sandbox &box, Child &tracer)
{
    TracerRun run;
    run.status = tracer.wait(kRunTimeout);
    run.output = read_file(box.root / "tracer.out");
    tracer.stop();
    return run;
}

TracerRun run_tracer(const Sandbox &box, const std::vector<std::string> &args,
                     const std::map<std::string, std::string> &extra_env = {})
{
    Child tracer(tracer_spec(box, args, extra_env));
    return finish_tracer(box, tracer);
}

bool exited_with(int status, int code)
{
    return status == code;
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::set<std::string> names_in(const std::string &dir)
{
    const std::vector<std::string> names = list_dir(dir);
    return {names.begin(), names.end()};
}

// A long-running target; `registered` makes it register at once, as a
// launched target does, instead of on SIGUSR1.
RunSpec attach_target(const Sandbox &box, const std::string &seconds, bool registered)
{
    std::map<std::string, std::string> env;
    if (registered)
        env = {{"QVTX_TARGET_INIT", "true"}, {"QVPTI_START_WAIT_MS", "0"}};
    return in_box(box, {ATTACH_TARGET_BIN, seconds}, env, "target.out");
}

bool port_file_names(const Sandbox &box, pid_t pid)
{
    const std::vector<std::string> pids = registered_pids(box.port_file());
    return std::find(pids.begin(), pids.end(), std::to_string(pid)) != pids.end();
}

TEST(ToolLaunch, SampleAppStartingASecondProcessYieldsTwoTracePairs)
{
    Sandbox box;
    TracerRun run = run_tracer(box, {"--diswlog", "--proto", "--odname", "out", "--name", "tr", SAMPLE_APP_BIN});
    ASSERT_TRUE(exited_with(run.status, 0)) << run.output;

    const std::vector<std::string> pids = registered_pids(box.port_file());
    ASSERT_EQ(pids.size(), 2u) << read_file(box.port_file());
    std::set<std::string> expected;
    for (const std::string &pid : pids) {
        expected.insert("tr-" + pid + ".json");
        expected.insert("tr-" + pid + ".pftrace");
    }
    EXPECT_EQ(names_in(box.cwd + "/out"), expected);
    for (const std::string &pid : pids) {
        expect_valid_json_trace(box.cwd + "/out/tr-" + pid + ".json");
        expect_valid_pftrace(box.cwd + "/out/tr-" + pid + ".pftrace");
    }
    EXPECT_EQ(count_of(run.output, "[INFO ] User process ends execution.\n"), 1u) << run.output;
    EXPECT_EQ(count_of(run.output, "[INFO ] Tracer ends execution.\n"), 1u) << run.output;
}

TEST(ToolLaunch, TargetThatCannotRunForksNoRpcChildAndFailsTheRun)
{
    Sandbox box;
    write_file(box.port_file(), "1 50001\n");  // a stale line from an earlier run
    TracerRun run = run_tracer(box, {"--diswlog", "--odname", "out", box.root / "no-such-program"});
    ASSERT_TRUE(exited_with(run.status, 1)) << run.output;
    EXPECT_NE(run.output.find("execvpe: " + box.root / "no-such-program" + ": No such file or directory"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(count_of(run.output, "[INFO ] User process ends execution.\n"), 1u) << run.output;
    EXPECT_EQ(run.output.find("Tracer ends execution."), std::string::npos) << run.output;
    EXPECT_EQ(read_file(box.port_file()), "1 50001\n") << "another run's line was erased";
    EXPECT_FALSE(std::filesystem::exists(box.cwd + "/out"));
}

struct AttachCase {
    const char *name;
    bool registered;  // already in the port file before the attach
};

TEST(Attach, TracesTheLongRunningTarget)
{
    const AttachCase cases[] = {
        {"already registered", true},
        {"registers on SIGUSR1", false},
    };
    for (const AttachCase &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        Child target(attach_target(box, "120", c.registered));
        ASSERT_GT(target.pid(), 0);
        if (c.registered)
            ASSERT_TRUE(eventually([&] { return port_file_names(box, target.pid()); }, 30s));
        else  // its runtime must catch SIGUSR1 before the first signal comes
            ASSERT_TRUE(eventually([&] { return is_sigusr1_safe(target.pid()); }, 30s));

        Child tracer(tracer_spec(box, {"--diswlog", "--odname", "out", "--attach", std::to_string(target.pid())},
                                 {{"TLOG_CTRL", "DIWEF"}}));
        ASSERT_GT(tracer.pid(), 0);
        // Once the first event is in the trace, the target ends and hands
        // over its last records.
        const std::string trace = box.cwd + "/out/tracer_out-" + std::to_string(target.pid()) + ".json";
        const bool tracing = eventually([&] { return read_file(trace).find(",{") != std::string::npos; },
                                        kRunTimeout);
        target.signal(SIGTERM);
        TracerRun run = finish_tracer(box, tracer);
        ASSERT_TRUE(tracing) << run.output;
        ASSERT_TRUE(exited_with(run.status, 0)) << run.output;
        expect_valid_json_trace(trace);
        // Found on the first look, the status file is never read: no signal.
        EXPECT_EQ(run.output.find("[DEBUG] sigcgt: ") == std::string::npos, c.registered) << run.output;
        // A slow target may not have written its line by look 2, which then
        // signals it again: it may register twice, but only it registers.
        const std::vector<std::string> pids = registered_pids(box.port_file());
        const std::set<std::string> distinct(pids.begin(), pids.end());
        EXPECT_EQ(distinct, std::set<std::string>{std::to_string(target.pid())});
        if (c.registered) {
            EXPECT_EQ(pids.size(), 1u);
        }
        EXPECT_EQ(run.output.find("Get port failed!!!"), std::string::npos) << run.output;
    }
}

struct UnsafeCase {
    const char *name;
    std::vector<std::string> options;
    size_t warnings;  // after look 1, and after look 6 unless --n
};

TEST(Attach, ProcessThatDoesNotCatchSigusr1IsNeverSignalled)
{
    const UnsafeCase cases[] = {
        {"two chances to signal", {}, 2},
        {"--n drops the extra signal", {"--n"}, 1},
    };
    for (const UnsafeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        // A plain program keeps the default action of SIGUSR1: a signal ends it.
        Child sleeper(in_box(box, {"/bin/sleep", "600"}, {}, "sleep.out"));
        ASSERT_GT(sleeper.pid(), 0);
        ASSERT_TRUE(runs_program(sleeper.pid(), "sleep", 30s));

        std::vector<std::string> args = {"--diswlog", "--odname", "out"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"--attach", std::to_string(sleeper.pid())});
        TracerRun run = run_tracer(box, args, {{"TLOG_CTRL", "WEF"}});
        ASSERT_TRUE(exited_with(run.status, 1)) << run.output;

        EXPECT_EQ(sleeper.state(), kRunning) << "the target was ended";
        EXPECT_EQ(count_of(run.output, "[WARN ] Signal may terminate target process\n"), c.warnings) << run.output;
        EXPECT_EQ(count_of(run.output, "[ERROR] Can not open port file.\n"), 9u) << run.output;
        EXPECT_EQ(count_of(run.output, "[ERROR] Can not find port file!!!\n"), 1u) << run.output;
        EXPECT_EQ(count_of(run.output, "[ERROR] Get port failed!!!\n"), 1u) << run.output;
        EXPECT_FALSE(std::filesystem::exists(box.cwd + "/out"));
    }
}

// Drains what the tracer writes to the terminal so that it never blocks.
std::string drain(int master)
{
    std::string text;
    char buf[4096];
    for (;;) {
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0)
            return text;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            return text;
        text.append(buf, static_cast<size_t>(n));
    }
}

// Every setting of the terminal as it was, byte for byte.
void expect_terminal_as(int master, const struct termios &before)
{
    struct termios after;
    ASSERT_EQ(tcgetattr(master, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_line, before.c_line);
    EXPECT_TRUE(std::equal(std::begin(after.c_cc), std::end(after.c_cc), std::begin(before.c_cc)));
    EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

// No line editing, no echo: the tracer is listening for ctrl+t.
bool in_key_mode(int master)
{
    struct termios now;
    return tcgetattr(master, &now) == 0 && (now.c_lflag & (ICANON | ECHO)) == 0;
}

TEST(Attach, CtrlTOnTheTerminalStopsTheCaptureAndRestoresTheTerminal)
{
    Sandbox box;
    Child target(attach_target(box, "120", true));
    ASSERT_GT(target.pid(), 0);
    ASSERT_TRUE(eventually([&] { return port_file_names(box, target.pid()); }, 30s));

    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios before;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_NE(before.c_lflag & ICANON, 0u);
    ASSERT_NE(before.c_lflag & ECHO, 0u);

    RunSpec on_terminal =
        tracer_spec(box, {"--diswlog", "--odname", "out", "--attach", std::to_string(target.pid())});
    on_terminal.tty = slave;
    Child tracer(on_terminal);
    ASSERT_GT(tracer.pid(), 0);
    close(slave);

    // The key listener has started once the terminal leaves canonical mode.
    std::string output;
    struct termios during;
    const bool listening = eventually(
        [&] {
            output += drain(master);
            return tcgetattr(master, &during) == 0 && (during.c_lflag & ICANON) == 0;
        },
        60s);
    ASSERT_TRUE(listening) << output;
    EXPECT_EQ(during.c_lflag & ECHO, 0u);
    EXPECT_EQ(during.c_cc[VMIN], 1);
    EXPECT_EQ(during.c_cc[VTIME], 0);

    const std::string trace = box.cwd + "/out/tracer_out-" + std::to_string(target.pid()) + ".json";
    ASSERT_TRUE(eventually(
        [&] {
            output += drain(master);
            return read_file(trace).find(",{") != std::string::npos;
        },
        60s))
        << output;
    // Another key and ctrl+t (code 20) arrive together: the listener must not
    // leave the ctrl+t behind in a buffer.
    const char keys[] = {'a', 20};
    ASSERT_EQ(write(master, keys, sizeof keys), static_cast<ssize_t>(sizeof keys));
    int status = kRunning;
    ASSERT_TRUE(eventually(
        [&] {
            output += drain(master);
            status = tracer.state();
            return status != kRunning;
        },
        60s))
        << output;
    output += drain(master);
    EXPECT_TRUE(exited_with(status, 0)) << output;
    EXPECT_NE(output.find("[INFO ] Received \"ctrl+t\", This attach will stop!"), std::string::npos) << output;

    expect_terminal_as(master, before);
    close(master);

    expect_valid_json_trace(trace);
    EXPECT_EQ(target.state(), kRunning) << "ctrl+t stops the capture, not the target";
}

// A tracer on a pseudo-terminal of its own: it is the terminal's foreground.
struct OnTerminal {
    int master = -1;
    struct termios before {};
    std::string output;

    OnTerminal() = default;
    OnTerminal(const OnTerminal &) = delete;
    OnTerminal &operator=(const OnTerminal &) = delete;
    ~OnTerminal()
    {
        if (master >= 0)
            close(master);
    }
    // Starts `spec` on the terminal; false when no terminal could be had.
    bool start(RunSpec spec, std::unique_ptr<Child> &child)
    {
        int slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || tcgetattr(slave, &before) != 0)
            return false;
        spec.tty = slave;
        child = std::make_unique<Child>(spec);
        close(slave);
        return child->pid() > 0;
    }
    // Reads what the tracer wrote while `done` does not hold, at most `timeout`.
    bool until(const std::function<bool()> &done, std::chrono::milliseconds timeout = 60s)
    {
        return eventually(
            [&] {
                output += drain(master);
                return done();
            },
            timeout);
    }
    void expect_restored() { expect_terminal_as(master, before); }
};

void expect_valid_pair(const std::string &dir, const std::string &pid)
{
    expect_valid_json_trace(dir + "/tracer_out-" + pid + ".json");
    expect_valid_pftrace(dir + "/tracer_out-" + pid + ".pftrace");
}

// A shell with job control on the terminal runs `script`, the tracer's words
// as "$@"; the script says "tracer pid" with the tracer's job.
RunSpec job_control_shell(const Sandbox &box, const std::string &script, const std::vector<std::string> &tracer_args)
{
    std::vector<std::string> words = {"/bin/sh", "-c", "set -m; " + script, "sh", QVTRACER_BIN};
    const std::vector<std::string> roomy = with_room(tracer_args);
    words.insert(words.end(), roomy.begin(), roomy.end());
    return in_box(box, words, {}, "shell.out");
}

// Ends the tracer job that the shell named ("tracer pid N") when the test
// leaves: a job stopped for good outlives its shell, in a group of its own.
struct TracerJob {
    const std::string &output;
    ~TracerJob()
    {
        const size_t at = output.find("tracer pid ");
        if (at != std::string::npos)
            kill(-std::atoi(output.c_str() + at + 11), SIGKILL);
    }
};

enum class Delivery { kCtrlC, kSigterm, kSighup };

void deliver(Delivery how, OnTerminal &terminal, const Child &tracer)
{
    switch (how) {
    case Delivery::kCtrlC: {
        const char ctrl_c = 3;  // the terminal sends SIGINT to its foreground group
        ASSERT_EQ(write(terminal.master, &ctrl_c, 1), 1);
        break;
    }
    case Delivery::kSigterm:
        tracer.signal(SIGTERM);
        break;
    case Delivery::kSighup:
        tracer.signal(SIGHUP);
        break;
    }
}

struct StopCase {
    const char *name;
    bool attach;       // else a tool launch, the target in the tracer's group
    Delivery delivery;
    bool own_config;   // --f, with a file of the user's at the pti config path
};

TEST(StopSignals, FirstSignalStopsTheCaptureLikeCtrlT)
{
    const StopCase cases[] = {
        {"attach, ctrl+C", true, Delivery::kCtrlC, false},
        {"attach, SIGTERM, --f", true, Delivery::kSigterm, true},
        {"attach, SIGHUP", true, Delivery::kSighup, false},
        {"tool launch, ctrl+C reaches every process", false, Delivery::kCtrlC, true},
        {"tool launch, SIGTERM to the launcher alone", false, Delivery::kSigterm, false},
    };
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const std::string pti_config = box.home + "/qvTracer.json";
        std::vector<std::string> args = {"--diswlog", "--proto", "--odname", "out"};
        if (c.own_config) {
            write_file(box.cwd + "/qvTracer.json", "{\"activity\": [{\"action\": \"ENABLE\", \"kind\": [4, 5]}]}");
            write_file(pti_config, "the user's own");
            args.insert(args.begin(), "--f");
        }
        std::unique_ptr<Child> target;
        if (c.attach) {
            target = std::make_unique<Child>(attach_target(box, "120", true));
            ASSERT_TRUE(eventually([&] { return port_file_names(box, target->pid()); }, 30s));
            args.insert(args.end(), {"--attach", std::to_string(target->pid())});
        } else {
            args.insert(args.end(), {ATTACH_TARGET_BIN, "120"});
        }
        OnTerminal terminal;
        std::unique_ptr<Child> tracer;
        ASSERT_TRUE(terminal.start(tracer_spec(box, args), tracer));
        std::string pid;
        ASSERT_TRUE(terminal.until([&] {
            const std::vector<std::string> pids = registered_pids(box.port_file());
            pid = pids.empty() ? "" : pids[0];
            return !pid.empty() && has_events(box.cwd + "/out/tracer_out-" + pid + ".json");
        })) << terminal.output;
        deliver(c.delivery, terminal, *tracer);
        int status = kRunning;
        EXPECT_TRUE(terminal.until([&] { return (status = tracer->state()) != kRunning; })) << terminal.output;
        EXPECT_EQ(status, 0) << terminal.output;
        EXPECT_NE(terminal.output.find("[INFO ] Received signal "), std::string::npos) << terminal.output;
        expect_valid_pair(box.cwd + "/out", pid);
        terminal.expect_restored();
        EXPECT_EQ(read_file(pti_config), c.own_config ? "the user's own" : "");
        EXPECT_EQ(names_in(box.home).count("qvTracer.json"), c.own_config ? 1u : 0u);
        if (c.attach) {
            EXPECT_EQ(target->state(), kRunning) << "a stop signal stops the capture, not the target";
        }
        tracer->stop();
    }
}

// The stop does not reach the runtime the first time (its program is held
// stopped while the request waits, as on a machine busy enough to let the
// call's deadline pass): it is sent again, and the capture still ends.
TEST(StopSignals, StopThatDidNotReachTheRuntimeIsSentAgain)
{
    Sandbox box;
    Child target(attach_target(box, "120", true));
    ASSERT_TRUE(eventually([&] { return port_file_names(box, target.pid()); }, 30s));
    const std::string pid = std::to_string(target.pid());
    RunSpec spec = tracer_spec(box, {"--debug", "--diswlog", "--odname", "out", "--attach", pid});
    const std::string console = box.root / "console";
    spec.out_path = console;
    spec.err_path = console;
    Child tracer(spec);
    const std::string trace = box.cwd + "/out/tracer_out-" + pid + ".json";
    ASSERT_TRUE(eventually([&] { return has_events(trace); }, 60s)) << read_file(console);
    target.signal(SIGSTOP);
    tracer.signal(SIGTERM);
    const bool failed_once = eventually(
        [&] { return read_file(console).find("send_toggle received tracerexit: Failed") != std::string::npos; },
        60s);
    target.signal(SIGCONT);
    ASSERT_TRUE(failed_once) << read_file(console);
    EXPECT_EQ(tracer.wait(60s), 0) << read_file(console);
    expect_valid_json_trace(trace);
    EXPECT_EQ(target.state(), kRunning);
}

TEST(StopSignals, OutsideACaptureTheRunStillCleansUp)
{
    Sandbox box;
    // A target that never registers: the launcher only waits for it.
    OnTerminal terminal;
    std::unique_ptr<Child> tracer;
    ASSERT_TRUE(terminal.start(tracer_spec(box, {"--diswlog", "/bin/sleep", "60"}), tracer));
    const std::string pti_config = box.home + "/qvTracer.json";
    ASSERT_TRUE(terminal.until([&] { return file_exists(pti_config); })) << terminal.output;
    tracer->signal(SIGTERM);
    int status = kRunning;
    EXPECT_TRUE(terminal.until([&] { return (status = tracer->state()) != kRunning; })) << terminal.output;
    EXPECT_EQ(status, 0) << terminal.output;
    EXPECT_NE(terminal.output.find("[INFO ] No process registered with the tracer: no trace was written"),
              std::string::npos)
        << terminal.output;
    EXPECT_FALSE(file_exists(pti_config));
    terminal.expect_restored();
}

TEST(StopSignals, SecondSignalEndsTheTracerAtOnceAfterItsCleanUp)
{
    Sandbox box;
    write_file(box.cwd + "/qvTracer.json", "{\"activity\": [{\"action\": \"ENABLE\", \"kind\": [4, 5]}]}");
    write_file(box.home + "/qvTracer.json", "the user's own");
    Child target(attach_target(box, "120", true));
    ASSERT_TRUE(eventually([&] { return port_file_names(box, target.pid()); }, 30s));
    OnTerminal terminal;
    std::unique_ptr<Child> tracer;
    ASSERT_TRUE(terminal.start(
        tracer_spec(box, {"--f", "--diswlog", "--odname", "out", "--attach", std::to_string(target.pid())}),
        tracer));
    const std::string trace = box.cwd + "/out/tracer_out-" + std::to_string(target.pid()) + ".json";
    ASSERT_TRUE(terminal.until([&] { return has_events(trace); })) << terminal.output;
    // Both arrive together: the first cannot have stopped the capture yet.
    tracer->signal(SIGSTOP);
    tracer->signal(SIGINT);
    tracer->signal(SIGTERM);
    tracer->signal(SIGCONT);
    int status = kRunning;
    EXPECT_TRUE(terminal.until([&] { return (status = tracer->state()) != kRunning; })) << terminal.output;
    EXPECT_TRUE(status == 128 + SIGINT || status == 128 + SIGTERM) << status << "\n" << terminal.output;
    terminal.expect_restored();
    EXPECT_EQ(read_file(box.home + "/qvTracer.json"), "the user's own");
    EXPECT_EQ(names_in(box.home).count("qvTracer.json"), 1u);
    EXPECT_EQ(names_in(box.home).size(), 2u) << "the set-aside copy is put back";
    EXPECT_EQ(target.state(), kRunning);
}

TEST(StopSignals, RepeatedHangupIsStillTheFirstStop)
{
    Sandbox box;
    // It ends by itself, should the stop's calls time out while it is stopped.
    Child target(attach_target(box, "60", true));
    ASSERT_TRUE(eventually([&] { return port_file_names(box, target.pid()); }, 30s));
    OnTerminal terminal;
    std::unique_ptr<Child> tracer;
    ASSERT_TRUE(terminal.start(tracer_spec(box, {"--debug", "--diswlog", "--proto", "--odname", "out", "--attach",
                                                 std::to_string(target.pid())}),
                               tracer));
    const std::string pid = std::to_string(target.pid());
    ASSERT_TRUE(terminal.until([&] { return has_events(box.cwd + "/out/tracer_out-" + pid + ".json"); }))
        << terminal.output;
    // A stopped target holds the capture open while both hang-ups arrive, as
    // when the terminal is closed: once from the shell, once from the kernel.
    target.signal(SIGSTOP);
    tracer->signal(SIGHUP);
    EXPECT_TRUE(terminal.until([&] { return terminal.output.find("Received signal 1,") != std::string::npos; }))
        << terminal.output;
    tracer->signal(SIGHUP);
    EXPECT_TRUE(terminal.until([&] {
        return terminal.output.find("Received signal 1 again") != std::string::npos || tracer->state() != kRunning;
    })) << terminal.output;
    target.signal(SIGCONT);
    int status = kRunning;
    EXPECT_TRUE(terminal.until([&] { return (status = tracer->state()) != kRunning; })) << terminal.output;
    EXPECT_EQ(status, 0) << terminal.output;
    expect_valid_pair(box.cwd + "/out", pid);
    terminal.expect_restored();
    EXPECT_EQ(names_in(box.home).count("qvTracer.json"), 0u);
}

TEST(StopSignals, ConsoleReaderGoneDoesNotEndTheRun)
{
    Sandbox box;
    Child target(attach_target(box, "120", true));
    ASSERT_TRUE(eventually([&] { return port_file_names(box, target.pid()); }, 30s));
    // The console is a pipe, as in `qvTracer ... | tee log`: ctrl+C ends its
    // reader too, and the tracer still has to say that it stops.
    const std::string console = box.root / "console";
    ASSERT_EQ(mkfifo(console.c_str(), 0600), 0);
    const int reader = open(console.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    RunSpec spec = tracer_spec(box, {"--diswlog", "--proto", "--odname", "out", "--attach",
                                     std::to_string(target.pid())});
    spec.out_path = console;
    spec.err_path = console;
    Child tracer(spec);
    const std::string pid = std::to_string(target.pid());
    const bool tracing = eventually([&] { return has_events(box.cwd + "/out/tracer_out-" + pid + ".json"); }, 60s);
    close(reader);
    ASSERT_TRUE(tracing);
    tracer.signal(SIGTERM);
    EXPECT_EQ(tracer.wait(kRunTimeout), 0);
    expect_valid_pair(box.cwd + "/out", pid);
    EXPECT_EQ(names_in(box.home).count("qvTracer.json"), 0u);
    EXPECT_EQ(target.state(), kRunning);
}

struct UnreadConsoleCase {
    const char *name;
    std::vector<std::string> options;
};

TEST(StopSignals, ConsoleThatIsNotReadHoldsNeitherSignal)
{
    const UnreadConsoleCase cases[] = {
        {"default console", {}},
        // Every capture thread logs to the console here, the producer included.
        {"--debug", {"--debug"}},
    };
    for (const UnreadConsoleCase &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        Child target(attach_target(box, "120", true));
        ASSERT_TRUE(eventually([&] { return port_file_names(box, target.pid()); }, 30s));
        // The console is a pipe whose reader stops reading, as a paused pager does.
        const std::string console = box.root / "console";
        ASSERT_EQ(mkfifo(console.c_str(), 0600), 0);
        const int reader = open(console.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        std::vector<std::string> args = {"--diswlog", "--odname", "out", "--attach", std::to_string(target.pid())};
        args.insert(args.begin(), c.options.begin(), c.options.end());
        RunSpec spec = tracer_spec(box, args);
        spec.out_path = console;
        spec.err_path = console;
        Child tracer(spec);
        const std::string trace = box.cwd + "/out/tracer_out-" + std::to_string(target.pid()) + ".json";
        const bool tracing = eventually([&] { return has_events(trace); }, 60s);
        // Filled up: the tracer's next console line waits for a reader for good.
        const int filler = open(console.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        const std::string block(4096, 'x');
        while (filler >= 0 && write(filler, block.data(), block.size()) > 0) {
        }
        EXPECT_TRUE(tracing);
        tracer.signal(SIGTERM);
        // The first signal still stops the capture, which closes its trace.
        EXPECT_TRUE(eventually([&] { return trace_closed(trace); }, 30s));
        expect_valid_json_trace(trace);
        tracer.signal(SIGINT);
        // The run may have ended by itself after the first signal; if not, the
        // second ends it. Both may be pending together: the lower-numbered one comes first.
        const int status = tracer.wait(30s);
        EXPECT_TRUE(status == 0 || status == 128 + SIGINT || status == 128 + SIGTERM) << status;
        EXPECT_EQ(names_in(box.home).count("qvTracer.json"), 0u);
        EXPECT_EQ(target.state(), kRunning);
        close(filler);
        close(reader);
    }
}

// The runtime serves one tracer at a time: a second tracer attaching to a
// process that is being captured is refused, says so and fails, and the first
// capture goes on.
TEST(Attach, ProcessCapturedByAnotherTracerFailsTheRun)
{
    Sandbox box;
    Child target(attach_target(box, "120", true));
    ASSERT_TRUE(eventually([&] { return port_file_names(box, target.pid()); }, 30s));
    const std::string pid = std::to_string(target.pid());
    Child first(in_box(box, {QVTRACER_BIN, "--port_time", std::to_string(kPortTime), "--diswlog", "--odname", "first",
                             "--attach", pid},
                       {}, "first.out"));
    const std::string trace = box.cwd + "/first/tracer_out-" + pid + ".json";
    // Records reach the trace only through the first tracer's open stream.
    ASSERT_TRUE(eventually([&] { return has_events(trace); }, 60s)) << read_file(box.root / "first.out");

    TracerRun second = run_tracer(box, {"--diswlog", "--odname", "second", "--attach", pid});
    EXPECT_TRUE(exited_with(second.status, 1)) << second.output;
    EXPECT_NE(second.output.find("[ERROR] The runtime of process " + pid + " refused the capture: Fail\n"),
              std::string::npos)
        << second.output;
    EXPECT_EQ(second.output.find("Output file"), std::string::npos) << second.output;
    EXPECT_FALSE(std::filesystem::exists(box.cwd + "/second"));

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(kRunTimeout), 0) << read_file(box.root / "first.out");
    expect_valid_json_trace(trace);
    EXPECT_EQ(target.state(), kRunning);
}

TEST(StopSignals, TracerStartedInTheBackgroundLeavesTheTerminalAlone)
{
    Sandbox box;
    Child target(attach_target(box, "120", true));
    ASSERT_TRUE(eventually([&] { return port_file_names(box, target.pid()); }, 30s));
    OnTerminal terminal;
    std::unique_ptr<Child> shell;
    ASSERT_TRUE(terminal.start(job_control_shell(box, "\"$@\" & echo \"tracer pid $!\"; wait $!; echo \"tracer status $?\"",
                                                 {"--diswlog", "--odname", "out", "--attach",
                                                  std::to_string(target.pid())}),
                               shell));
    TracerJob job{terminal.output};
    const std::string trace = box.cwd + "/out/tracer_out-" + std::to_string(target.pid()) + ".json";
    ASSERT_TRUE(terminal.until([&] { return has_events(trace); }, 30s)) << terminal.output;
    target.signal(SIGTERM);
    EXPECT_TRUE(terminal.until([&] { return shell->state() != kRunning; })) << terminal.output;
    EXPECT_NE(terminal.output.find("tracer status 0"), std::string::npos) << terminal.output;
    expect_valid_json_trace(trace);
    terminal.expect_restored();
}

std::string first_registered(const Sandbox &box)
{
    const std::vector<std::string> pids = registered_pids(box.port_file());
    return pids.empty() ? "" : pids[0];
}

void type_keys(int master, const std::string &keys)
{
    ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

const std::string kCtrlT(1, 20);
const std::string kCtrlZ(1, 26);

TEST(Keys, InputThatIsNoTerminalBelongsToTheTargetOfAToolLaunch)
{
    // Every byte value, ctrl+t among them.
    std::string input;
    for (int i = 0; i < 1000; ++i)
        input += static_cast<char>(i % 256);
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "pipe" : "file");
        Sandbox box;
        const std::string source = box.root / "input";
        if (pipe)
            ASSERT_EQ(mkfifo(source.c_str(), 0600), 0);
        else
            write_file(source, input);
        // The target reads its input after two seconds of capture: a tracer
        // reading the same input would have taken some of it by then.
        RunSpec spec = tracer_spec(box, {"--diswlog", "--odname", "out", ATTACH_TARGET_BIN, "2", "--count-input"});
        spec.stdin_path = source;
        Child tracer(spec);
        ASSERT_GT(tracer.pid(), 0);
        if (pipe) {
            int writer = -1;
            // It opens once the tracer has opened the reading end.
            ASSERT_TRUE(eventually(
                [&] { return (writer = open(source.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 30s));
            EXPECT_EQ(write(writer, input.data(), input.size()), static_cast<ssize_t>(input.size()));
            close(writer);
        }
        TracerRun run = finish_tracer(box, tracer);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("read 1000 bytes of input\n"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("Received \"ctrl+t\""), std::string::npos) << run.output;
        const std::string pid = first_registered(box);
        ASSERT_FALSE(pid.empty());
        expect_valid_json_trace(box.cwd + "/out/tracer_out-" + pid + ".json");
    }
}

TEST(Keys, OneCtrlTStopsEveryCaptureOfAToolLaunchStillRunning)
{
    Sandbox box;
    // Two traced processes: one of a second, started by one of two minutes.
    OnTerminal terminal;
    std::unique_ptr<Child> tracer;
    ASSERT_TRUE(terminal.start(tracer_spec(box, {"--diswlog", "--proto", "--odname", "out", "/bin/sh", "-c",
                                                 "\"$0\" 1 & exec \"$0\" 120", ATTACH_TARGET_BIN}),
                               tracer));
    const std::string out = box.cwd + "/out";
    auto trace = [&](const std::string &pid) { return out + "/tracer_out-" + pid + ".json"; };
    std::vector<std::string> pids;
    std::string ended;
    std::string running;
    ASSERT_TRUE(terminal.until([&] {
        pids = registered_pids(box.port_file());
        if (pids.size() != 2)
            return false;
        for (size_t i = 0; i < 2; ++i) {
            if (trace_closed(trace(pids[i])) && has_events(trace(pids[1 - i]))) {
                ended = pids[i];
                running = pids[1 - i];
            }
        }
        return !ended.empty();
    })) << terminal.output;
    EXPECT_TRUE(in_key_mode(terminal.master)) << "the terminal was given back with a capture still running";
    type_keys(terminal.master, kCtrlT);
    EXPECT_TRUE(terminal.until([&] { return trace_closed(trace(running)); }, 30s)) << terminal.output;
    EXPECT_EQ(tracer->state(), kRunning) << "the tracer follows its target to its end";
    kill(std::stoi(running), SIGTERM);
    int status = kRunning;
    EXPECT_TRUE(terminal.until([&] { return (status = tracer->state()) != kRunning; })) << terminal.output;
    EXPECT_EQ(status, 0) << terminal.output;
    EXPECT_EQ(count_of(terminal.output, "[INFO ] Received \"ctrl+t\", This attach will stop!"), 1u) << terminal.output;
    expect_valid_pair(out, ended);
    expect_valid_pair(out, running);
    terminal.expect_restored();
}

struct JobCase {
    const char *name;
    bool foreground;  // continued with `fg`, else with `bg`
};

// ctrl+Z, then `fg` or `bg` from a shell with job control. A stopped tracer
// leaves the terminal as the user had it; in the foreground it listens for
// ctrl+t again; in the background it reads nothing (keys typed ahead stay for
// the shell) and its capture ends with its target.
TEST(Keys, JobControlStopsAndContinuesTheTracer)
{
    const JobCase cases[] = {
        {"fg", true},
        {"bg", false},
    };
    for (const JobCase &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        // While the job is stopped, the shell puts its own line mode back, as
        // an interactive one does.
        const std::string stop = "\"$@\" & job=$!; echo \"tracer pid $job\"; fg; echo \"tracer stopped\"; read line; "
                                 "stty icanon echo; ";
        const std::string go_on = c.foreground ? "fg; echo \"tracer status $?\""
                                               : "bg; echo \"tracer resumed\"; wait $job; echo \"tracer status $?\"; "
                                                 "read line; echo \"left $line\"";
        // In the background the target ends by itself.
        const std::string seconds = c.foreground ? "120" : "6";
        OnTerminal terminal;
        std::unique_ptr<Child> shell;
        ASSERT_TRUE(terminal.start(job_control_shell(box, stop + go_on, {"--diswlog", "--proto", "--odname", "out",
                                                                           ATTACH_TARGET_BIN, seconds}),
                                   shell));
        TracerJob job{terminal.output};
        const std::string out = box.cwd + "/out";
        std::string pid;
        ASSERT_TRUE(terminal.until([&] {
            pid = first_registered(box);
            return !pid.empty() && has_events(out + "/tracer_out-" + pid + ".json") && in_key_mode(terminal.master);
        })) << terminal.output;
        type_keys(terminal.master, kCtrlZ);
        ASSERT_TRUE(terminal.until([&] { return terminal.output.find("tracer stopped") != std::string::npos; }))
            << terminal.output;
        terminal.expect_restored();
        type_keys(terminal.master, "go\n");
        if (c.foreground) {
            EXPECT_TRUE(terminal.until([&] { return in_key_mode(terminal.master); })) << terminal.output;
            type_keys(terminal.master, kCtrlT);
            EXPECT_TRUE(terminal.until([&] { return trace_closed(out + "/tracer_out-" + pid + ".json"); }, 30s))
                << terminal.output;
            kill(std::stoi(pid), SIGTERM);
        } else {
            EXPECT_TRUE(terminal.until([&] { return terminal.output.find("tracer resumed") != std::string::npos; }))
                << terminal.output;
            type_keys(terminal.master, "ls\n");
        }
        EXPECT_TRUE(terminal.until([&] { return shell->state() != kRunning; })) << terminal.output;
        EXPECT_NE(terminal.output.find("tracer status 0"), std::string::npos) << terminal.output;
        if (!c.foreground) {
            EXPECT_NE(terminal.output.find("left ls"), std::string::npos) << terminal.output;
        }
        expect_valid_pair(out, pid);
        terminal.expect_restored();
    }
}

// A tracer started in the background meets the terminal as the shell's line
// editor holds it, not as the user has it: the user's settings are the ones
// the terminal has when the tracer comes to the foreground, and those come
// back after ctrl+t.
TEST(Keys, TracerStartedInTheBackgroundGivesBackTheTerminalOfItsForeground)
{
    Sandbox box;
    const std::string script = "user=$(stty -g); stty -icrnl -echo; \"$@\" & job=$!; echo \"tracer pid $job\"; "
                               "read line; stty \"$user\"; fg; echo \"tracer status $?\"";
    OnTerminal terminal;
    std::unique_ptr<Child> shell;
    ASSERT_TRUE(terminal.start(
        job_control_shell(box, script, {"--diswlog", "--proto", "--odname", "out", ATTACH_TARGET_BIN, "120"}), shell));
    TracerJob job{terminal.output};
    const std::string out = box.cwd + "/out";
    std::string pid;
    ASSERT_TRUE(terminal.until([&] {
        pid = first_registered(box);
        return !pid.empty() && has_events(out + "/tracer_out-" + pid + ".json");
    })) << terminal.output;
    type_keys(terminal.master, "go\n");
    ASSERT_TRUE(terminal.until([&] { return in_key_mode(terminal.master); })) << terminal.output;
    type_keys(terminal.master, kCtrlT);
    EXPECT_TRUE(terminal.until([&] { return trace_closed(out + "/tracer_out-" + pid + ".json"); }, 30s))
        << terminal.output;
    kill(std::stoi(pid), SIGTERM);
    EXPECT_TRUE(terminal.until([&] { return shell->state() != kRunning; })) << terminal.output;
    EXPECT_NE(terminal.output.find("tracer status 0"), std::string::npos) << terminal.output;
    expect_valid_pair(out, pid);
    terminal.expect_restored();
}

// A process the test itself did not start but must end: one that left the
// tracer's session, so that nothing else ends it.
struct Leftover {
    pid_t pid = -1;
    ~Leftover()
    {
        if (pid > 0)
            kill(pid, SIGKILL);
    }
};

struct LeftoverCase {
    const char *name;
    bool registers;     // the script runs a traced program first
    bool leftover;      // the script leaves a process of its own running in a session of its own
    std::string key;    // typed once the wait is said
    const char *keys_said;  // how the console says the wait ends
};

// A script that leaves a helper running holds the tool launch after its
// end: the console names the helper and the keys that end the wait, and one
// of them ends the run as it stands, the helper left running.
TEST(Keys, WaitForAProcessTheTargetLeftRunningIsSaidAndEndsOnAKey)
{
    const std::string ctrl_c(1, 3);
    const LeftoverCase cases[] = {
        {"ctrl+t", true, true, kCtrlT, "; ctrl+t or ctrl+C ends the wait"},
        {"ctrl+C", true, true, ctrl_c, "; ctrl+t or ctrl+C ends the wait"},
        // Keys are not read without a capture: ctrl+t would not be heard.
        {"ctrl+C, nothing registered", false, true, ctrl_c, "; ctrl+C ends the wait"},
        {"nothing left running", true, false, "", ""},
    };
    for (const LeftoverCase &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const std::string leftover_file = box.root / "leftover";
        std::string script = c.registers ? "\"$0\" --no-child; " : "";
        if (c.leftover)
            script += "setsid sleep 600 & echo $! > \"$1\"";
        OnTerminal terminal;
        std::unique_ptr<Child> tracer;
        ASSERT_TRUE(terminal.start(tracer_spec(box, {"--diswlog", "--proto", "--odname", "out", "/bin/sh", "-c",
                                                     script, SAMPLE_APP_BIN, leftover_file}),
                                   tracer));
        const std::string out = box.cwd + "/out";
        Leftover helper;
        int status = kRunning;
        if (c.leftover) {
            ASSERT_TRUE(terminal.until([&] {
                const std::string text = read_file(leftover_file);
                return !text.empty() && text.back() == '\n';
            })) << terminal.output;
            helper.pid = std::stoi(read_file(leftover_file));
            ASSERT_TRUE(runs_program(helper.pid, "sleep", 30s));
            const std::string said = "1 process started from it still runs: " + std::to_string(helper.pid) + " (sleep)";
            ASSERT_TRUE(terminal.until([&] {
                return terminal.output.find(said) != std::string::npos && (!c.registers || in_key_mode(terminal.master));
            })) << terminal.output;
            EXPECT_EQ(tracer->state(), kRunning) << terminal.output;
            type_keys(terminal.master, c.key);
        }
        EXPECT_TRUE(terminal.until([&] { return (status = tracer->state()) != kRunning; })) << terminal.output;
        EXPECT_EQ(status, 0) << terminal.output;
        if (c.leftover) {
            EXPECT_EQ(count_of(terminal.output, "still runs: "), 1u) << terminal.output;
            EXPECT_EQ(count_of(terminal.output, c.keys_said), 1u) << terminal.output;
            EXPECT_FALSE(process_has_ended(helper.pid)) << "the helper was ended";
        } else {
            EXPECT_EQ(terminal.output.find("ends the wait"), std::string::npos) << terminal.output;
        }
        if (c.registers) {
            const std::string pid = first_registered(box);
            ASSERT_FALSE(pid.empty());
            expect_valid_pair(out, pid);
        } else {
            EXPECT_NE(terminal.output.find("No process registered with the tracer"), std::string::npos)
                << terminal.output;
        }
        terminal.expect_restored();
    }
}

struct MemLogCase {
    const char *name;
    bool dst_path;
};

TEST(ToolLaunch, MemoryTracingCopiesExactlyTheTracedProcessesLogs)
{
    const MemLogCase cases[] = {
        {"output folder under the current directory", false},
        {"output folder under --dst_path", true},
    };
    for (const MemLogCase &c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        const std::map<std::string, std::string> memlog = {{"ZIDADED_MEMSTACK_LEVEL1", "1"}};
        // A process that was not traced leaves a log of its own in the same folder.
        Child untraced(in_box(box, {SAMPLE_APP_BIN, "--no-child"}, memlog, "untraced.out"));
        ASSERT_TRUE(exited_with(untraced.wait(kRunTimeout), 0)) << read_file(box.root / "untraced.out");
        const std::string driver_logs = box.home + "/wqlog/umd";
        const std::string untraced_log = "memTracing." + std::to_string(untraced.pid()) + ".log";
        ASSERT_TRUE(std::filesystem::exists(driver_logs + "/" + untraced_log));

        const std::string dst = box.root / "dst";
        std::vector<std::string> args = {"--diswlog", "--odname", "out"};
        if (c.dst_path) {
            std::filesystem::create_directories(dst);
            args.insert(args.end(), {"--dst_path", dst});
        }
        args.push_back(SAMPLE_APP_BIN);
        TracerRun run = run_tracer(box, args, memlog);
        ASSERT_TRUE(exited_with(run.status, 0)) << run.output;

        const std::string out = (c.dst_path ? dst : box.cwd) + "/out";
        const std::vector<std::string> pids = registered_pids(box.port_file());
        ASSERT_EQ(pids.size(), 2u);
        std::set<std::string> expected;
        for (const std::string &pid : pids) {
            const std::string log = "memTracing." + pid + ".log";
            expected.insert(log);
            expected.insert("tracer_out-" + pid + ".json");
            EXPECT_EQ(read_file(out + "/" + log), read_file(driver_logs + "/" + log));
        }
        EXPECT_EQ(names_in(out), expected);
    }
}

}  // namespace
