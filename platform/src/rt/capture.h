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
enum class NextResult { kBatch, kIdle, kEnd };
// Starts a session; `session` receives its number (from 1).
bool capture_configure(const Filters &filters, unsigned long long *session);
bool capture_stream_begin();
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

}  // namespace qvpti

#endif
