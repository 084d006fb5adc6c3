// A tracer started with standard input, output and error closed (cron, a
// daemon) runs as with them on /dev/null, in every launch mode: it ends, with
// its traces written, and its target never inherits a descriptor of the
// tracer's own in their place.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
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

constexpr auto kWait = 120s;

// The tracer's run of `words` with its three standard streams closed.
RunSpec with_streams_closed(const TracerSandbox &box, const std::vector<std::string> &words)
{
    RunSpec spec = box.spec(words);
    spec.argv.insert(spec.argv.begin(), {"/bin/sh", "-c", "exec \"$@\" <&- >&- 2>&-", "sh"});
    return spec;
}

}  // namespace

TEST(ClosedStandardStreams, EveryLaunchModeEndsWithItsTraces)
{
    enum Mode { kToolLaunch, kAttach, kIndependent };
    for (Mode mode : {kToolLaunch, kAttach, kIndependent}) {
        SCOPED_TRACE(mode == kToolLaunch ? "tool launch" : mode == kAttach ? "attach" : "independent launch");
        TracerSandbox box;
        std::unique_ptr<Child> target;
        std::vector<std::string> words = {"--diswlog", "--proto", "--odname", "out"};
        std::vector<std::string> traces;  // file names in the output folder, without suffix
        if (mode == kToolLaunch) {
            // The target's own standard streams, as it got them.
            words.insert(words.end(), {"/bin/sh", "-c",
                                       "readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | cat > streams; exec \"$0\"",
                                       platform_program("qv_sample_app")});
        } else if (mode == kAttach) {
            RunSpec spec;
            spec.argv = {platform_program("qv_attach_target"), "120"};
            spec.env = box.env({"QVTX_TARGET_INIT=true", "QVPTI_START_WAIT_MS=0"});
            target = std::make_unique<Child>(spec);
            const std::string pid = std::to_string(target->pid());
            ASSERT_TRUE(
                eventually([&] { return registered_pids(box.port_file()) == std::vector<std::string>{pid}; }, kWait));
            words.insert(words.end(), {"--attach", pid});
            traces = {"tracer_out-" + pid};
        } else {
            const int port = free_port();
            target = std::make_unique<Child>(
                traced_program(box, port, {platform_program("qv_sample_app"), "--no-child"}));
            words = independent_launch(port, words);
            traces = {"tracer_out"};
        }
        Child tracer(with_streams_closed(box, words));
        if (mode == kAttach) {
            // An attach traces until it is stopped.
            ASSERT_TRUE(eventually([&] { return has_events(box.cwd() + "/out/" + traces[0] + ".json"); }, kWait));
            tracer.signal(SIGTERM);
        }
        EXPECT_EQ(tracer.wait(kWait), 0);
        if (mode == kToolLaunch) {
            for (const std::string &pid : registered_pids(box.port_file()))
                traces.push_back("tracer_out-" + pid);
            EXPECT_EQ(traces.size(), 2u) << "the sample program and its child";
            EXPECT_EQ(read_file(box.cwd() + "/streams"), "/dev/null\n/dev/null\n/dev/null\n");
        }
        for (const std::string &trace : traces) {
            expect_valid_json_trace(box.cwd() + "/out/" + trace + ".json");
            expect_valid_pftrace(box.cwd() + "/out/" + trace + ".pftrace");
        }
        EXPECT_EQ(list_dir(box.etc()), std::vector<std::string>{}) << "the pti config file is removed";
    }
}
