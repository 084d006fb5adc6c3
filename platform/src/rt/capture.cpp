// Batching and back-pressure between the traced program and the tracer.
//
// Records are appended to the current batch; a batch is closed by count or by
// age and queued. The queue is bounded: when it is full the emitting thread
// waits (the program slows down) instead of records being dropped. While no
// stream is attached that wait is bounded, so that a tracer that configured
// the capture and then vanished cannot stop the program for good.
#include "capture.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>

namespace qvpti {
namespace {

using Steady = std::chrono::steady_clock;

constexpr size_t kBatchRecords = 256;
constexpr auto kBatchAge = std::chrono::milliseconds(20);
constexpr size_t kMaxQueued = 64;
constexpr auto kAttachWait = std::chrono::seconds(10);
constexpr auto kIdleWait = std::chrono::milliseconds(20);
constexpr size_t kRememberedEnds = 64;
// A tracer opens its stream right after its configuration; until it has, or
// this long has passed, the capture is its own and another tracer's
// configuration is refused. After it, a tracer that configured and vanished
// gives way.
constexpr auto kStreamOpenWait = std::chrono::seconds(10);

struct State {
  std::mutex mtx;
  std::condition_variable changed;
  Filters filters;
  bool configured = false;   // a tracer has configured a capture session
  bool capturing = false;    // records are being collected
  bool streaming = false;    // a stream call is attached
  bool exit_requested = false;
  bool process_ending = false;
  bool exec_pending = false;  // the program is about to be replaced
  Steady::time_point configured_at;
  std::string configured_by;   // the tracer that configured it; "" unknown
  std::string current;       // "[" + records joined by ","; empty when none
  size_t current_count = 0;
  Steady::time_point current_started;
  std::deque<std::string> queue;
  unsigned long long taken = 0;  // batches handed to the stream so far
  unsigned long long session = 0;  // number of the current or last session
  // How the latest sessions ended, oldest first.
  std::deque<std::pair<unsigned long long, SessionState>> ends;
};

// Never destroyed: the exit handler runs after static destructors may have.
State &state() {
  static State *s = new State;
  return *s;
}

void close_current(State &s) {
  if (s.current_count == 0) return;
  s.current += "]";
  s.queue.push_back(std::move(s.current));
  s.current.clear();
  s.current_count = 0;
  s.changed.notify_all();
}

void note_end(State &s, SessionState how) {
  if (!s.configured) return;
  if (s.ends.size() == kRememberedEnds) s.ends.pop_front();
  s.ends.emplace_back(s.session, how);
}

void drop_session(State &s, SessionState how) {
  note_end(s, how);
  s.configured = false;
  s.capturing = false;
  s.exit_requested = false;
  s.queue.clear();
  s.current.clear();
  s.current_count = 0;
  s.changed.notify_all();
}

void wait_for_room(State &s, std::unique_lock<std::mutex> &lock) {
  auto give_up = Steady::now() + kAttachWait;
  while (s.capturing && s.queue.size() >= kMaxQueued) {
    if (s.streaming) {
      s.changed.wait(lock);
      continue;
    }
    if (s.changed.wait_until(lock, give_up) == std::cv_status::timeout &&
        !s.streaming && s.queue.size() >= kMaxQueued) {
      std::fprintf(stderr, "qvpti: no tracer is reading the capture, capture dropped\n");
      drop_session(s, SessionState::kDropped);
    }
  }
}

bool current_is_due(const State &s) {
  if (s.current_count == 0) return false;
  return !s.capturing || s.exit_requested || s.process_ending || s.exec_pending ||
         Steady::now() - s.current_started >= kBatchAge;
}

// Waits until the stream of the configured session has ended, bounded by the
// tracer's progress: one that keeps taking batches gets all of them, one that
// takes none for timeout_ms is given up. False when given up.
bool wait_for_stream_end(State &s, std::unique_lock<std::mutex> &lock, int timeout_ms) {
  if (!s.configured) return true;
  s.capturing = false;
  close_current(s);
  for (;;) {
    unsigned long long taken_before = s.taken;
    if (s.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&s] { return !s.configured; }))
      return true;
    if (s.taken == taken_before) return false;
  }
}

}  // namespace

bool capture_wants(int kind, const char *api) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mtx);
  if (!s.capturing || s.filters.kinds.count(kind) == 0) return false;
  return api == nullptr || s.filters.disabled_apis.count(api) == 0;
}

void capture_emit(std::string record) {
  State &s = state();
  std::unique_lock<std::mutex> lock(s.mtx);
  if (!s.capturing) return;
  if (s.current_count == 0) {
    s.current = "[";
    s.current_started = Steady::now();
  } else {
    s.current += ",";
  }
  s.current += record;
  if (++s.current_count >= kBatchRecords) close_current(s);
  wait_for_room(s, lock);
}

bool capture_emit_batch(std::string batch) {
  State &s = state();
  std::unique_lock<std::mutex> lock(s.mtx);
  if (!s.capturing) return false;
  close_current(s);
  s.queue.push_back(std::move(batch));
  s.changed.notify_all();
  wait_for_room(s, lock);
  return s.capturing;
}

bool capture_configure(const Filters &filters, const std::string &tracer, unsigned long long *session,
                       std::string *refusal) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mtx);
  if (s.process_ending || s.exec_pending) {
    *refusal = "the program is ending";
    return false;
  }
  const bool own = !tracer.empty() && tracer == s.configured_by;
  if (s.streaming || (s.configured && !own && Steady::now() - s.configured_at < kStreamOpenWait)) {
    *refusal = "capture held by another tracer";
    return false;
  }
  // A session configured and never streamed in time is replaced by the new one.
  note_end(s, SessionState::kDropped);
  s.configured_at = Steady::now();
  s.configured_by = tracer;
  *session = ++s.session;
  s.filters = filters;
  s.configured = true;
  s.capturing = true;
  s.exit_requested = false;
  s.changed.notify_all();
  return true;
}

std::string capture_stream_begin(unsigned long long session) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mtx);
  if (s.streaming) return "another tracer is streaming this capture";
  if (s.configured && session != 0 && session != s.session)
    return "another tracer configured this capture after session " + std::to_string(session);
  if (!s.configured) return "no capture configured";
  s.streaming = true;
  s.changed.notify_all();
  return "";
}

NextResult capture_next_batch(std::string *out) {
  State &s = state();
  std::unique_lock<std::mutex> lock(s.mtx);
  auto deadline = Steady::now() + kIdleWait;
  for (;;) {
    if (current_is_due(s)) close_current(s);
    if (!s.queue.empty()) {
      *out = std::move(s.queue.front());
      s.queue.pop_front();
      ++s.taken;
      s.changed.notify_all();
      return NextResult::kBatch;
    }
    if (s.current_count == 0 && s.exec_pending) return NextResult::kEndAtExec;
    if (s.current_count == 0 && (s.exit_requested || s.process_ending))
      return NextResult::kEnd;
    if (s.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (current_is_due(s) || !s.queue.empty()) continue;
      return NextResult::kIdle;
    }
  }
}

void capture_stream_end(bool broken) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mtx);
  s.streaming = false;
  if (broken)
    std::fprintf(stderr, "qvpti: the tracer went away, capture dropped\n");
  drop_session(s, broken ? SessionState::kDropped : SessionState::kEnded);
}

bool capture_toggle() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mtx);
  bool had_session = s.configured;
  s.capturing = false;
  close_current(s);
  return had_session;
}

std::string capture_request_exit() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mtx);
  if (!s.streaming) {
    drop_session(s, SessionState::kEnded);
    return "exit: no stream open";
  }
  s.capturing = false;
  s.exit_requested = true;
  close_current(s);
  return "exit: stream ends after " + std::to_string(s.queue.size()) + " pending batches";
}

SessionState capture_session_state(unsigned long long session) {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mtx);
  if (s.configured && session == s.session) return SessionState::kOpen;
  for (const auto &end : s.ends)
    if (end.first == session) return end.second;
  return SessionState::kUnknown;
}

bool capture_wait_configured(int timeout_ms) {
  State &s = state();
  std::unique_lock<std::mutex> lock(s.mtx);
  return s.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [&s] { return s.configured; });
}

void capture_finish_at_exit(int timeout_ms) {
  State &s = state();
  std::unique_lock<std::mutex> lock(s.mtx);
  s.process_ending = true;
  if (!wait_for_stream_end(s, lock, timeout_ms))
    std::fprintf(stderr, "qvpti: the tracer did not take the last records in time\n");
}

void capture_finish_at_exec(int timeout_ms) {
  State &s = state();
  std::unique_lock<std::mutex> lock(s.mtx);
  s.exec_pending = true;
  s.changed.notify_all();
  // A stream given up here is cancelled when the server stops: it never ends
  // as an exec's.
  if (!wait_for_stream_end(s, lock, timeout_ms))
    std::fprintf(stderr, "qvpti: the tracer did not take the last records before exec\n");
}

void capture_exec_failed() {
  State &s = state();
  std::lock_guard<std::mutex> lock(s.mtx);
  s.exec_pending = false;
  // What was left of the old session went with the server.
  drop_session(s, SessionState::kDropped);
}

}  // namespace qvpti
