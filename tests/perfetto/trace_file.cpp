#include "trace_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "proto_api.h"

std::string temp_file_path(const char *name)
{
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qv_perfetto_XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return "";
    }
    return pattern + "/" + name;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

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
        snprintf(cell, sizeof cell, "%02X ", byte);
        text += cell;
    }
    if (!text.empty())
        text.pop_back();
    return text;
}

static int open_output(const std::string &path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664);
}

std::string write_trace(const std::function<void()> &scenario)
{
    const std::string path = temp_file_path("trace.pftrace");
    const int fd = open_output(path);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return "";
    }
    init_output_c(fd);
    scenario();
    shut_down_proto_before_close();
    close(fd);
    return read_file(path);
}

// Waits for the child at most about a minute, so that a hung writer fails the
// test instead of hanging it.
static bool wait_for_child(pid_t child)
{
    for (int tick = 0; tick < 6000; ++tick) {
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                ADD_FAILURE() << "writer child ended abnormally, status " << status;
                return false;
            }
            return true;
        }
        if (done < 0) {
            ADD_FAILURE() << "waitpid failed";
            return false;
        }
        usleep(10000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ADD_FAILURE() << "writer child did not end";
    return false;
}

std::string write_trace_in_child(const std::function<void()> &scenario)
{
    const std::string path = temp_file_path("trace.pftrace");
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        return "";
    }
    if (child == 0) {
        const int fd = open_output(path);
        if (fd < 0)
            _exit(3);
        init_output_c(fd);
        scenario();
        shut_down_proto_before_close();
        close(fd);
        _exit(0);
    }
    if (!wait_for_child(child))
        return "";
    return read_file(path);
}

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
        if (file[at++] != '\x0A' || !read_varint32(file, at, size) || file.size() - at < size) {
            ADD_FAILURE() << "broken framing at byte " << start;
            break;
        }
        at += size;
        packets.push_back(file.substr(start, at - start));
    }
    return packets;
}

pb::Trace decode(const std::string &file)
{
    pb::Trace trace;
    EXPECT_TRUE(trace.ParseFromString(file)) << "the file does not decode as a Trace";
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
        if (!packet.track_descriptor().has_process())
            continue;
        const pb::TrackDescriptor &descriptor = packet.track_descriptor();
        found.push_back({packet.trusted_packet_sequence_id(), descriptor.uuid(),
                         descriptor.process().pid(), descriptor.process().process_name()});
    }
    return found;
}
