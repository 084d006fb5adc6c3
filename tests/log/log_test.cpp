// The logger keeps process-wide state that is never reset: every TEST here is
// one scenario, run in a process of its own.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "console_capture.h"
#include "log.h"
#include "stepping_clock.h"

using qv_test::ConsoleCapture;

namespace {

// Flushes so lines still buffered in the stream are in the file, then rewinds and reads the whole
// file.
std::string contents(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

// A stream for a file sink; never closed.
FILE* sink_stream() { return std::tmpfile(); }

// One event as recording_sink saw it: the level, the message after formatting with its arguments,
// the event's time as date and time, and the udata pointer given at registration.
struct Received {
  int level;
  std::string message;
  std::string time;
  void* udata;
};
// Filled by recording_sink, which gets nothing but the event and so needs a place outside itself
// to store into.
std::vector<Received> g_received;

// Formats ev->fmt with ev->ap into 256 bytes, so a longer message comes out cut short, and
// ev->time through strftime, so a test can compare the second a callback sees with the one file
// sinks print.
void recording_sink(log_Event* ev) {
  char message[256];
  std::vsnprintf(message, sizeof message, ev->fmt, ev->ap);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", ev->time);
  g_received.push_back({ev->level, message, when, ev->udata});
}

// udata must point to an int; each message the sink receives adds one to it.
void counting_sink(log_Event* ev) { ++*static_cast<int*>(ev->udata); }

// Every test starts in UTC and with a read count of zero, so the first message of a test prints
// 14:03:27.
class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    // tzset makes the C library take up the new TZ before the logger next turns a reading into a
    // local time.
    tzset();
    reset_clock();
  }
};

struct LevelLine {
  log_level_t level;
  const char* expected;
};

TEST_F(Log, ConsoleLineHasPromptTimeAndPaddedLevelName) {
  // Console mask 63 holds all six level bits, 1 through 32; each message reads the clock once, so
  // the second goes up by one per line, and names shorter than five letters are padded with a
  // blank inside the brackets.
  const LevelLine lines[] = {
      {LOG_TRACE, "(Tracer): 14:03:27 [TRACE] Tracer startup\n"},
      {LOG_DEBUG, "(Tracer): 14:03:28 [DEBUG] Tracer startup\n"},
      {LOG_INFO, "(Tracer): 14:03:29 [INFO ] Tracer startup\n"},
      {LOG_WARN, "(Tracer): 14:03:30 [WARN ] Tracer startup\n"},
      {LOG_ERROR, "(Tracer): 14:03:31 [ERROR] Tracer startup\n"},
      {LOG_FATAL, "(Tracer): 14:03:32 [FATAL] Tracer startup\n"},
  };
  log_set_filter(63);
  log_set_prompt("Tracer");
  for (const LevelLine& l : lines) {
    SCOPED_TRACE(l.expected);
    // A new capture per level, so text() holds only that level's line.
    ConsoleCapture out;
    log_log(l.level, "Tracer %s", "startup");
    EXPECT_EQ(out.text(), l.expected);
  }
}

TEST_F(Log, PromptSetToNullIsLeftOutFromTheNextLineOn) {
  // Mask 4 shows INFO only; before any prompt is set a line starts with the time, and a null
  // prompt drops the "(name): " part again.
  log_set_filter(4);
  ConsoleCapture out;
  log_log(LOG_INFO, "before");
  log_set_prompt("Tracer");
  log_log(LOG_INFO, "with %d", 1);
  log_set_prompt(nullptr);
  log_log(LOG_INFO, "after");
  EXPECT_EQ(out.text(),
            "14:03:27 [INFO ] before\n"
            "(Tracer): 14:03:28 [INFO ] with 1\n"
            "14:03:29 [INFO ] after\n");
}

TEST_F(Log, FileLineHasDateTimeAndNoBlankAfterTheBracket) {
  // Console mask 0 keeps every line off the console, so what the prompt would change could only
  // show there and the file lines show none of it.
  log_set_filter(0);
  log_set_prompt("Tracer");  // the console's only
  FILE* f = sink_stream();
  // log_add_fp returns 0 for a stream that got a slot; mask 63 takes all six levels.
  ASSERT_EQ(log_add_fp(f, 63), 0);
  log_log(LOG_TRACE, "%s", "Tracer startup");
  log_log(LOG_DEBUG, "%s", "Tracer startup");
  log_log(LOG_INFO, "%s", "Tracer startup");
  log_log(LOG_WARN, "%s", "text");
  // Checks that arguments are formatted in, with "%%" giving a single "%".
  log_log(LOG_ERROR, "%d%%", 100);
  // An empty message still makes a whole line, ending right after the "]".
  log_log(LOG_FATAL, "%s", "");
  EXPECT_EQ(contents(f),
            "[2026-12-10 14:03:27 TRACE]Tracer startup\n"
            "[2026-12-10 14:03:28 DEBUG]Tracer startup\n"
            "[2026-12-10 14:03:29 INFO ]Tracer startup\n"
            "[2026-12-10 14:03:30 WARN ]text\n"
            "[2026-12-10 14:03:31 ERROR]100%\n"
            "[2026-12-10 14:03:32 FATAL]\n");
}

TEST_F(Log, ClockIsReadOnlyForAMessageSomebodyReceives) {
  // The console shows ERROR (16) only; the file mask is INFO (4) plus bit 64, which no level uses.
  log_set_filter(16);
  FILE* f = sink_stream();
  ASSERT_EQ(log_add_fp(f, 4 | 64), 0);
  ConsoleCapture out;

  // DEBUG is 2, in neither mask, so the message is dropped before the clock is read.
  log_log(LOG_DEBUG, "in no mask");
  EXPECT_EQ(clock_reads(), 0);
  // Level 64 matches a bit of the file's mask, yet the test expects no clock read: such a value
  // reaches no sink.
  log_log(static_cast<log_level_t>(64), "a bit that names no level");
  EXPECT_EQ(clock_reads(), 0);

  log_log(LOG_ERROR, "console only");
  EXPECT_EQ(clock_reads(), 1);
  // The second reading goes to this file line, which therefore shows 14:03:28.
  log_log(LOG_INFO, "file only");
  EXPECT_EQ(clock_reads(), 2);

  EXPECT_EQ(out.text(), "14:03:27 [ERROR] console only\n");
  EXPECT_EQ(contents(f), "[2026-12-10 14:03:28 INFO ]file only\n");
}

TEST_F(Log, AllReceiversOfOneMessagePrintTheSameSecond) {
  // Console mask 8 is WARN; the callback sits between two file sinks so the single reading has to
  // hold across sink kinds and slot order.
  log_set_filter(8);
  FILE* first = sink_stream();
  FILE* second = sink_stream();
  int tag = 0;
  ASSERT_EQ(log_add_fp(first, 8), 0);
  ASSERT_EQ(log_add_callback(recording_sink, &tag, 8), 0);
  ASSERT_EQ(log_add_fp(second, 8), 0);
  ConsoleCapture out;

  log_log(LOG_WARN, "n=%d s=%s", 7, "seven");

  // One reading for the console, both files and the callback together.
  EXPECT_EQ(clock_reads(), 1);
  EXPECT_EQ(out.text(), "14:03:27 [WARN ] n=7 s=seven\n");
  EXPECT_EQ(contents(first), "[2026-12-10 14:03:27 WARN ]n=7 s=seven\n");
  EXPECT_EQ(contents(second), "[2026-12-10 14:03:27 WARN ]n=7 s=seven\n");
  ASSERT_EQ(g_received.size(), 1u);
  // The callback gets the level's bit value, 8 for WARN.
  EXPECT_EQ(g_received[0].level, 8);
  EXPECT_EQ(g_received[0].message, "n=7 s=seven");
  EXPECT_EQ(g_received[0].time, "2026-12-10 14:03:27");
  EXPECT_EQ(g_received[0].udata, &tag);
}

TEST_F(Log, StreamInTwoSlotsReceivesOncePerMatchingSlot) {
  struct TwoSlots {
    int first_mask;
    int second_mask;
    const char* expected;
  };
  // Each registration takes a slot with its own mask, and a stream in two slots is written once
  // per slot whose mask holds the level: masks 4 and 2 give one INFO and one DEBUG line, masks 6
  // and 6 give each line twice, both copies with the same second.
  const TwoSlots cases[] = {
      {4, 2,
       "[2026-12-10 14:03:27 INFO ]n=1 s=info\n"
       "[2026-12-10 14:03:28 DEBUG]n=2 s=debug\n"},
      {6, 6,
       "[2026-12-10 14:03:27 INFO ]n=1 s=info\n"
       "[2026-12-10 14:03:27 INFO ]n=1 s=info\n"
       "[2026-12-10 14:03:28 DEBUG]n=2 s=debug\n"
       "[2026-12-10 14:03:28 DEBUG]n=2 s=debug\n"},
  };
  // With the console off, each message still reads the clock once for the files: INFO at 14:03:27,
  // DEBUG at 14:03:28.
  log_set_filter(0);
  std::vector<FILE*> streams;
  for (const TwoSlots& c : cases) {
    FILE* f = sink_stream();
    streams.push_back(f);
    ASSERT_EQ(log_add_fp(f, c.first_mask), 0);
    ASSERT_EQ(log_add_fp(f, c.second_mask), 0);
  }
  log_log(LOG_INFO, "n=%d s=%s", 1, "info");
  log_log(LOG_DEBUG, "n=%d s=%s", 2, "debug");
  for (size_t i = 0; i < streams.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(contents(streams[i]), cases[i].expected);
  }
}

TEST_F(Log, SilentConsoleWritesNothingWhileFileSinksReceive) {
  // Mask 0 silences every level on the console, yet file sinks still receive and each message
  // still reads the clock.
  log_set_filter(0);
  FILE* f = sink_stream();
  ASSERT_EQ(log_add_fp(f, 63), 0);
  ConsoleCapture out;
  log_log(LOG_TRACE, "t");
  log_log(LOG_DEBUG, "d");
  log_log(LOG_INFO, "i");
  log_log(LOG_WARN, "w");
  log_log(LOG_ERROR, "e");
  log_log(LOG_FATAL, "f");
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(contents(f),
            "[2026-12-10 14:03:27 TRACE]t\n"
            "[2026-12-10 14:03:28 DEBUG]d\n"
            "[2026-12-10 14:03:29 INFO ]i\n"
            "[2026-12-10 14:03:30 WARN ]w\n"
            "[2026-12-10 14:03:31 ERROR]e\n"
            "[2026-12-10 14:03:32 FATAL]f\n");
}

TEST_F(Log, ThirtyThirdRegistrationFailsAndTheFirstThirtyTwoKeepReceiving) {
  log_set_filter(0);
  int received[34] = {};
  // Slots are shared by callbacks and streams: 32 fit, and a 33rd of either kind returns -1 and is
  // never reached.
  for (int i = 0; i < 32; i++) ASSERT_EQ(log_add_callback(counting_sink, &received[i], 4), 0) << i;
  EXPECT_EQ(log_add_callback(counting_sink, &received[32], 4), -1);
  FILE* f = sink_stream();
  EXPECT_EQ(log_add_fp(f, 4), -1);

  log_log(LOG_INFO, "to all");
  for (int i = 0; i < 32; i++) EXPECT_EQ(received[i], 1) << i;
  // This counter belonged to the refused registration, so it stays 0.
  EXPECT_EQ(received[32], 0);
  EXPECT_EQ(contents(f), "");
}

TEST_F(Log, NullSinkFunctionTakesNoSlot) {
  log_set_filter(0);
  int received[32] = {};
  // A null function returns 0 as if accepted but holds no slot.
  EXPECT_EQ(log_add_callback(nullptr, &received[0], 63), 0);
  // The slot stays free: the next sink takes it and is reached, and 32 real sinks still fit.
  for (int i = 0; i < 32; i++) ASSERT_EQ(log_add_callback(counting_sink, &received[i], 4), 0) << i;
  // Once all 32 slots are taken, a null function is refused with -1 as well.
  EXPECT_EQ(log_add_callback(nullptr, nullptr, 63), -1);

  log_log(LOG_INFO, "to all");
  // received[0] got exactly one message, so the null registration delivered nothing to it.
  for (int i = 0; i < 32; i++) EXPECT_EQ(received[i], 1) << i;
}

// A stream taken away leaves every slot it held, the other sinks keep their
// order and their messages, and the freed slots can be taken again.
TEST_F(Log, RemovedStreamReceivesNothingAndFreesItsSlots) {
  log_set_filter(0);
  FILE* before = sink_stream();
  FILE* removed = sink_stream();
  FILE* after = sink_stream();
  ASSERT_EQ(log_add_fp(before, 4), 0);
  // removed takes two slots, masks 4 and 2; after takes one slot with 6, INFO and DEBUG.
  ASSERT_EQ(log_add_fp(removed, 4), 0);
  ASSERT_EQ(log_add_fp(removed, 2), 0);
  ASSERT_EQ(log_add_fp(after, 6), 0);
  // All three streams get "one" at 14:03:27; removed gets it once, as only its mask-4 slot holds
  // INFO.
  log_log(LOG_INFO, "one");

  // log_remove_fp returns how many slots it freed: both of removed's, then none on a second call.
  EXPECT_EQ(log_remove_fp(removed), 2);
  EXPECT_EQ(log_remove_fp(removed), 0);
  log_log(LOG_INFO, "two");
  // DEBUG reaches only after, since before's mask is INFO alone; the times 28 and 29 show each
  // message still read the clock once.
  log_log(LOG_DEBUG, "three");

  EXPECT_EQ(contents(removed), "[2026-12-10 14:03:27 INFO ]one\n");
  EXPECT_EQ(contents(before), "[2026-12-10 14:03:27 INFO ]one\n[2026-12-10 14:03:28 INFO ]two\n");
  EXPECT_EQ(contents(after),
            "[2026-12-10 14:03:27 INFO ]one\n[2026-12-10 14:03:28 INFO ]two\n"
            "[2026-12-10 14:03:29 DEBUG]three\n");
  // Two slots held, thirty left: exactly thirty more registrations fit.
  int received[31] = {};
  for (int i = 0; i < 30; i++) ASSERT_EQ(log_add_callback(counting_sink, &received[i], 4), 0) << i;
  EXPECT_EQ(log_add_callback(counting_sink, &received[30], 4), -1);
  log_log(LOG_INFO, "four");
  // Each of the thirty new sinks got "four", so the slots removed gave back are reached again.
  for (int i = 0; i < 30; i++) EXPECT_EQ(received[i], 1) << i;
  EXPECT_EQ(received[30], 0);
}

// Order of lock, unlock and sink calls, appended to by trail_lock and trail_sink alike.
std::vector<std::string> g_trail;

// udata is the string given to log_set_lock; lock is true when taking the lock and false when
// letting go.
void trail_lock(bool lock, void* udata) {
  g_trail.push_back(std::string(lock ? "lock " : "unlock ") + static_cast<const char*>(udata));
}

// Records which sink ran, by the string given as its udata.
void trail_sink(log_Event* ev) { g_trail.push_back(static_cast<const char*>(ev->udata)); }

TEST_F(Log, LockBracketsTheWholeDispatchOfOneMessage) {
  char lock_data[] = "L";
  char first[] = "sink 1";
  char second[] = "sink 2";
  // Console mask 4 shows "m"; both callbacks take INFO too.
  log_set_filter(4);
  ASSERT_EQ(log_add_callback(trail_sink, first, 4), 0);
  ASSERT_EQ(log_add_callback(trail_sink, second, 4), 0);
  log_set_lock(trail_lock, lock_data);
  ConsoleCapture out;

  // One message: one lock before the first sink, one unlock after the last, none between.
  log_log(LOG_INFO, "m");
  log_set_filter(0);  // state changes take no lock
  // A null lock function stops locking: "unlocked" reaches both sinks with no trail entries around
  // it, and the console, now at mask 0, shows nothing.
  log_set_lock(nullptr, nullptr);
  log_log(LOG_INFO, "unlocked");

  EXPECT_EQ(out.text(), "14:03:27 [INFO ] m\n");
  const std::vector<std::string> expected = {"lock L", "sink 1", "sink 2", "unlock L",
                                             "sink 1", "sink 2"};
  EXPECT_EQ(g_trail, expected);
}

TEST_F(Log, FilterCanBeSavedWidenedAndRestored) {
  log_set_filter(16);
  int saved = log_get_filter();
  // log_add_filter ORs bits into the mask: 16 | 4 | 8 = 28.
  log_add_filter(4 | 8);
  EXPECT_EQ(log_get_filter(), 28);
  // log_set_filter replaces the whole mask, so ERROR is hidden now.
  log_set_filter(4);
  ConsoleCapture out;
  log_log(LOG_ERROR, "hidden");
  log_log(LOG_INFO, "shown");
  // Putting back the saved 16 shows ERROR again and hides INFO.
  log_set_filter(saved);
  log_log(LOG_INFO, "hidden again");
  log_log(LOG_ERROR, "shown again");
  EXPECT_EQ(log_get_filter(), 16);
  EXPECT_EQ(out.text(), "14:03:27 [INFO ] shown\n14:03:28 [ERROR] shown again\n");
}

// The console lines of `text` without their time.
std::vector<std::string> untimed_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  // Takes each line that ends in a newline, skipping its first 9 characters ("HH:MM:SS "); text
  // after the last newline is left out.
  for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
    lines.push_back(text.substr(from + 9, end - from - 9));  // "HH:MM:SS "
  return lines;
}

// A thread's own console mask decides for its messages alone: another thread
// logging meanwhile is shown by the process-wide mask, and the thread follows
// that mask again once it lets go of its own.
TEST_F(Log, ThreadFilterDecidesForItsOwnThreadOnly) {
  // process is the process-wide mask; thread and silenced are the two arguments passed to
  // log_set_thread_filter.
  struct Case {
    const char* what;
    int process;
    int thread;
    int silenced;
    std::vector<std::string> expected;
  };
  // The thread mask is a set of bits, not a lowest level: with INFO alone the thread's DEBUG and
  // ERROR stay hidden even where the process mask shows them; with the process mask 0 the thread's
  // INFO appears only when silenced carries INFO too.
  const Case cases[] = {
      {"errors for the process, INFO for the thread", LOG_ERROR, LOG_INFO, 0,
       {"[INFO ] own info", "[ERROR] other error", "[ERROR] own error again"}},
      {"DEBUG and up for the process", 62, LOG_INFO, 0,
       {"[INFO ] own info", "[DEBUG] other debug", "[INFO ] other info", "[ERROR] other error",
        "[DEBUG] own debug again", "[INFO ] own info again", "[ERROR] own error again"}},
      {"a silenced process", 0, LOG_INFO, 0, {}},
      {"a silenced process, a thread shown even so", 0, LOG_INFO, LOG_INFO, {"[INFO ] own info"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_set_filter(c.process);
    ConsoleCapture out;
    // The promises fix the order on the console: the own thread's first three messages, then the
    // other thread's three, then the own thread's last three after clearing.
    std::promise<void> own_logged;
    std::promise<void> other_logged;
    std::thread own([&] {
      log_set_thread_filter(c.thread, c.silenced);
      log_log(LOG_DEBUG, "own debug");
      log_log(LOG_INFO, "own info");
      log_log(LOG_ERROR, "own error");
      own_logged.set_value();
      other_logged.get_future().wait();
      log_clear_thread_filter();
      log_log(LOG_DEBUG, "own debug again");
      log_log(LOG_INFO, "own info again");
      log_log(LOG_ERROR, "own error again");
    });
    own_logged.get_future().wait();
    log_log(LOG_DEBUG, "other debug");
    log_log(LOG_INFO, "other info");
    log_log(LOG_ERROR, "other error");
    other_logged.set_value();
    own.join();
    EXPECT_EQ(untimed_lines(out.text()), c.expected);
    // Setting and clearing the thread's mask leaves the process-wide one as it was.
    EXPECT_EQ(log_get_filter(), c.process);
  }
}

// The state letter of one of this process's threads.
char thread_state(long tid) {
  // In the stat line the state letter follows the last ")" and one blank; rfind is used as the
  // name inside the parentheses may hold ")" itself; "?" when the file can't be read or the line
  // is too short.
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const size_t end = text.rfind(')');
  return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

// A console nobody reads (a full pipe) holds the thread that logs to it until
// the waiting stops; from then on messages it can not take at once are given
// up, and those it can take are still written.
TEST_F(Log, ConsoleThatIsNotReadHoldsNoThreadOnceTheWaitingStops) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Flushed before fd 1 is swapped, so nothing buffered earlier ends up in the pipe.
  std::fflush(stdout);
  // Kept to put the real standard output back at the end.
  const int saved = dup(1);
  ASSERT_EQ(dup2(pipe_fds[1], 1), 1);
  // Filled up without waiting, then left blocking as a console is.
  const int flags = fcntl(pipe_fds[1], F_GETFL);
  ASSERT_EQ(fcntl(pipe_fds[1], F_SETFL, flags | O_NONBLOCK), 0);
  const std::string filler(4096, 'x');
  // With O_NONBLOCK the full pipe makes write fail instead of hanging the test, which ends the
  // loop.
  while (write(pipe_fds[1], filler.data(), filler.size()) > 0) {
  }
  // Back to blocking, so the logger's write to the full pipe waits as on a real console.
  ASSERT_EQ(fcntl(pipe_fds[1], F_SETFL, flags), 0);
  // LOG_INFO used as the mask shows INFO alone.
  log_set_filter(LOG_INFO);

  std::atomic<long> tid{0};
  auto blocked = std::async(std::launch::async, [&] {
    // The kernel thread id, needed to find the thread under /proc/self/task.
    tid = syscall(SYS_gettid);
    log_log(LOG_INFO, "held by the console");
  });
  // Asleep in the logger: waiting for the console.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits up to 30 seconds for the thread to be seen asleep ("S"), here meaning stuck writing its
  // console line.
  while ((tid == 0 || thread_state(tid) != 'S') && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The log call has not returned yet: the thread is held.
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // From here the console must not wait on the pipe, which also frees the thread already waiting.
  log_console_stop_waiting();
  const bool returned = blocked.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the logging thread is still held";
  // A future from std::async waits for its thread when destroyed, so a still-held thread would
  // hang the test at scope exit; _exit ends the process instead.
  if (!returned) _exit(1);  // its thread can not be joined
  // The pipe is still full: this line must be given up without blocking.
  log_log(LOG_INFO, "given up at once");

  // Drained: the console takes lines again.
  const int rflags = fcntl(pipe_fds[0], F_GETFL);
  // Non-blocking, so the drain loop ends once the pipe is empty instead of waiting for more.
  ASSERT_EQ(fcntl(pipe_fds[0], F_SETFL, rflags | O_NONBLOCK), 0);
  std::string drained;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) drained.append(buf, static_cast<size_t>(n));
  // With room again, the console takes this line.
  log_log(LOG_INFO, "taken again");
  // Anything stdio holds for stdout reaches the pipe before fd 1 goes back.
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  // Closes the pipe's last write end, so the read below ends with 0 once the pipe is empty.
  close(pipe_fds[1]);
  std::string after;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) after.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  // drained holds the filler and whatever the console wrote before draining; neither given-up
  // message may be in it.
  EXPECT_EQ(drained.find("held by the console"), std::string::npos);
  EXPECT_EQ(drained.find("given up at once"), std::string::npos);
  // The clock was read for the two messages given up as well.
  EXPECT_EQ(after, "14:03:29 [INFO ] taken again\n");
}

}  // namespace
