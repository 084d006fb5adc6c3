#include "log.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

constexpr int kMaxCallbacks = 32;
// Bits 64 and 128 may sit in a mask (TLOG_CTRL "A") but name no level.
constexpr int kLevelBits = 63;

struct Callback {
  log_LogFn fn;  // null: the slot is free
  void* udata;
  int filter;
};

// Threads log while another changes the console mask or the prompt: those
// are atomic values (lock-free, no lock of the logger's own).
struct Logger {
  std::atomic<void*> udata;  // passed to the lock function
  std::atomic<log_LockFn> lock;
  std::atomic<int> filter;  // console mask
  Callback callbacks[kMaxCallbacks];
  std::atomic<const char*> prompt;
};

// Zero at load; the start-up constructor fills in the console mask.
Logger L;

// A thread's own console masks, in place of the process-wide one while set.
// Kept by the thread that forks: the child's only thread is that one.
struct ThreadFilter {
  bool set;
  int filter;    // while the process-wide mask is not 0
  int silenced;  // while it is
};
thread_local ThreadFilter t_filter = {false, 0, 0};

int console_filter() {
  const int process = L.filter.load();
  if (!t_filter.set) return process;
  return process != 0 ? t_filter.filter : t_filter.silenced;
}

// Guards the slots, so that a sink taken away (its stream about to be closed)
// is no longer being written by another thread. The console is written
// outside it: a console that is not read holds no other thread's messages.
std::mutex sinks_mtx;

const char* const level_strings[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

// The console is standard output (file descriptor 1), written through a
// stream of the logger's own that waits for the console to take each piece
// and can be told to stop waiting: a console nobody reads then holds no
// thread, the one whose message it was included.
std::atomic<bool> console_waits{true};
// Written once when the waiting stops; wakes every thread waiting for the console.
int wake_pipe[2] = {-1, -1};
FILE* console = nullptr;
char console_buffer[PIPE_BUF];

// True once file descriptor 1 takes a write of up to PIPE_BUF bytes without
// blocking (for a pipe), or at once when the waiting has stopped.
bool console_ready() {
  for (;;) {
    const bool waits = console_waits.load();
    pollfd fds[2] = {{STDOUT_FILENO, POLLOUT, 0}, {wake_pipe[0], POLLIN, 0}};
    const int got = poll(fds, waits && wake_pipe[0] >= 0 ? 2 : 1, waits ? -1 : 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (fds[0].revents != 0) return true;  // an error shows in the write
    if (!waits || got == 0) return false;
    // Woken: the waiting has stopped; one more look without waiting.
  }
}

ssize_t console_write(void*, const char* buf, size_t size) {
  size_t done = 0;
  while (done < size) {
    if (!console_ready()) break;
    const size_t piece = size - done < PIPE_BUF ? size - done : PIPE_BUF;
    const ssize_t n = write(STDOUT_FILENO, buf + done, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done == 0 && size > 0) return -1;
  return static_cast<ssize_t>(done);
}

void open_wake_pipe() {
  if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe[0] = wake_pipe[1] = -1;
}

void open_console() {
  open_wake_pipe();
  cookie_io_functions_t io = {nullptr, console_write, nullptr, nullptr};
  console = fopencookie(nullptr, "w", io);
  if (console) setvbuf(console, console_buffer, _IOFBF, sizeof console_buffer);
}

}  // namespace

static const char* log_level_string(int level) {
  return level_strings[__builtin_ctz(static_cast<unsigned>(level & kLevelBits))];
}

static void stdout_callback(log_Event* ev) {
  FILE* out = static_cast<FILE*>(ev->udata);
  char buf[16];
  buf[strftime(buf, sizeof buf, "%H:%M:%S", ev->time)] = '\0';
  flockfile(out);
  const char* prompt = L.prompt.load();
  if (prompt) fprintf(out, "(%s): ", prompt);
  fprintf(out, "%s [%-5s] ", buf, log_level_string(ev->level));
  vfprintf(out, ev->fmt, ev->ap);
  fprintf(out, "\n");
  if (fflush(out) != 0) {
    // What the console did not take is given up, not left for the next message.
    __fpurge(out);
    clearerr(out);
  }
  funlockfile(out);
}

static void file_callback(log_Event* ev) {
  FILE* out = static_cast<FILE*>(ev->udata);
  char buf[64];
  buf[strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", ev->time)] = '\0';
  fprintf(out, "[%s %-5s]", buf, log_level_string(ev->level));
  vfprintf(out, ev->fmt, ev->ap);
  fprintf(out, "\n");
  fflush(out);
}

// The clock is read by the first receiver only, so every receiver of one
// message prints the same second. localtime_r converts into the caller's
// storage: several threads log without a lock.
static void init_event(log_Event* ev, void* udata, struct tm* storage) {
  if (!ev->time) {
    time_t now = time(nullptr);
    memset(storage, 0, sizeof *storage);
    localtime_r(&now, storage);
    ev->time = storage;
  }
  ev->udata = udata;
}

extern "C" {

void log_log(log_level_t level, const char* fmt, ...) {
  log_Event ev;
  memset(&ev, 0, sizeof ev);
  ev.fmt = fmt;
  ev.level = level;
  const int bit = level & kLevelBits;
  struct tm local;

  const log_LockFn lock = L.lock.load();
  void* const lock_udata = L.udata.load();
  if (lock) lock(true, lock_udata);

  if (console_filter() & bit) {
    // Standard output of that moment: the stream of the logger's own writes
    // to its file descriptor 1.
    init_event(&ev, console ? console : stdout, &local);
    va_start(ev.ap, fmt);
    stdout_callback(&ev);
    va_end(ev.ap);
  }

  {
    std::lock_guard<std::mutex> sinks(sinks_mtx);
    for (int i = 0; i < kMaxCallbacks && L.callbacks[i].fn; i++) {
      Callback* cb = &L.callbacks[i];
      if (cb->filter & bit) {
        init_event(&ev, cb->udata, &local);
        va_start(ev.ap, fmt);
        cb->fn(&ev);
        va_end(ev.ap);
      }
    }
  }

  if (lock) lock(false, lock_udata);
}

void log_set_filter(int filter) { L.filter.store(filter); }

int log_get_filter(void) { return L.filter.load(); }

void log_add_filter(int level) { L.filter.fetch_or(level); }

void log_set_thread_filter(int filter, int silenced) { t_filter = {true, filter, silenced}; }

void log_clear_thread_filter(void) { t_filter = {false, 0, 0}; }

void log_set_prompt(const char* p) { L.prompt.store(p); }

void log_console_stop_waiting(void) {
  if (!console_waits.exchange(false)) return;
  if (wake_pipe[1] >= 0) {
    const char wake = 1;
    ssize_t written = write(wake_pipe[1], &wake, 1);
    (void)written;
  }
}

int log_add_callback(log_LogFn fn, void* udata, int filter) {
  std::lock_guard<std::mutex> sinks(sinks_mtx);
  for (int i = 0; i < kMaxCallbacks; i++) {
    if (!L.callbacks[i].fn) {
      // A null function would end the walk of the slots; it takes none.
      if (fn) L.callbacks[i] = {fn, udata, filter};
      return 0;
    }
  }
  return -1;
}

int log_add_fp(FILE* fp, int filter) { return log_add_callback(file_callback, fp, filter); }

int log_remove_fp(FILE* fp) {
  std::lock_guard<std::mutex> sinks(sinks_mtx);
  int kept = 0;
  int removed = 0;
  // The slots left close up, in their order: the used ones stay an unbroken run.
  for (int i = 0; i < kMaxCallbacks && L.callbacks[i].fn; i++) {
    if (L.callbacks[i].fn == file_callback && L.callbacks[i].udata == fp)
      removed++;
    else
      L.callbacks[kept++] = L.callbacks[i];
  }
  for (int i = kept; i < kept + removed; i++) L.callbacks[i] = Callback{};
  return removed;
}

void log_set_lock(log_LockFn fn, void* udata) {
  L.udata.store(udata);
  L.lock.store(fn);
}

}  // extern "C"

// Letters of TLOG_CTRL, read from the last to the first; N or S silences the
// console whatever else the value holds.
static int filter_from_letters(const char* s) {
  int mask = 0;
  for (size_t i = strlen(s); i-- > 0;) {
    switch (s[i]) {
      case 'T': mask |= 1; break;
      case 'D': mask |= 2; break;
      case 'I': mask |= 4; break;
      case 'W': mask |= 8; break;
      case 'E': mask |= 16; break;
      case 'F': mask |= 32; break;
      case 'A': mask |= 255; break;
      case 'N':
      case 'S': return 0;
      default: break;
    }
  }
  return mask;
}

// A fork taken while another thread writes to a sink must not leave the child
// with the slots locked for good: the fork waits for that write.
static void hold_sinks_for_fork(void) { sinks_mtx.lock(); }
static void release_sinks_after_fork(void) { sinks_mtx.unlock(); }
// The child's console stops waiting on its own: a wake-up shared with the
// parent would wake the other's waits.
static void release_sinks_in_child(void) {
  if (wake_pipe[0] >= 0) {
    close(wake_pipe[0]);
    close(wake_pipe[1]);
  }
  open_wake_pipe();
  sinks_mtx.unlock();
}

// Runs at load, before main and before any message.
__attribute__((constructor)) static void __set_stdout_filter__(void) {
  const char* ctrl = getenv("TLOG_CTRL");
  L.filter = ctrl ? filter_from_letters(ctrl) : 48;
  open_console();
  pthread_atfork(hold_sinks_for_fork, release_sinks_after_fork, release_sinks_in_child);
}
