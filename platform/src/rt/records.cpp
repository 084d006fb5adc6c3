// Record shapes read by the tracer: "pid" is the process class, "args" carry
// the lanes ("thread_id", "device_id", "stream_id"), the correlation "co_id"
// and a true-valued member that links host and device work.
#include "records.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace qvpti {
namespace {

std::string u64(uint64_t v) { return std::to_string(v); }

// Opens the object and leaves "args" open; each caller appends its own args and closes both with
// "}}". Device callers pass the stream as tid, so each stream gets its own lane.
std::string head(int record_class, int tid, const char *name, const char *cat, Span span) {
  return "{\"pid\":" + std::to_string(record_class) + ",\"tid\":" + std::to_string(tid) +
         ",\"name\":" + json_string(name) + ",\"cat\":" + json_string(cat) +
         ",\"ph\":\"X\",\"ts\":" + u64(span.ts) + ",\"dur\":" + u64(span.dur) + ",\"args\":{";
}

// "device_id" comes before "stream_id": the tracer picks the lane from them in order.
std::string device_args(DeviceWork work) {
  // Every device record carries flow_end, which pairs it with the host record that has the same
  // co_id and flow_start.
  return "\"device_id\":" + std::to_string(work.device) +
         ",\"stream_id\":" + std::to_string(work.stream) + ",\"co_id\":" + u64(work.co_id) +
         ",\"flow_end\":true";
}

// dim("grid", {2,1,1}) gives "grid":{"x":2,"y":1,"z":1}.
std::string dim(const char *key, Dim d) {
  return std::string("\"") + key + "\":{\"x\":" + std::to_string(d.x) +
         ",\"y\":" + std::to_string(d.y) + ",\"z\":" + std::to_string(d.z) + "}";
}

}  // namespace

// These are wall-clock nanoseconds, so the timestamps line up across processes but can jump when
// the system clock is set.
uint64_t now_ns() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

// The kernel thread id, which is the same value that host records put in "tid" and "thread_id".
int os_tid() { return static_cast<int>(syscall(SYS_gettid)); }

// A zero duration marks a record as invalid for the tracer: real work always
// takes at least one nanosecond.
Span span_since(uint64_t start_ns) {
  // When end is not after start, as when the clock steps back or no nanosecond passes, dur is
  // forced to 1: a start of 100 and an end of 100 give dur 1.
  uint64_t end = now_ns();
  return Span{start_ns, end > start_ns ? end - start_ns : 1};
}

std::string json_string(const char *text) {
  std::string out = "\"";
  for (const char *p = text != nullptr ? text : ""; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// flow_start is added only when the call launches device work, so that only those host records
// open a link.
std::string host_record(const char *api, Span span, uint64_t co_id, bool launches_work) {
  int tid = os_tid();
  return head(kClassHost, tid, api, "qvRuntime", span) + "\"thread_id\":" + std::to_string(tid) +
         ",\"co_id\":" + u64(co_id) + (launches_work ? ",\"flow_start\":true" : "") + "}}";
}

// The record name is always "kernel"; the real, still mangled name goes in args as kernel_name.
std::string kernel_record(const char *mangled_name, Span span, DeviceWork work, Dim grid, Dim block) {
  return head(kClassDevice, work.stream, "kernel", "kernel", span) +
         "\"kernel_name\":" + json_string(mangled_name) + "," + device_args(work) +
         ",\"kind\":4," + dim("grid", grid) + "," + dim("block", block) + "}}";
}

// The caller picks the class, and name serves as both name and cat.
std::string copy_record(int record_class, const char *name, Span span, DeviceWork work, CopyWork copy) {
  return head(record_class, work.stream, name, name, span) + device_args(work) +
         ",\"kind\":1,\"copy_kind\":" + std::to_string(copy.copy_kind) +
         ",\"src_kind\":" + std::to_string(copy.src_kind) +
         ",\"dst_kind\":" + std::to_string(copy.dst_kind) + ",\"bytes\":" + u64(copy.bytes) + "}}";
}

std::string sync_record(Span span, DeviceWork work) {
  return head(kClassDeviceQueue, work.stream, "stream synchronize", "sync", span) +
         device_args(work) + ",\"kind\":51}}";
}

// The literal pid 5 equals kClassAnnotation. This is an instant event stamped at call time, with
// dur 0.
std::string annotation_record(const char *api, uint64_t id, const char *name, const char *payload) {
  std::string record = "{\"pid\":5,\"tid\":" + std::to_string(os_tid()) + ",\"name\":" +
                       json_string(api) + ",\"cat\":\"qvtx\",\"ph\":\"i\",\"ts\":" + u64(now_ns()) +
                       ",\"dur\":0,\"args\":{\"id\":" + u64(id);
  if (name != nullptr) record += ",\"name\":" + json_string(name);
  record += "}";
  // The payload is inserted raw as a sibling of args, not escaped, so the caller must pass valid
  // JSON text.
  if (payload != nullptr) record += std::string(",\"payload\":") + payload;
  return record + "}";
}

}  // namespace qvpti
