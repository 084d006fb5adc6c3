#include "log.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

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

struct Logger {
  void* udata;  // passed to the lock function
  log_LockFn lock;
  int filter;  // console mask
  Callback callbacks[kMaxCallbacks];
  const char* prompt;
};

// Zero at load; the start-up constructor fills in the console mask.
Logger L;

// Guards the slots, so that a sink taken away (its stream about to be closed)
// is no longer being written by another thread. The console is written
// outside it: a console that is not read holds no other thread's messages.
std::mutex sinks_mtx;

const char* const level_strings[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

}  // namespace

static const char* log_level_string(int level) {
  return level_strings[__builtin_ctz(static_cast<unsigned>(level & kLevelBits))];
}

static void stdout_callback(log_Event* ev) {
  FILE* out = static_cast<FILE*>(ev->udata);
  char buf[16];
  buf[strftime(buf, sizeof buf, "%H:%M:%S", ev->time)] = '\0';
  if (L.prompt) fprintf(out, "(%s): ", L.prompt);
  fprintf(out, "%s [%-5s] ", buf, log_level_string(ev->level));
  vfprintf(out, ev->fmt, ev->ap);
  fprintf(out, "\n");
  fflush(out);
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

  if (L.lock) L.lock(true, L.udata);

  if (L.filter & bit) {
    init_event(&ev, stdout, &local);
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

  if (L.lock) L.lock(false, L.udata);
}

void log_set_filter(int filter) { L.filter = filter; }

int log_get_filter(void) { return L.filter; }

void log_add_filter(int level) { L.filter |= level; }

void log_set_prompt(const char* p) { L.prompt = p; }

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
  L.lock = fn;
  L.udata = udata;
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

// Runs at load, before main and before any message.
__attribute__((constructor)) static void __set_stdout_filter__(void) {
  const char* ctrl = getenv("TLOG_CTRL");
  L.filter = ctrl ? filter_from_letters(ctrl) : 48;
  pthread_atfork(hold_sinks_for_fork, release_sinks_after_fork, release_sinks_after_fork);
}
