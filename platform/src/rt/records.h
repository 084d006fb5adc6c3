// Activity record texts, one JSON object each.
#ifndef QVPTI_RT_RECORDS_H
#define QVPTI_RT_RECORDS_H

#include <cstdint>
#include <string>

namespace qvpti {

// Process classes of the records.
enum RecordClass { kClassHost = 1, kClassDevice = 2, kClassDeviceQueue = 3, kClassAnnotation = 5 };

uint64_t now_ns();
int os_tid();
std::string json_string(const char *text);

struct Span {
  uint64_t ts;
  uint64_t dur;
};
Span span_since(uint64_t start_ns);

struct DeviceWork {
  int device;
  int stream;
  uint64_t co_id;
};

struct Dim {
  unsigned x, y, z;
};

struct CopyWork {
  int copy_kind;  // 1 HTOD, 2 DTOH, 8 DTOD, 9 HTOH, 11 memset
  int src_kind;   // memory kinds: 0 unknown, 1 pageable, 3 device
  int dst_kind;
  uint64_t bytes;
};

std::string host_record(const char *api, Span span, uint64_t co_id, bool launches_work);
std::string kernel_record(const char *mangled_name, Span span, DeviceWork work, Dim grid, Dim block);
std::string copy_record(int record_class, const char *name, Span span, DeviceWork work, CopyWork copy);
std::string sync_record(Span span, DeviceWork work);

// api: the qvtx function name; id: the lane (thread) or the range id;
// name: display name or null; payload: JSON text or null.
std::string annotation_record(const char *api, uint64_t id, const char *name, const char *payload);

}  // namespace qvpti

#endif
