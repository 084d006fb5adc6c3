// Windows of user messages open and close on several threads (the main road,
// a stop signal's notice, the ctrl+t notice): the console filter they share
// always comes back to what it was outside them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "child_process.h"
#include "log.h"
#include "info_window.h"

using namespace qv_test;

namespace {

constexpr int kDefault = 48;  // ERROR and FATAL
constexpr int kInfoOnly = 4;

TEST(InfoWindow, OverlappingWindowsRestoreTheFilterOfBeforeTheFirst)
{
    log_set_filter(kDefault);
    // As a notice thread's window and the main thread's would overlap.
    auto first = std::make_unique<InfoWindow>();
    auto second = std::make_unique<InfoWindow>();
    EXPECT_EQ(log_get_filter(), kInfoOnly);
    first.reset();
    EXPECT_EQ(log_get_filter(), kInfoOnly) << "a window is still open";
    second.reset();
    EXPECT_EQ(log_get_filter(), kDefault);
}

TEST(InfoWindow, SilencedConsoleShowsOnlyWhatIsShownEvenThere)
{
    log_set_filter(0);
    auto plain = std::make_unique<InfoWindow>();
    EXPECT_EQ(log_get_filter(), 0);
    auto ctrl_t = std::make_unique<InfoWindow>(InfoWindow::kEvenSilenced);
    EXPECT_EQ(log_get_filter(), kInfoOnly);
    ctrl_t.reset();
    EXPECT_EQ(log_get_filter(), 0);
    plain.reset();
    EXPECT_EQ(log_get_filter(), 0);
}

TEST(InfoWindow, FilterSetWhileAWindowIsOpenTakesEffectWhenItCloses)
{
    log_set_filter(kDefault);
    {
        InfoWindow window;
        set_console_filter(62);
        EXPECT_EQ(log_get_filter(), kInfoOnly);
    }
    EXPECT_EQ(log_get_filter(), 62);
    set_console_filter(kDefault);
    EXPECT_EQ(log_get_filter(), kDefault);
}

TEST(InfoWindow, ManyThreadsLeaveTheFilterAsTheyFoundIt)
{
    log_set_filter(kDefault);
    auto open_and_close = [] {
        for (int i = 0; i < 20000; ++i)
            InfoWindow window(i % 3 == 0 ? InfoWindow::kEvenSilenced : InfoWindow::kUnlessSilenced);
    };
    std::thread a(open_and_close);
    std::thread b(open_and_close);
    open_and_close();
    a.join();
    b.join();
    EXPECT_EQ(log_get_filter(), kDefault);
}

// A process forked while another thread holds a window open: that thread
// does not live on in the child, nor does its window.
TEST(InfoWindow, ForkedChildIsFreeOfOtherThreadsWindows)
{
    log_set_filter(kDefault);
    std::mutex mtx;
    std::condition_variable changed;
    bool open = false;
    bool may_close = false;
    std::thread holder([&] {
        InfoWindow window;
        std::unique_lock<std::mutex> lock(mtx);
        open = true;
        changed.notify_all();
        changed.wait(lock, [&] { return may_close; });
    });
    {
        std::unique_lock<std::mutex> lock(mtx);
        changed.wait(lock, [&] { return open; });
    }
    const int child = run_in_child(
        [] {
            if (log_get_filter() != kDefault)
                return 1;
            {
                InfoWindow window;
                if (log_get_filter() != kInfoOnly)
                    return 2;
            }
            return log_get_filter() == kDefault ? 0 : 3;
        },
        std::chrono::seconds(30));
    {
        std::lock_guard<std::mutex> lock(mtx);
        may_close = true;
    }
    changed.notify_all();
    holder.join();
    EXPECT_EQ(child, 0);
    EXPECT_EQ(log_get_filter(), kDefault);
}

}  // namespace
