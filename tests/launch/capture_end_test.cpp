// How a capture ends when its process replaces its program, when another
// tracer holds the process, and when another process answers at its port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "cJSON.h"
#include "child_process.h"
#include "files.h"
#include "qvToolsExt_lite.h"
#include "tracer_run.h"

using namespace qv_test;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 60s;

// The kernel of `qv_sample_app --launch N`.
const char kTick[] = "_Z4tickv";

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A JSON trace that parses whole, its event list included (it may hold no record).
bool complete_json_trace(const std::string &path)
{
    cJSON *tree = cJSON_Parse(read_file(path).c_str());
    const bool complete = cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(tree, "traceEvents"));
    cJSON_Delete(tree);
    return complete;
}

// The port of the first line of `pid` in the port file, 0 while there is none.
int registered_port(const TracerSandbox &box, pid_t pid)
{
    const std::string prefix = std::to_string(pid) + " ";
    for (const std::string &line : lines_with(read_file(box.port_file()), prefix)) {
        if (line.rfind(prefix, 0) == 0)
            return std::atoi(line.c_str() + prefix.size());
    }
    return 0;
}

// A traced process that replaces its program ends its first capture
// complete and normal, whatever the next program does and however long it
// lives; one whose exec fails goes on and is traced again.
TEST(CaptureEnd, ExecEndsTheCaptureOfTheOldProgramComplete)
{
    const std::string sample = platform_program("qv_sample_app");
    struct Case {
        const char *name;
        std::vector<std::string> target;
        size_t kernels;     // in the first trace
        bool second_trace;  // the process registered again
    };
    const Case cases[] = {
        {"1000 kernels, then a traced program", {sample, "--launch", "1000", "--exec", sample, "--no-child"}, 1000,
         true},
        {"a program that ends at once", {sample, "--exec", "/bin/true"}, 0, false},
        {"a program that lives longer", {sample, "--exec", "/bin/sleep", "2.5"}, 0, false},
        {"an exec that fails", {sample, "--launch", "10", "--exec", "/nonexistent/program"}, 10, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TracerSandbox box;
        std::vector<std::string> words = {"--diswlog", "--odname", "out"};
        words.insert(words.end(), c.target.begin(), c.target.end());
        const RunResult r = box.run(words, {"TLOG_CTRL=IWEF"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::vector<std::string> pids = registered_pids(box.port_file());
        ASSERT_FALSE(pids.empty()) << r.out;
        const std::string first = box.cwd() + "/out/tracer_out-" + pids[0];
        std::vector<std::string> traces = {"tracer_out-" + pids[0] + ".json"};
        if (c.second_trace)
            traces.push_back("tracer_out-" + pids[0] + "_2.json");
        EXPECT_EQ(list_dir(box.cwd() + "/out"), traces) << r.out;
        EXPECT_EQ(lines_with(r.out, "[INFO ] Output file: \t" + first + ".json").size(), 1u) << r.out;
        EXPECT_EQ(r.out.find("cut short"), std::string::npos) << r.out;
        EXPECT_TRUE(complete_json_trace(first + ".json"));
        EXPECT_EQ(occurrences(read_file(first + ".json"), kTick), c.kernels);
    }
}

std::atomic<int> g_other_batches{0};

void count_batch(char *batch)
{
    std::free(batch);
    ++g_other_batches;
}

// An attach to a process whose capture another tracer holds (the test,
// through the client library) is refused: it says so, writes nothing and
// fails, and the other tracer's capture goes on, whether its stream was open
// already or only configured when the attach came.
TEST(CaptureEnd, AttachToAProcessAnotherTracerHoldsIsRefusedAndLeavesItsCapture)
{
    const bool kStreaming[] = {false, true};
    for (const bool streaming : kStreaming) {
        SCOPED_TRACE(streaming ? "other tracer streaming" : "other tracer configured, stream not yet open");
        TracerSandbox box;
        RunSpec spec;
        spec.argv = {platform_program("qv_attach_target"), "60"};
        spec.env = box.env({"QVTX_TARGET_INIT=true", "QVPTI_START_WAIT_MS=0"});
        spec.cwd = box.cwd();
        Child target(spec);
        ASSERT_GT(target.pid(), 0);
        ASSERT_TRUE(eventually([&] { return registered_port(box, target.pid()) > 0; }, kLimit));
        const std::string pid = std::to_string(target.pid());

        std::string reply = "Failed";
        ASSERT_TRUE(eventually(
            [&] {
                qvtxRpcInit("127.0.0.1", registered_port(box, target.pid()), 100, 3);
                char *text = qvtxTracerParamsSet(R"({"activity": [{"action": "ENABLE", "kind": [4]}]})");
                reply = text != nullptr ? text : "<null>";
                std::free(text);
                return reply.find("Failed") == std::string::npos;
            },
            kLimit));
        ASSERT_NE(reply.find("qvpti configured"), std::string::npos) << reply;
        g_other_batches = 0;
        std::future<std::string> stream;
        auto open_stream = [&] {
            stream = std::async(std::launch::async, [] {
                char *end = qvtxStreamTracerSliceDataGet(count_batch);
                std::string text = end != nullptr ? end : "<null>";
                std::free(end);
                return text;
            });
        };
        if (streaming) {
            open_stream();
            ASSERT_TRUE(eventually([] { return g_other_batches > 0; }, kLimit));
        }

        const RunResult r = box.run({"--diswlog", "--odname", "out", "--attach", pid}, {"TLOG_CTRL=IWEF"}, {}, 60);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(lines_with(r.out, "[ERROR] The runtime of process " + pid + " refused the capture: Fail").size(), 1u)
            << r.out;
        EXPECT_EQ(lines_with(r.out, "[ERROR] Another tracer holds process " + pid).size(), 1u) << r.out;
        EXPECT_EQ(r.out.find("Output file"), std::string::npos) << r.out;
        EXPECT_FALSE(file_exists(box.cwd() + "/out"));

        if (!streaming)
            open_stream();
        const int seen = g_other_batches;
        EXPECT_TRUE(eventually([&] { return g_other_batches > seen; }, kLimit));
        qvtxTracerExit("");
        ASSERT_EQ(stream.wait_for(kLimit), std::future_status::ready);
        const std::string end = stream.get();
        EXPECT_EQ(end.rfind("Failed: stream ended after ", 0), 0u) << end;
        qvtxRpcFree();
    }
}

// An attach to a process that listens at the port of its line without being
// the runtime there (it inherited the socket of its parent, whose runtime
// answers): the reply names another process, and the capture is refused at
// once with both ids, writing nothing.
TEST(CaptureEnd, AttachAnsweredForAnotherProcessIsRefused)
{
    TracerSandbox box;
    RunSpec spec;
    spec.argv = {SOCKET_HEIR_BIN, box.cwd() + "/heir.pid"};
    spec.env = box.env({"QVTX_TARGET_INIT=true", "QVPTI_START_WAIT_MS=0"});
    spec.cwd = box.cwd();
    Child parent(spec);
    ASSERT_GT(parent.pid(), 0);
    ASSERT_TRUE(eventually([&] { return registered_port(box, parent.pid()) > 0; }, kLimit));
    ASSERT_TRUE(eventually([&] { return file_exists(box.cwd() + "/heir.pid"); }, kLimit));
    const std::string heir = std::to_string(std::atoi(read_file(box.cwd() + "/heir.pid").c_str()));
    const std::string port = std::to_string(registered_port(box, parent.pid()));
    write_file(box.port_file(), read_file(box.port_file()) + heir + " " + port + "\n");

    const RunResult r = box.run({"--diswlog", "--odname", "out", "--attach", heir}, {"TLOG_CTRL=IWEF"}, {}, 60);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(lines_with(r.out, "[ERROR] The runtime at port " + port + " answered for process " +
                                    std::to_string(parent.pid()) + ", not for process " + heir + " that was attached")
                  .size(),
              1u)
        << r.out;
    EXPECT_EQ(r.out.find("Output file"), std::string::npos) << r.out;
    EXPECT_FALSE(file_exists(box.cwd() + "/out"));
}

}  // namespace
