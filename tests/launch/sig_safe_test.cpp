/*
 * Tests of the SIGUSR1 checks: hexToUInt64 turning a sixteen-digit hex mask into a number,
 * status_allows_sigusr1 reading the SigIgn and SigCgt masks from a status stream, and
 * send_sigusr1_safely signalling a process only when those masks say it handles SIGUSR1. The
 * process cases fork real children with a chosen disposition and read their /proc status back to
 * see whether a signal arrived. Each child is killed and reaped before the next case starts, and
 * LogCapture checks the debug and warning text the code emits.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "log.h"
#include "log_capture.h"
#include "sig_safe.h"

using qv_test::LogCapture;

namespace {

struct HexCase {
    const char *text;
    uint64_t value;
    const char *error;  // null when the text converts
};

// Whitespace anywhere is not counted, so "00000000 0000\t02 00" still holds sixteen digits and
// gives 512. The length check comes first, so the empty string fails on length. A bad first
// character reports stoull's own message, while a bad later one reports "String parsing error".
TEST(HexToUInt64, SixteenHexDigitsOnly)
{
    const HexCase cases[] = {
        {"0000000000000200", 512, nullptr},
        {"\t0000000000000200\n", 512, nullptr},
        {"00000000 0000\t02 00", 512, nullptr},
        {"FFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFULL, nullptr},
        {"fffffffe7ffbfeff", 0xfffffffe7ffbfeffULL, nullptr},
        {"000000000000200", 0, "The string length is not 16."},
        {"00000000000002000", 0, "The string length is not 16."},
        {"", 0, "The string length is not 16."},
        {"000000000000200g", 0, "String parsing error"},
        // A sign or a base prefix would let stoull read an all-ones mask.
        {"-000000000000001", 0, "String parsing error"},
        {"+000000000000200", 0, "String parsing error"},
        {"0x00000000000200", 0, "String parsing error"},
        {"g000000000000200", 0, "stoull"},
    };
    for (const HexCase &c : cases) {
        SCOPED_TRACE(c.text);
        if (c.error == nullptr) {
            EXPECT_EQ(hexToUInt64(c.text), c.value);
            continue;
        }
        // Only std::invalid_argument is caught, so an error of any other type fails the test as an
        // uncaught exception.
        try {
            hexToUInt64(c.text);
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

struct StatusCase {
    const char *name;
    const char *status;
    bool safe;
};

// Bit 0x200 is 1 << (SIGUSR1 - 1), the same bit sigusr1_pending tests. A set bit in either mask
// counts as safe. A later line of the same name replaces the earlier value, but only when it
// converts; "zz" and the short "00000200" both fail to convert.
TEST(StatusMasks, SigusrBitInIgnoredOrCaught)
{
    const StatusCase cases[] = {
        {"caught", "Name:\tx\nSigIgn:\t0000000000000000\nSigCgt:\t0000000000000200\n", true},
        {"ignored", "SigIgn:\t0000000000000200\nSigCgt:\t0000000000004000\n", true},
        {"among other bits", "SigIgn:\t0000000000001000\nSigCgt:\tfffffffe7ffbfeff\n", true},
        {"neither", "SigIgn:\t0000000000001000\nSigCgt:\t0000000000000100\n", false},
        // Only the two disposition masks count, not blocked or pending signals.
        {"blocked and pending only", "SigPnd:\t0000000000000200\nShdPnd:\t0000000000000200\n"
                                     "SigBlk:\t0000000000000200\nSigIgn:\t0\nSigCgt:\t0\n", false},
        {"later line replaces", "SigCgt:\t0000000000000200\nSigCgt:\t0000000000000000\n", false},
        {"malformed mask", "SigIgn:\tzz\nSigCgt:\t00000200\n", false},
        {"malformed later line keeps earlier", "SigCgt:\t0000000000000200\nSigCgt:\tbroken\n", true},
        {"name cut short", "SigCg\nSigIg\n", false},
        {"no mask lines", "Name:\tx\nState:\tS (sleeping)\n", false},
        {"empty", "", false},
        {"last line without newline", "SigCgt:\t0000000000000200", true},
    };
    for (const StatusCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream status(c.status);
        EXPECT_EQ(status_allows_sigusr1(status), c.safe);
    }
}

TEST(StatusMasks, MasksAreLoggedInDecimal)
{
    LogCapture log(LOG_DEBUG);
    // 0x1000 is 4096 and 0x200 is 512, the decimal values the log must show.
    std::istringstream status("SigIgn:\t0000000000001000\nSigCgt:\t0000000000000200\n");
    EXPECT_TRUE(status_allows_sigusr1(status));
    const std::string text = log.text();
    EXPECT_NE(text.find("DEBUG]sigign: 4096\n"), std::string::npos) << text;
    EXPECT_NE(text.find("DEBUG]sigcgt: 512\n"), std::string::npos) << text;
}

// kDefault leaves SIGUSR1 at its default action, the case where sending it must be refused.
enum class Disposition { kDefault, kIgnore, kCatch };

void on_sigusr1(int) {}

// A child that keeps SIGUSR1 blocked, so a signal sent to it stays pending
// where the test can see it, whatever its disposition. It cannot outlive the
// test by more than a minute.
pid_t spawn_child(Disposition disposition)
{
    // The pipe is a handshake: the parent reads only after the child has set its mask and
    // disposition, so the checks never see the child half set up.
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        // This runs before the ready byte is written. A SIGUSR1 sent after the handshake therefore
        // stays pending instead of running on_sigusr1 or being discarded.
        sigprocmask(SIG_BLOCK, &usr1, nullptr);
        if (disposition == Disposition::kIgnore)
            signal(SIGUSR1, SIG_IGN);
        else if (disposition == Disposition::kCatch)
            signal(SIGUSR1, on_sigusr1);
        char byte = 1;
        if (write(ready[1], &byte, 1) != 1)
            _exit(2);
        for (;;)
            pause();
    }
    close(ready[1]);
    char byte = 0;
    // A failed fork (pid -1) skips the read. A child that exits before writing makes read return
    // 0. Both cases give -1.
    const bool started = pid > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return started ? pid : -1;
}

void end_child(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// ShdPnd is the process-wide pending set, where a signal sent with kill to the process id is
// queued. substr(7) skips "ShdPnd:", and stoull skips the tab that follows.
bool sigusr1_pending(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("ShdPnd:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) & (1ULL << (SIGUSR1 - 1))) != 0;
    }
    ADD_FAILURE() << "no ShdPnd line for " << pid;
    return false;
}

struct ProcessCase {
    const char *name;
    Disposition disposition;
    bool signalled;
};

TEST(SendSigusr1Safely, SignalsOnlyProcessesThatHandleIt)
{
    const ProcessCase cases[] = {
        {"catches", Disposition::kCatch, true},
        {"ignores", Disposition::kIgnore, true},
        {"default action", Disposition::kDefault, false},
    };
    for (const ProcessCase &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(LOG_WARN);
        pid_t pid = spawn_child(c.disposition);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(is_sigusr1_safe(pid), c.signalled);
        send_sigusr1_safely(pid);
        EXPECT_EQ(sigusr1_pending(pid), c.signalled);
        // The warning is expected exactly when the signal was withheld.
        const bool warned = log.text().find("WARN ]Signal may terminate target process\n") != std::string::npos;
        EXPECT_EQ(warned, !c.signalled);
        end_child(pid);
    }
}

TEST(SendSigusr1Safely, ProcessThatDoesNotExistIsNotSignalled)
{
    LogCapture log(LOG_WARN);
    std::ifstream pid_max_file("/proc/sys/kernel/pid_max");
    long pid_max = 0;
    pid_max_file >> pid_max;
    ASSERT_GT(pid_max, 0);
    // pid_max + 1 is above any id the kernel hands out, so no process can have it.
    EXPECT_FALSE(is_sigusr1_safe(static_cast<int>(pid_max + 1)));
    send_sigusr1_safely(static_cast<int>(pid_max + 1));
    EXPECT_NE(log.text().find("WARN ]Signal may terminate target process\n"), std::string::npos);
}

}  // namespace
