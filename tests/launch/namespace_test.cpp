// Traced programs in namespaces of their own, as containers and sandboxes
// that share HOME with the tracer start them. Making namespaces takes root:
// elsewhere these tests are skipped, and say why.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"
#include "files.h"
#include "free_port.h"
#include "sig_safe.h"
#include "trace_checks.h"
#include "tracer_run.h"

using namespace qv_test;
using namespace std::chrono_literals;

namespace {

// Runs the rest of the command line with loopback up, as a traced program's
// runtime serves its port on 127.0.0.1.
const char kLoopbackUp[] = "ip link set lo up || exit 125; exec \"$@\"";

// `argv` behind `unshare` with `flags`, loopback up when the network is a new
// one; "" when this machine can do that, else why not.
std::string in_namespaces(const TracerSandbox &box, const std::vector<std::string> &flags,
                          std::vector<std::string> &argv)
{
    if (geteuid() != 0)
        return "new namespaces take root";
    std::vector<std::string> wrapped = {"/usr/bin/unshare"};
    wrapped.insert(wrapped.end(), flags.begin(), flags.end());
    wrapped.insert(wrapped.end(), {"/bin/sh", "-c", kLoopbackUp, "sh"});
    RunSpec probe;
    probe.argv = wrapped;
    probe.argv.push_back("/bin/true");
    probe.env = box.env();
    const RunResult r = run_program(probe, 30s);
    if (r.status != 0)
        return "unshare or ip can not make the namespaces here: " + r.err;
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    argv = wrapped;
    return "";
}

// The port of the line of `pid` in a port file, or 0.
int port_of(const std::string &port_file, pid_t pid)
{
    for (const std::string &line : lines_with(read_file(port_file), std::to_string(pid) + " ")) {
        const size_t space = line.find(' ');
        if (line.substr(0, space) == std::to_string(pid))
            return std::stoi(line.substr(space + 1));
    }
    return 0;
}

// Process A listens on port P in a network namespace of its own and writes
// its line to the tracer's port file; process B serves the same port P in the
// tracer's namespace. The attach to A is refused at once: a connection to P
// would reach B.
TEST(AttachNamespace, ProcessInAnotherNetworkNamespaceIsRefused)
{
    TracerSandbox box;
    TracerSandbox elsewhere;  // B's HOME
    const int port = free_port();
    const std::vector<std::string> at_port = {"QVPTI_RPC_PORT=" + std::to_string(port)};
    RunSpec b;
    b.argv = {platform_program("qv_attach_target"), "120"};
    b.env = elsewhere.env(at_port);
    b.cwd = elsewhere.cwd();
    Child other(b);
    ASSERT_GT(other.pid(), 0);
    ASSERT_TRUE(eventually([&] { return is_sigusr1_safe(other.pid()); }, 30s));
    other.signal(SIGUSR1);
    ASSERT_TRUE(eventually([&] { return port_of(elsewhere.port_file(), other.pid()) == port; }, 30s));

    RunSpec a;
    a.argv = {platform_program("qv_attach_target"), "120"};
    const std::string skip = in_namespaces(box, {"--net"}, a.argv);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    a.env = box.env({"QVPTI_RPC_PORT=" + std::to_string(port), "QVTX_TARGET_INIT=true", "QVPTI_START_WAIT_MS=0"});
    a.cwd = box.cwd();
    Child target(a);
    ASSERT_GT(target.pid(), 0);
    ASSERT_TRUE(eventually([&] { return port_of(box.port_file(), target.pid()) == port; }, 30s));

    const std::string pid = std::to_string(target.pid());
    RunResult r = box.run({"--diswlog", "--odname", "out", "--attach", pid});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(lines_with(r.out, "[ERROR] Process " + pid +
                                    " is in another network namespace than the tracer: its port can not be "
                                    "reached from here")
                  .size(),
              1u)
        << r.out;
    EXPECT_EQ(r.out.find("taken"), std::string::npos) << r.out;
    EXPECT_FALSE(file_exists(box.cwd() + "/out"));
    EXPECT_EQ(other.state(), kRunning);
    EXPECT_EQ(target.state(), kRunning);
}

// A target in a process-id namespace of its own registers as "1 PORT". Served
// to the tracer by a process of this run, the line is this run's, and its
// trace is named by the id the tracer sees. In a network namespace of its own
// as well, nothing here tells whose the line is: it is named, and the run,
// which traced nothing, fails.
TEST(ToolLaunchNamespace, TargetInItsOwnProcessIdNamespace)
{
    struct Case {
        const char *name;
        std::vector<std::string> flags;
        int status;
        bool traced;
    };
    const Case cases[] = {
        {"own process ids", {"--pid", "--fork", "--mount-proc"}, 0, true},
        {"own process ids and network", {"--pid", "--fork", "--mount-proc", "--net"}, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TracerSandbox box;
        std::vector<std::string> argv = {platform_program("qv_sample_app"), "--no-child"};
        const std::string skip = in_namespaces(box, c.flags, argv);
        if (!skip.empty())
            GTEST_SKIP() << skip;
        std::vector<std::string> words = {"--diswlog", "--odname", "out"};
        words.insert(words.end(), argv.begin(), argv.end());
        // Unserved, the program waits for its configuration no longer than it must.
        const std::vector<std::string> set = {"TLOG_CTRL=IWEF", c.traced ? "QVPTI_START_WAIT_MS=60000"
                                                                         : "QVPTI_START_WAIT_MS=0"};
        RunResult r = box.run(words, set);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        const std::vector<std::string> lines = registered_pids(box.port_file());
        ASSERT_EQ(lines, std::vector<std::string>{"1"}) << read_file(box.port_file());
        const std::string port = std::to_string(port_of(box.port_file(), 1));
        if (c.traced) {
            const std::vector<std::string> named = lines_with(r.out, "[INFO ] Port file line \"1 " + port +
                                                                         "\" is that of process ");
            ASSERT_EQ(named.size(), 1u) << r.out;
            const std::string pid = named[0].substr(named[0].rfind(' ') + 1);
            EXPECT_NE(pid, "1");
            EXPECT_EQ(list_dir(box.cwd() + "/out"), std::vector<std::string>{"tracer_out-" + pid + ".json"}) << r.out;
            EXPECT_TRUE(has_events(box.cwd() + "/out/tracer_out-" + pid + ".json"));
        } else {
            EXPECT_EQ(lines_with(r.out, "[INFO ] Port file line \"1 " + port + "\" passed over: no process serves port " +
                                            port + " in the tracer's network namespace")
                          .size(),
                      1u)
                << r.out;
            EXPECT_EQ(lines_with(r.out, "[ERROR] No process of this run was traced").size(), 1u) << r.out;
            EXPECT_FALSE(file_exists(box.cwd() + "/out"));
        }
    }
}

}  // namespace
