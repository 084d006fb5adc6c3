// The simulated compute and annotation API: does the work on the host and
// emits the records that the configuration asks for.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture.h"
#include "memtrace.h"
#include "qvpti_rt.h"
#include "records.h"

namespace {

using namespace qvpti;

// Each call draws a correlation id from this process-wide counter. The atomic fetch_add keeps ids
// unique across threads, and they start at 1.
std::atomic<uint64_t> g_next_co_id{1};
std::atomic<unsigned long long> g_next_range_id{1};
// Set by qvSetDevice for the calling thread only, so every thread starts on device 0. It is
// stamped into each device record through DeviceWork.
thread_local int t_device = 0;

uint64_t next_co_id() { return g_next_co_id.fetch_add(1); }

// Host API record for a call without device work.
void host_only(const char *api, uint64_t start) {
  // The correlation id is drawn only when the host record is actually emitted.
  if (capture_wants(kKindRuntimeApi, api))
    capture_emit(host_record(api, span_since(start), next_co_id(), false));
}

// Host record, then the device record produced by make_device.
template <typename MakeDevice>
void host_and_device(const char *api, int device_kind, uint64_t host_start, Span device_span,
                     int stream, MakeDevice make_device) {
  // The id is drawn before either filter is checked, so the host and device records of one call
  // share it even when only one of them is emitted.
  DeviceWork work{t_device, stream, next_co_id()};
  // host_start was taken before the argument checks and the device work, so the host span encloses
  // the device span.
  Span host_span = span_since(host_start);
  if (capture_wants(kKindRuntimeApi, api))
    capture_emit(host_record(api, host_span, work.co_id, true));
  if (capture_wants(device_kind, nullptr)) capture_emit(make_device(device_span, work));
}

// qvMemcpy rejects unknown kinds before this runs, so the default branch only ever meets
// qvMemcpyHostToHost.
CopyWork copy_of(int kind, size_t bytes) {
  switch (kind) {
    case qvMemcpyHostToDevice: return CopyWork{kind, 1, 3, bytes};
    case qvMemcpyDeviceToHost: return CopyWork{kind, 3, 1, bytes};
    case qvMemcpyDeviceToDevice: return CopyWork{kind, 3, 3, bytes};
    default: return CopyWork{qvMemcpyHostToHost, 1, 1, bytes};
  }
}

bool valid_copy_kind(int kind) {
  return kind == qvMemcpyHostToDevice || kind == qvMemcpyDeviceToHost ||
         kind == qvMemcpyDeviceToDevice || kind == qvMemcpyHostToHost;
}

void annotate(const char *api, uint64_t id, const char *name, const char *payload) {
  if (capture_wants(kKindAnnotation, nullptr)) capture_emit(annotation_record(api, id, name, payload));
}

std::string payload_of(long long value) {
  return "{\"type\":\"int64\",\"value\":" + std::to_string(value) + "}";
}

// A push and the pop that closes it carry the same id: the nesting depth on
// the calling thread (the tracer pairs a push/pop record with the open range
// of the same id, so each level needs its own).
thread_local uint64_t t_push_depth = 0;

// Returns the depth before the increment, and pop_level returns it after the decrement, so a push
// and its pop share an id. Example: push A gets 0, push B gets 1, then the pops get 1 and 0. A pop
// with nothing open yields 0 and leaves the depth at 0.
uint64_t push_level() { return t_push_depth++; }
uint64_t pop_level() { return t_push_depth > 0 ? --t_push_depth : 0; }

}  // namespace

extern "C" int qvSetDevice(int device) {
  if (device < 0 || device > 255) return -1;
  t_device = device;
  return 0;
}

extern "C" int qvMalloc(void **ptr, size_t bytes) {
  uint64_t start = now_ns();
  if (ptr == nullptr) return -1;
  *ptr = std::malloc(bytes != 0 ? bytes : 1);
  if (*ptr == nullptr) return -1;
  memtrace_note_alloc(*ptr, bytes);
  host_only("qvMalloc", start);
  return 0;
}

extern "C" int qvFree(void *ptr) {
  uint64_t start = now_ns();
  // A null pointer is passed to free, which does nothing, yet it still yields a host record and
  // returns 0.
  if (ptr != nullptr) memtrace_note_free(ptr);
  std::free(ptr);
  host_only("qvFree", start);
  return 0;
}

extern "C" int qvMemcpy(void *dst, const void *src, size_t bytes, int kind) {
  uint64_t start = now_ns();
  // A zero-byte copy accepts null pointers and still emits its records.
  if ((bytes != 0 && (dst == nullptr || src == nullptr)) || !valid_copy_kind(kind)) return -1;
  uint64_t device_start = now_ns();
  // memmove, not memcpy, so overlapping source and destination are copied correctly.
  if (bytes != 0) std::memmove(dst, src, bytes);
  Span device_span = span_since(device_start);
  // Copies take no stream argument and are always reported on stream 0.
  host_and_device("qvMemcpy", kKindMemory, start, device_span, 0, [&](Span s, DeviceWork w) {
    return copy_record(kClassDevice, "memcpy", s, w, copy_of(kind, bytes));
  });
  return 0;
}

extern "C" int qvMemset(void *dst, int value, size_t bytes, int stream) {
  uint64_t start = now_ns();
  if ((bytes != 0 && dst == nullptr) || stream < 0) return -1;
  uint64_t device_start = now_ns();
  if (bytes != 0) std::memset(dst, value, bytes);
  Span device_span = span_since(device_start);
  host_and_device("qvMemset", kKindMemory, start, device_span, stream, [&](Span s, DeviceWork w) {
    // Unlike a copy, a memset carries the stream it was given and the device-queue class.
    return copy_record(kClassDeviceQueue, "memset", s, w, CopyWork{11, 0, 3, bytes});
  });
  return 0;
}

extern "C" int qvLaunchKernel(const char *mangled_name, qvDim3 grid, qvDim3 block, int stream,
                              void (*body)(void *), void *arg) {
  uint64_t start = now_ns();
  if (mangled_name == nullptr || stream < 0) return -1;
  uint64_t device_start = now_ns();
  // The body runs to completion on the calling thread, so the device span is its run time. A null
  // body, as in the load generator, gives an almost empty span.
  if (body != nullptr) body(arg);
  Span device_span = span_since(device_start);
  host_and_device("qvLaunchKernel", kKindKernel, start, device_span, stream,
                  [&](Span s, DeviceWork w) {
                    return kernel_record(mangled_name, s, w, Dim{grid.x, grid.y, grid.z},
                                         Dim{block.x, block.y, block.z});
                  });
  return 0;
}

extern "C" int qvStreamSynchronize(int stream) {
  uint64_t start = now_ns();
  if (stream < 0) return -1;
  // All work already finished synchronously, so the sync's device span is measured from now and is
  // nearly empty.
  Span device_span = span_since(now_ns());
  host_and_device("qvStreamSynchronize", kKindSync, start, device_span, stream,
                  [](Span s, DeviceWork w) { return sync_record(s, w); });
  return 0;
}

extern "C" void qvtxRangePushA(const char *name) {
  annotate("qvtxRangePushA", push_level(), name != nullptr ? name : "", nullptr);
}

extern "C" void qvtxRangePushPayloadA(const char *name, long long payload) {
  annotate("qvtxRangePushA", push_level(), name != nullptr ? name : "", payload_of(payload).c_str());
}

extern "C" void qvtxRangePop(void) { annotate("qvtxRangePop", pop_level(), nullptr, nullptr); }

extern "C" unsigned long long qvtxRangeStartA(const char *name) {
  unsigned long long id = g_next_range_id.fetch_add(1);
  annotate("qvtxRangeStartA", id, name != nullptr ? name : "", nullptr);
  return id;
}

extern "C" void qvtxRangeEnd(unsigned long long id) { annotate("qvtxRangeEnd", id, nullptr, nullptr); }

extern "C" void qvtxMarkA(const char *name) {
  // A mark takes the OS thread id in place of a range id, so no push, pop or end ever pairs with
  // it.
  annotate("qvtxMarkA", static_cast<uint64_t>(os_tid()), name != nullptr ? name : "", nullptr);
}

extern "C" void qvtxMarkPayloadA(const char *name, long long payload) {
  annotate("qvtxMarkA", static_cast<uint64_t>(os_tid()), name != nullptr ? name : "", payload_of(payload).c_str());
}

extern "C" int qvptiReplayBatch(const char *text) {
  // The text is queued as it stands, with no capture_wants check, so configured filters do not
  // apply.
  return text != nullptr && capture_emit_batch(text) ? 1 : 0;
}
