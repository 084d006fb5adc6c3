/*
 * Writes a trace into a file in a temporary directory, either in this process or in a forked child
 * that gets one minute, and returns the file's bytes. Those bytes can then be cut into framed
 * packets, parsed as a Trace with a check that re-serializing gives the same bytes, or searched
 * for process-track packets. The hex and unhex pair turns bytes into space-separated two-digit
 * text, so tests can write expected bytes by hand and read mismatches. QuietInvalidUtf8 installs a
 * process-wide protobuf log filter that forwards to the handler it replaced, and puts that handler
 * back when destroyed.
 */
#include "trace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include "child_process.h"
#include "files.h"
#include "proto_api.h"
#include "temp_dir.h"

using qv_test::read_file;
using qv_test::TempDir;

// Each whitespace-separated token is parsed in base 16 and kept as one char. std::stoul throws on
// a token that is not hex, and the cast keeps only the low byte of a larger value. Empty or
// all-space text gives an empty string.
std::string unhex(const std::string &text)
{
    std::string bytes;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte)
        bytes.push_back(static_cast<char>(std::stoul(byte, nullptr, 16)));
    return bytes;
}

std::string hex(const std::string &bytes)
{
    std::string text;
    char cell[4];
    for (unsigned char byte : bytes) {
        // Four chars hold two uppercase digits, the space and the terminator, so the output
        // matches the uppercase text the tests write.
        snprintf(cell, sizeof cell, "%02X ", byte);
        text += cell;
    }
    // Drops the trailing space, so one byte 0x08 gives "08" rather than "08 ".
    if (!text.empty())
        text.pop_back();
    return text;
}

static int open_output(const std::string &path)
{
    // O_TRUNC empties a file that already exists at the path, so the result holds only this run's
    // bytes.
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664);
}

std::string write_trace(const std::function<void()> &scenario)
{
    TempDir dir;
    const std::string path = dir / "trace.pftrace";
    const int fd = open_output(path);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path;
        // An empty string stands for a failed run; the added failure marks the test.
        return "";
    }
    init_output_c(fd);
    scenario();
    // The shut-down runs while fd is still open, and the file is read only after close.
    shut_down_proto_before_close();
    close(fd);
    return read_file(path);
}

std::string write_trace_in_child(const std::function<void()> &scenario)
{
    // The default stream is this build's writer, opened and shut down by the same two calls
    // write_trace makes.
    return write_trace_in_child(scenario, WriterStream{init_output_c, shut_down_proto_before_close});
}

std::string write_trace_in_child(const std::function<void()> &scenario, WriterStream stream)
{
    TempDir dir;
    const std::string path = dir / "trace.pftrace";
    // A hung writer fails the test instead of hanging it.
    const int state = qv_test::run_in_child(
        [&] {
            const int fd = open_output(path);
            if (fd < 0)
                return 3;
            stream.open(fd);
            scenario();
            stream.shut_down();
            close(fd);
            return 0;
        },
        std::chrono::minutes(1));
    if (state != 0) {
        ADD_FAILURE() << "writer child ended abnormally or did not end, state " << state;
        return "";
    }
    return read_file(path);
}

namespace {

// A plain function pointer cannot carry state, so the handler that was replaced is kept here for
// drop_invalid_utf8 to forward to.
google::protobuf::LogHandler *g_shown_by = nullptr;

void drop_invalid_utf8(google::protobuf::LogLevel level, const char *filename, int line,
                       const std::string &message)
{
    if (message.find("invalid UTF-8") != std::string::npos)
        return;
    // When the replaced handler was null, the messages that are not dropped are discarded as well.
    if (g_shown_by != nullptr)
        g_shown_by(level, filename, line, message);
}

}  // namespace

// SetLogHandler returns the handler it replaces, which the destructor puts back.
QuietInvalidUtf8::QuietInvalidUtf8() : shown_by_(google::protobuf::SetLogHandler(drop_invalid_utf8))
{
    g_shown_by = shown_by_;
}

QuietInvalidUtf8::~QuietInvalidUtf8()
{
    google::protobuf::SetLogHandler(shown_by_);
    g_shown_by = nullptr;
}

// Little-endian base 128, at most five bytes. For example, bytes 80 01 give 0 | (1 << 7) = 128.
// Returns false when the input ends first or the fifth byte still has its continuation bit set.
static bool read_varint32(const std::string &file, size_t &at, uint32_t &value)
{
    value = 0;
    for (int shift = 0; shift < 35 && at < file.size(); shift += 7) {
        const unsigned char byte = static_cast<unsigned char>(file[at++]);
        value |= static_cast<uint32_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0)
            return true;
    }
    return false;
}

std::vector<std::string> framed_packets(const std::string &file)
{
    std::vector<std::string> packets;
    size_t at = 0;
    while (at < file.size()) {
        const size_t start = at;
        uint32_t size = 0;
        // Every frame must start with the tag of field 1, length-delimited. The size test is
        // written as a subtraction so that at + size cannot overflow.
        if (file[at++] != '\x0A' || !read_varint32(file, at, size) || file.size() - at < size) {
            ADD_FAILURE() << "broken framing at byte " << start;
            break;
        }
        at += size;
        // The frame keeps its tag and size bytes, so it can be compared with a whole expected
        // frame.
        packets.push_back(file.substr(start, at - start));
    }
    return packets;
}

pb::Trace decode(const std::string &file)
{
    pb::Trace trace;
    EXPECT_TRUE(trace.ParseFromString(file)) << "the file does not decode as a Trace";
    // Protobuf serializes in field-number order, so this also fails when the writer wrote fields
    // in another order.
    EXPECT_EQ(hex(trace.SerializeAsString()), hex(file)) << "decoding lost or reordered bytes";
    return trace;
}

bool operator==(const ProcessPacket &a, const ProcessPacket &b)
{
    return a.sequence == b.sequence && a.uuid == b.uuid && a.pid == b.pid && a.name == b.name;
}

std::ostream &operator<<(std::ostream &out, const ProcessPacket &p)
{
    return out << "{seq " << p.sequence << ", uuid " << p.uuid << ", pid " << p.pid << ", \"" << p.name << "\"}";
}

std::vector<ProcessPacket> process_packets(const pb::Trace &trace)
{
    std::vector<ProcessPacket> found;
    for (const pb::TracePacket &packet : trace.packet()) {
        // A packet without a descriptor returns the default descriptor, whose has_process() is
        // false, so no separate presence check is needed.
        if (!packet.track_descriptor().has_process())
            continue;
        const pb::TrackDescriptor &descriptor = packet.track_descriptor();
        found.push_back({packet.trusted_packet_sequence_id(), descriptor.uuid(),
                         descriptor.process().pid(), descriptor.process().process_name()});
    }
    return found;
}

slice_data_t named_slice(uint32_t tid, const char *name, uint32_t pid)
{
    // Value-initialized, so every field not set below is zero.
    slice_data_t slice{};
    slice.pid = pid;
    slice.tid = tid;
    slice.ts = 1000;
    slice.ph = 'X';
    slice.event_name = name;
    return slice;
}
