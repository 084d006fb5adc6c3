// The attach run as a program: the port file it leaves to other runs, and the
// order of its messages look by look.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "files.h"
#include "sig_safe.h"
#include "tracer_run.h"

using namespace qv_test;
using namespace std::chrono_literals;

namespace {

// A line of a process that is not the target, left from an earlier run.
const char kStaleLine[] = "1 50001\n";

std::string port_file(const TracerSandbox &box)
{
    return box.home() + "/qvRpcPort.ini";
}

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
        write_file(port_file(box), kStaleLine);
        std::vector<std::string> target_env;
        if (c.registered)
            target_env = {"QVTX_TARGET_INIT=true", "QVPTI_START_WAIT_MS=0"};
        // Ended once its capture runs: the capture ends when the target does.
        Child target(in_sandbox(box, {platform_program("qv_attach_target"), "120"}, target_env));
        ASSERT_GT(target.pid(), 0);
        const std::string pid = std::to_string(target.pid());
        if (c.registered)
            ASSERT_TRUE(eventually([&] { return !lines_with(read_file(port_file(box)), pid + " ").empty(); }, 30s));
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

        const std::string lines = read_file(port_file(box));
        EXPECT_EQ(lines.rfind(kStaleLine, 0), 0u) << lines;
        EXPECT_FALSE(lines_with(lines, pid + " ").empty()) << lines;
    }
}

// A process that does not catch SIGUSR1 never registers: every look of the
// search runs, and its messages come in look order.
TEST(AttachLooks, MessagesComeInLookOrder)
{
    struct Case {
        const char *name;
        std::vector<std::string> options;
        bool port_file_exists;  // holding another process's line
        bool extra_signal;      // after look 6
    };
    const Case cases[] = {
        {"with the extra signal", {}, false, true},
        {"--n", {"--n"}, false, false},
        {"a port file without the process", {}, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TracerSandbox box;
        if (c.port_file_exists)
            write_file(port_file(box), kStaleLine);
        Child sleeper(in_sandbox(box, {"/bin/sleep", "600"}));
        ASSERT_GT(sleeper.pid(), 0);
        ASSERT_TRUE(runs_program(sleeper.pid(), "sleep", 30s));

        std::vector<std::string> words = {"--diswlog", "--odname", "out"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        words.insert(words.end(), {"--attach", std::to_string(sleeper.pid())});
        RunResult r = box.run(words, {"TLOG_CTRL=DIWEF"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;

        const std::string unsafe = "[WARN ] Signal may terminate target process";
        // Look 1 misses the process and would signal it; look 2 would signal
        // again when it finds no port file.
        std::vector<std::string> expected = {
            "[INFO ] Attach launch", "[INFO ] You can press 'ctrl+t' to stop this attach!", unsafe,
        };
        if (!c.port_file_exists)
            expected.push_back(unsafe);
        for (int look = 3; look <= 11; ++look) {
            if (!c.port_file_exists) {
                expected.push_back("[ERROR] Can not open port file.");
                expected.push_back("[DEBUG] port file name: " + port_file(box));
                expected.push_back("[ERROR] Failed to open port file , error: No such file or directory, errno: 2");
            }
            if (look == 6 && c.extra_signal)
                expected.push_back(unsafe);
        }
        expected.push_back("[ERROR] Can not find port file!!!");
        expected.push_back("[ERROR] Get port failed!!!");
        EXPECT_EQ(search_lines(r.out), expected) << r.out;
        EXPECT_EQ(read_file(port_file(box)), c.port_file_exists ? kStaleLine : "");
        EXPECT_EQ(file_exists(port_file(box)), c.port_file_exists);
        EXPECT_EQ(sleeper.state(), kRunning);
    }
}

}  // namespace
