// Windows of user messages open and close on several threads (the main road,
// a stop signal's notice, the ctrl+t notice): a window changes what the
// console shows of its own thread's lines, never of another thread's.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "child_process.h"
#include "console_capture.h"
#include "info_window.h"
#include "log.h"

using namespace qv_test;

namespace {

constexpr int kDefault = 48;  // ERROR and FATAL
constexpr int kDebugAndUp = 62;

// Logs one line of each of DEBUG, INFO and ERROR, each naming its level after `who`.
void log_each_level(const std::string &who)
{
    log_log(LOG_DEBUG, "%s debug", who.c_str());
    log_log(LOG_INFO, "%s info", who.c_str());
    log_log(LOG_ERROR, "%s error", who.c_str());
}

bool shows(const std::string &console, const std::string &line)
{
    return console.find(line + "\n") != std::string::npos;
}

// A thread that holds a window open while the test goes on.
class WindowHolder {
public:
    explicit WindowHolder(InfoWindow::Reach reach)
        : thread_([this, reach] {
              InfoWindow window(reach);
              std::unique_lock<std::mutex> lock(mtx_);
              open_ = true;
              changed_.notify_all();
              changed_.wait(lock, [this] { return may_close_; });
              lock.unlock();
              log_each_level("holder");
          })
    {
        std::unique_lock<std::mutex> lock(mtx_);
        changed_.wait(lock, [this] { return open_; });
    }
    // Logs a line of each level inside the window, then closes it.
    void close()
    {
        {
            std::lock_guard<std::mutex> lock(mtx_);
            may_close_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    ~WindowHolder()
    {
        if (thread_.joinable())
            close();
    }

private:
    std::mutex mtx_;
    std::condition_variable changed_;
    bool open_ = false;
    bool may_close_ = false;
    std::thread thread_;
};

// The stop notice's window on a thread of its own used to hide the main
// thread's DEBUG, WARN and ERROR lines of that moment, everywhere.
TEST(InfoWindow, OtherThreadsLinesFollowTheConsoleFilter)
{
    struct Case {
        const char *what;
        int filter;
        InfoWindow::Reach reach;
        bool other_debug, other_info, other_error;  // the main thread's lines shown
        bool holder_info;                            // the window's INFO shown
    };
    const Case cases[] = {
        {"--debug", kDebugAndUp, InfoWindow::kUnlessSilenced, true, true, true, true},
        {"the default console", kDefault, InfoWindow::kUnlessSilenced, false, false, true, true},
        {"a silenced console", 0, InfoWindow::kUnlessSilenced, false, false, false, false},
        {"a silenced console, a window shown even so", 0, InfoWindow::kEvenSilenced, false, false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        set_console_filter(c.filter);
        ConsoleCapture out;
        WindowHolder holder(c.reach);
        log_each_level("main");
        holder.close();
        const std::string console = out.text();
        EXPECT_EQ(shows(console, "[DEBUG] main debug"), c.other_debug) << console;
        EXPECT_EQ(shows(console, "[INFO ] main info"), c.other_info) << console;
        EXPECT_EQ(shows(console, "[ERROR] main error"), c.other_error) << console;
        EXPECT_EQ(shows(console, "[INFO ] holder info"), c.holder_info) << console;
        // The window shows its thread's INFO alone.
        EXPECT_FALSE(shows(console, "[DEBUG] holder debug")) << console;
        EXPECT_FALSE(shows(console, "[ERROR] holder error")) << console;
        EXPECT_EQ(log_get_filter(), c.filter);
    }
}

// Windows of one thread nest: the outermost one's end gives the thread back
// to the console filter, whatever it was set to meanwhile; a silenced
// console shows only what is shown even there.
TEST(InfoWindow, NestedWindowsOfOneThread)
{
    set_console_filter(kDefault);
    ConsoleCapture out;
    {
        InfoWindow outer;
        {
            InfoWindow inner(InfoWindow::kEvenSilenced);
            log_log(LOG_ERROR, "inner error");
        }
        log_log(LOG_INFO, "outer info");
        set_console_filter(0);
        log_log(LOG_INFO, "silenced outer info");
        {
            InfoWindow inner(InfoWindow::kEvenSilenced);
            log_log(LOG_INFO, "shown even so");
        }
        log_log(LOG_INFO, "silenced again");
        set_console_filter(kDebugAndUp);
        log_log(LOG_DEBUG, "debug inside");
    }
    log_log(LOG_DEBUG, "debug outside");
    log_log(LOG_INFO, "info outside");
    const std::string console = out.text();
    EXPECT_FALSE(shows(console, "[ERROR] inner error")) << console;
    EXPECT_TRUE(shows(console, "[INFO ] outer info")) << console;
    EXPECT_FALSE(shows(console, "[INFO ] silenced outer info")) << console;
    EXPECT_TRUE(shows(console, "[INFO ] shown even so")) << console;
    EXPECT_FALSE(shows(console, "[INFO ] silenced again")) << console;
    EXPECT_FALSE(shows(console, "[DEBUG] debug inside")) << console;
    EXPECT_TRUE(shows(console, "[DEBUG] debug outside")) << console;
    EXPECT_TRUE(shows(console, "[INFO ] info outside")) << console;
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

// In a forked child, whose default console filter holds ERROR and not INFO:
// 0 when its lines show as they do inside a window (`in_window`) or outside.
int child_lines_shown(bool in_window)
{
    ConsoleCapture out;
    log_each_level("child");
    const std::string console = out.text();
    const bool window_shown = shows(console, "[INFO ] child info") && !shows(console, "[ERROR] child error");
    const bool filter_shown = shows(console, "[ERROR] child error") && !shows(console, "[INFO ] child info");
    return (in_window ? window_shown : filter_shown) ? 0 : 1;
}

// A process forked while another thread holds a window open: that thread does
// not live on in the child, nor does its window; a window of the forking
// thread does.
TEST(InfoWindow, ForkedChildKeepsOnlyTheForkingThreadsWindow)
{
    set_console_filter(kDefault);
    WindowHolder holder(InfoWindow::kUnlessSilenced);
    EXPECT_EQ(run_in_child([] { return child_lines_shown(false); }, std::chrono::seconds(30)), 0)
        << "the other thread's window lived on";
    InfoWindow window;
    EXPECT_EQ(run_in_child([] { return child_lines_shown(true); }, std::chrono::seconds(30)), 0)
        << "the forking thread's window was lost";
    holder.close();
    EXPECT_EQ(log_get_filter(), kDefault);
}

}  // namespace
