// Capture state of the profiling runtime: the filters of the current
// configuration, the batch being filled, and the bounded queue of finished
// batches that the stream call drains.
#ifndef QVPTI_RT_CAPTURE_H
#define QVPTI_RT_CAPTURE_H

#include <set>
#include <string>

namespace qvpti {

// What the pti config text enables (see pti_config.cpp for the codes).
struct Filters {
  std::set<int> kinds;                    // enabled activity kinds
  std::set<std::string> disabled_apis;    // runtime-API callbacks switched off
};

// Activity kinds of the records this runtime emits.
enum ActivityKind {
  kKindMemory = 1,       // memory copies and sets (device side)
  kKindKernel = 4,       // kernels (device side)
  kKindRuntimeApi = 5,   // host API calls
  kKindAnnotation = 10,  // qvtx ranges and marks
  kKindSync = 51,        // stream synchronisation (device side)
};

// Emitting side (program threads).
bool capture_wants(int kind, const char *api);
void capture_emit(std::string record);
bool capture_emit_batch(std::string batch);

// RPC side.
enum class NextResult { kBatch, kIdle, kEnd, kEndAtExec };
// Starts a session; `session` receives its number (from 1). False, with the
// reason in `refusal`, when the capture is another tracer's or the program is
// ending. `tracer` names the asking tracer ("" when it does not say): its own
// capture, configured and not yet streamed, is replaced.
bool capture_configure(const Filters &filters, const std::string &tracer, unsigned long long *session,
                       std::string *refusal);
// Opens the stream of `session` (0: the configured one); "" when opened, else
// why not.
std::string capture_stream_begin(unsigned long long session);
NextResult capture_next_batch(std::string *out);
void capture_stream_end(bool broken);
bool capture_toggle();
std::string capture_request_exit();
// How session `session` stands: a client whose stream broke asks whether the
// runtime gave the capture up. Only the latest sessions are remembered.
enum class SessionState { kUnknown, kOpen, kEnded, kDropped };
SessionState capture_session_state(unsigned long long session);

// Process life.
bool capture_wait_configured(int timeout_ms);
void capture_finish_at_exit(int timeout_ms);
// Before an exec: no record is collected any more and the stream ends, at
// exec, once every batch has been delivered. Bounded as the wait at exit.
void capture_finish_at_exec(int timeout_ms);
// The exec failed: the process goes on, and a new session may be configured.
void capture_exec_failed();

}  // namespace qvpti

#endif
