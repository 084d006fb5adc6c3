// The data type's set-up packets: system name, device process, "ZAZ" threads.
#include <gtest/gtest.h>

#include "proto_api.h"
#include "trace_file.h"

// Each case writes a trace that only sets one data type, then checks the sysname of every
// system-info packet, the process packets and the total packet count. Type 7 expects an empty
// trace, and RB8_tracer expects exactly RB5_tracer's output.
TEST(PerfettoDataType, EachTypeWritesItsSystemNameAndDeviceProcess)
{
    struct Case {
        uint32_t type;
        std::vector<std::string> sysnames;
        std::vector<ProcessPacket> processes;
    };
    const Case cases[] = {
        {TK7_tracer, {"TK7T"}, {{8194, 8194, 2, ""}, {8194, 8194, 2, "TK7"}}},
        {RB5_tracer, {"RB5_TRACER"}, {{8194, 8194, 2, ""}, {8194, 8194, 2, "RB5"}}},
        {RB8_tracer, {"RB5_TRACER"}, {{8194, 8194, 2, ""}, {8194, 8194, 2, "RB5"}}},
        {RB5_TT, {"RB5KD"}, {}},
        {7, {}, {}},
    };
    for (const Case &c : cases) {
        // Failures name the type being checked, since all cases share one loop.
        SCOPED_TRACE(c.type);
        const pb::Trace trace = decode(write_trace_in_child([&] { set_data_type_api(c.type); }));
        std::vector<std::string> sysnames;
        for (const pb::TracePacket &packet : trace.packet()) {
            if (packet.has_system_info()) {
                // Every system-info packet must be on sequence 1, with no flags and no timestamp.
                EXPECT_EQ(packet.trusted_packet_sequence_id(), 1u);
                EXPECT_FALSE(packet.has_sequence_flags());
                EXPECT_FALSE(packet.has_timestamp());
                sysnames.push_back(packet.system_info().utsname().sysname());
            }
        }
        EXPECT_EQ(sysnames, c.sysnames);
        EXPECT_EQ(process_packets(trace), c.processes);
        // The count ties the trace to these two kinds alone. For TK7_tracer, 1 sysname plus 2
        // process packets gives 3, and a packet of any other kind would fail.
        EXPECT_EQ(trace.packet_size(), static_cast<int>(c.sysnames.size() + c.processes.size()));
    }
}

// Setting the same type twice repeats the whole set-up, and the second device process is expected
// one higher, 8195 instead of 8194.
TEST(PerfettoDataType, SecondCallGivesTheDeviceProcessAFreshUuid)
{
    const pb::Trace trace = decode(write_trace_in_child([] {
        set_data_type_api(RB5_tracer);
        set_data_type_api(RB5_tracer);
    }));
    const std::vector<ProcessPacket> expected = {
        {8194, 8194, 2, ""}, {8194, 8194, 2, "RB5"}, {8195, 8195, 2, ""}, {8195, 8195, 2, "RB5"}};
    EXPECT_EQ(process_packets(trace), expected);
    // Six packets are two system-info and four process packets. Asserting first keeps packet(3) in
    // range, and a system-info packet at index 3 shows that the second call's set-up starts after
    // the first call's three packets.
    ASSERT_EQ(trace.packet_size(), 6);
    EXPECT_TRUE(trace.packet(3).has_system_info());
}

// Threads created while the type is RB5_TT are named "ZAZ", those created
// before or after another type is set are not.
TEST(PerfettoDataType, TtTypeNamesNewThreadsZaz)
{
    debug_data_c_t args{};
    slice_data_t first{};
    first.pid = 100;
    first.tid = 7;
    first.event_name = "K";
    slice_data_t second = first;
    second.tid = 8;
    slice_data_t third = first;
    third.tid = 9;
    const std::string file = write_trace([&] {
        add_slice_c(&first, &args);
        set_data_type_api(RB5_TT);
        add_slice_c(&second, &args);
        // Tid 7 again after the switch: the expected list has one descriptor per tid, so this
        // repeat adds none and the earlier one stands.
        add_slice_c(&first, &args);
        set_data_type_api(7);
        add_slice_c(&third, &args);
    });
    const std::vector<std::string> packets = framed_packets(file);
    std::vector<std::string> descriptors;
    // Searching from offset 2 skips each packet's first two bytes; only packets holding the byte
    // pair after them are compared.
    for (const std::string &packet : packets)
        if (packet.find("\xE2\x03", 2) != std::string::npos)
            descriptors.push_back(hex(packet));
    const std::vector<std::string> expected = {
        hex(unhex("0A 0D 50 01 E2 03 08 08 01 22 04 08 64 10 07")),
        hex(unhex("0A 12 50 02 E2 03 0D 08 02 22 09 08 64 10 08 2A 03 5A 41 5A")),
        hex(unhex("0A 0D 50 03 E2 03 08 08 03 22 04 08 64 10 09")),
    };
    EXPECT_EQ(descriptors, expected);
}

// The "ZAZ" descriptor of the first thread track, byte for byte.
TEST(PerfettoDataType, ZazDescriptorBytes)
{
    debug_data_c_t args{};
    slice_data_t slice{};
    slice.pid = 100;
    slice.tid = 7;
    slice.event_name = "K";
    const std::string file = write_trace([&] {
        set_data_type_api(RB5_TT);
        add_slice_c(&slice, &args);
    });
    const std::vector<std::string> packets = framed_packets(file);
    // Indexes 0 and 2 are read below, so at least three packets must exist; packet 1 is not
    // checked.
    ASSERT_GE(packets.size(), 3u);
    EXPECT_EQ(hex(packets[0]), hex(unhex("0A 0E 50 01 EA 02 09 0A 07 0A 05 52 42 35 4B 44")));
    EXPECT_EQ(hex(packets[2]), hex(unhex("0A 12 50 01 E2 03 0D 08 01 22 09 08 64 10 07 2A 03 5A 41 5A")));
}
