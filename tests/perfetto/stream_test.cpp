// Packet framing, the stream over a descriptor or a caller's stream, buffering
// until the shut-down, write failures and calls outside an open stream.
#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "files.h"
#include "proto_api.h"
#include "temp_dir.h"
#include "trace_file.h"

using qv_test::read_file;
using qv_test::TempDir;

namespace {

const char kRb5Setup[] =
    "0A 13 50 01 EA 02 0E 0A 0C 0A 0A 52 42 35 5F 54 52 41 43 45 52 "
    "0A 17 50 82 40 68 01 DA 03 05 5A 03 58 82 40 E2 03 07 08 82 40 1A 02 08 02 "
    "0A 12 50 82 40 E2 03 0C 08 82 40 1A 07 08 02 32 03 52 42 35";

} // namespace

TEST(PerfettoStream, InitThenShutDownGivesEmptyFileAndLeavesDescriptorOpen)
{
    TempDir dir;
    const std::string path = dir / "empty.pftrace";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664);
    ASSERT_GE(fd, 0);
    init_output_c(fd);
    shut_down_proto_before_close();
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the writer closed the caller's descriptor";
    close(fd);
    EXPECT_EQ(read_file(path).size(), 0u);
}

// The size varint takes one byte up to 127 and more from 128 on.
TEST(PerfettoStream, SizeVarintFraming)
{
    struct Case {
        size_t name_length;
        size_t packet_size;
        const char *head;
    };
    const Case cases[] = {
        {118, 127, "0A 7F"},
        {119, 128, "0A 80 01"},
        {288, 300, "0A AC 02"},
    };
    std::vector<std::string> names;
    for (const Case &c : cases)
        names.push_back(std::string(c.name_length, 'n'));
    const std::string file = write_trace([&] {
        for (const std::string &name : names)
            init_sys_info(name.c_str());
    });
    const std::vector<std::string> packets = framed_packets(file);
    ASSERT_EQ(packets.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const std::string head = unhex(cases[i].head);
        SCOPED_TRACE(cases[i].packet_size);
        EXPECT_EQ(hex(packets[i].substr(0, head.size())), hex(head));
        EXPECT_EQ(packets[i].size(), head.size() + cases[i].packet_size);
    }
}

TEST(PerfettoStream, CallerStreamReceivesTheSameBytesAsADescriptor)
{
    std::ostringstream out;
    init_output_api(&out);
    set_data_type_api(RB5_tracer);
    EXPECT_EQ(out.str().size(), 0u) << "small output is held until the shut-down";
    shut_down_proto_before_close();
    EXPECT_EQ(hex(out.str()), hex(unhex(kRb5Setup)));
}

TEST(PerfettoStream, DescriptorReceivesTheSetupBytes)
{
    EXPECT_EQ(hex(write_trace([] { set_data_type_api(RB5_tracer); })), hex(unhex(kRb5Setup)));
}

// Before the shut-down the file holds a prefix of the trace in whole blocks;
// the shut-down writes the rest.
TEST(PerfettoStream, OutputIsBufferedUntilTheShutDown)
{
    TempDir dir;
    const std::string path = dir / "buffered.pftrace";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664);
    ASSERT_GE(fd, 0);
    init_output_c(fd);
    debug_data_c_t args{};
    for (uint32_t tid = 0; tid < 3000; ++tid) {
        slice_data_t slice = named_slice(tid, "a slice with a reasonably long name");
        add_slice_c(&slice, &args);
    }
    const std::string before = read_file(path);
    shut_down_proto_before_close();
    close(fd);
    const std::string after = read_file(path);
    EXPECT_GT(before.size(), 0u);
    EXPECT_LT(before.size(), after.size());
    EXPECT_EQ(after.compare(0, before.size(), before), 0);
    // Per thread: defaults, descriptor, interned name, event.
    EXPECT_EQ(framed_packets(after).size(), 4u * 3000);
}

// A descriptor that cannot be written: the first packet serialized after the
// first failed block write is reported, the later ones (which all fail) are
// not, and the writer keeps going.
TEST(PerfettoStream, WriteFailureIsReportedOncePerTrace)
{
    TempDir dir;
    const std::string path = dir / "readonly.pftrace";
    close(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664));
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    testing::internal::CaptureStderr();
    init_output_c(fd);
    for (int i = 0; i < 2000; ++i)
        init_sys_info("a system name long enough to fill blocks quickly");
    shut_down_proto_before_close();
    const std::string errors = testing::internal::GetCapturedStderr();
    close(fd);
    EXPECT_EQ(errors, "FAILED\n") << errors.substr(0, 80);
    EXPECT_EQ(read_file(path).size(), 0u);
}

// The first slice of (100, 7) on a fresh writer: track 1's defaults and
// descriptor packets, the name K under iid 1, the instant event.
const char kFirstSliceK[] =
    "0A 0B 50 01 68 01 DA 03 04 5A 02 58 01 "
    "0A 0D 50 01 E2 03 08 08 01 22 04 08 64 10 07 "
    "0A 0B 50 01 62 07 12 05 08 01 12 01 4B "
    "0A 0D 40 E8 07 50 01 5A 06 32 02 10 69 50 01";

// Nothing of a call made before the init is written or remembered: the data
// type stays 0 (no "ZAZ"), the first slice still creates track 1 and interns
// its name under iid 1.
TEST(PerfettoStream, CallsBeforeTheInitAreIgnored)
{
    debug_data_c_t args{};
    slice_data_t early = named_slice(7, "E");
    track_name_t name{100, 7, "P", "M"};
    counter_data_t counter{};
    counter.pid = 100;
    counter.tid = 7;
    counter.counter_size = 1;
    counter.counters[0] = {"N", 1};
    add_slice_c(&early, &args);
    set_track_name_api(&name);
    add_counter_api(&counter);
    set_data_type_api(RB5_TT);
    init_sys_info("S");

    slice_data_t slice = named_slice(7, "K");
    EXPECT_EQ(hex(write_trace([&] { add_slice_c(&slice, &args); })), hex(unhex(kFirstSliceK)));
}

TEST(PerfettoStream, SecondInitIsIgnored)
{
    TempDir dir;
    const std::string second_path = dir / "second.pftrace";
    const int second = open(second_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664);
    ASSERT_GE(second, 0);
    debug_data_c_t args{};
    slice_data_t slice = named_slice(7, "K");
    const std::string file = write_trace([&] {
        init_output_c(second);
        std::ostringstream out;
        init_output_api(&out);
        add_slice_c(&slice, &args);
    });
    close(second);
    EXPECT_EQ(hex(file), hex(unhex(kFirstSliceK)));
    EXPECT_EQ(read_file(second_path).size(), 0u);
}

TEST(PerfettoStream, CallsAfterTheShutDownAndASecondShutDownAreIgnored)
{
    TempDir dir;
    const std::string path = dir / "after.pftrace";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664);
    ASSERT_GE(fd, 0);
    debug_data_c_t args{};
    slice_data_t slice = named_slice(7, "K");
    init_output_c(fd);
    add_slice_c(&slice, &args);
    shut_down_proto_before_close();

    slice_data_t late = named_slice(8, "L");
    add_slice_c(&late, &args);
    set_data_type_api(RB5_tracer);
    init_output_c(fd);
    add_slice_c(&late, &args);
    shut_down_proto_before_close();
    close(fd);
    EXPECT_EQ(hex(read_file(path)), hex(unhex(kFirstSliceK)));
}

extern "C" void write_slice_from_c(int fd);

// The plain entry points and records, used from a C translation unit.
TEST(PerfettoStream, PlainEntryPointsServeCCallers)
{
    TempDir dir;
    const std::string path = dir / "from_c.pftrace";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0664);
    ASSERT_GE(fd, 0);
    write_slice_from_c(fd);
    close(fd);
    const std::string expected = std::string(kRb5Setup) + " " +
                                 "0A 0B 50 01 68 01 DA 03 04 5A 02 58 01 "
                                 "0A 0D 50 01 E2 03 08 08 01 22 04 08 64 10 07 "
                                 "0A 0B 50 01 62 07 12 05 08 01 12 01 4B "
                                 "0A 0B 50 01 62 07 1A 05 08 01 12 01 4E "
                                 "0A 14 40 E8 07 50 01 5A 0D 22 05 08 01 32 01 76 32 02 10 69 50 01";
    EXPECT_EQ(hex(read_file(path)), hex(unhex(expected)));
}
