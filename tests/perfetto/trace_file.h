// Helpers of the Perfetto writer tests: a trace written to a private file,
// its framed packets, and its decoding through the generated classes.
#ifndef QV_TESTS_PERFETTO_TRACE_FILE_H
#define QV_TESTS_PERFETTO_TRACE_FILE_H

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "json_api.h"
#include "perfetto_trace.pb.h"

namespace pb = perfetto::protos;

// A slice of phase 'X' at time 1000 of thread (pid, tid) named `name`.
slice_data_t named_slice(uint32_t tid, const char *name, uint32_t pid = 100);

// "0A 7F" -> the two bytes 0x0A 0x7F.
std::string unhex(const std::string &text);
// The inverse, for readable failure messages.
std::string hex(const std::string &bytes);

// Runs `scenario` between init_output_c and the shut-down on a fresh file, in
// this process, and returns what the file holds. Once per process: the
// shut-down is final.
std::string write_trace(const std::function<void()> &scenario);

// The same in a forked child with a bounded wait. The shut-down also shuts the
// protobuf library down, so a test that decodes the result, or that runs
// several scenarios, runs each of them this way.
std::string write_trace_in_child(const std::function<void()> &scenario);

// The two ends of a writer's stream, for a test that runs another build of
// the writer.
struct WriterStream {
    void (*open)(int fd);
    void (*shut_down)();
};
std::string write_trace_in_child(const std::function<void()> &scenario, WriterStream stream);

// The file cut into its framed packets (tag, size varint and body each);
// adds a test failure when the framing is broken.
std::vector<std::string> framed_packets(const std::string &file);

// While one lives, protobuf's own log drops its complaints about strings
// that are no UTF-8 (one line per string field it serializes or parses), for
// a test that feeds such bytes on purpose; every other message still shows.
// One at a time, on the test's own thread: the handler is process-wide.
class QuietInvalidUtf8 {
public:
    QuietInvalidUtf8();
    ~QuietInvalidUtf8();
    QuietInvalidUtf8(const QuietInvalidUtf8 &) = delete;
    QuietInvalidUtf8 &operator=(const QuietInvalidUtf8 &) = delete;

private:
    google::protobuf::LogHandler *shown_by_;
};

// Decodes the file as one Trace; adds a test failure when it does not decode
// or when serializing the decoded Trace does not give the same bytes back.
pb::Trace decode(const std::string &file);

// A packet that describes a process track: its sequence, uuid, pid and name
// (empty for the process packet itself, which carries no name).
struct ProcessPacket {
    uint32_t sequence;
    uint64_t uuid;
    int32_t pid;
    std::string name;
};
bool operator==(const ProcessPacket &a, const ProcessPacket &b);
std::ostream &operator<<(std::ostream &out, const ProcessPacket &p);
std::vector<ProcessPacket> process_packets(const pb::Trace &trace);

#endif
