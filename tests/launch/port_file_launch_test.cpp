// A tool launch whose port file holds a line that cannot be read: the
// processes that register after it are still traced.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "tracer_run.h"

using namespace qv_test;

namespace {

TEST(ToolLaunchPortFile, ProcessRegisteringAfterAnUnreadableLineIsTraced)
{
    TracerSandbox box;
    // The target writes a line whose process id does not fit before the
    // traced program registers below it.
    const std::string script = "echo '99999999999 1' >> \"$HOME/qvRpcPort.ini\"; exec " +
                               platform_program("qv_sample_app") + " --no-child";
    RunResult r = box.run({"--diswlog", "--odname", "out", "/bin/sh", "-c", script}, {"TLOG_CTRL=IWEF"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::istringstream lines(read_file(box.home() + "/qvRpcPort.ini"));
    std::string bad, pid, port;
    ASSERT_TRUE(std::getline(lines, bad) && lines >> pid >> port) << read_file(box.home() + "/qvRpcPort.ini");
    EXPECT_EQ(list_dir(box.cwd() + "/out"), std::vector<std::string>{"tracer_out-" + pid + ".json"}) << r.out;
    // Read by every poll while the target ran, reported once.
    EXPECT_EQ(lines_with(r.out, "ini exception occurred").size(), 1u) << r.out;
    EXPECT_EQ(lines_with(r.out, "[ERROR] ini exception occurred: stoi").size(), 1u) << r.out;
}

}  // namespace
