// A second stop signal ends the run at once, after letting go of the pti
// config file: what stays in the folder must not depend on where the run's
// own threads stood at that moment.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>

#include "child_process.h"
#include "files.h"
#include "log.h"
#include "log_capture.h"
#include "process_state.h"
#include "pti_config.h"
#include "run_files.h"
#include "temp_dir.h"

using namespace qv_test;
using namespace std::chrono_literals;

namespace {

// The end of run letting go of the file (it holds the run's files) when the
// second signal comes: the clean-up used to give up at once and leave the
// file behind.
TEST(SecondStopCleanUp, FinishesWhatThisRunItselfHolds)
{
    TempDir dir;
    const std::string path = dir / "qvTracer.json";
    {
        const std::unique_lock<std::mutex> files = hold_run_files();
        PtiConfigTurn turn(path);
        ASSERT_TRUE(turn.write("{\"from\": \"this run\"}", "20260101000000"));
    }
    ASSERT_TRUE(file_exists(path));
    LogCapture warnings(LOG_WARN | LOG_ERROR);

    std::unique_lock<std::mutex> end_of_run = hold_run_files();
    std::atomic<long> cleaner{0};
    auto clean_up = std::async(std::launch::async, [&] {
        cleaner = syscall(SYS_gettid);
        clean_up_run();
    });
    // Let go once the clean-up has given up or waits for it.
    eventually(
        [&] {
            return clean_up.wait_for(0s) == std::future_status::ready ||
                   (cleaner != 0 && process_state(static_cast<int>(cleaner.load())) == 'S');
        },
        30s);
    end_of_run.unlock();
    ASSERT_EQ(clean_up.wait_for(60s), std::future_status::ready) << "the clean-up still waits";

    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(warnings.text(), "");
}

}  // namespace
