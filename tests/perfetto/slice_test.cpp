// Slice events: interning of names and categories, the legacy event, flows,
// and the typing of top-level debug annotations.
#include <climits>

#include <gtest/gtest.h>

#include "proto_api.h"
#include "trace_file.h"

namespace {

// Collects a pointer to the track event of each packet that has one, in packet order; the pointers
// point into the trace, so they are valid only while that trace lives.
std::vector<const pb::TrackEvent *> events_of(const pb::Trace &trace)
{
    std::vector<const pb::TrackEvent *> events;
    for (const pb::TracePacket &packet : trace.packet())
        if (packet.has_track_event())
            events.push_back(&packet.track_event());
    return events;
}

// Checks int, then uint, then string and reports the first one set; "none" means the annotation
// carries no value at all, which is how the tests tell an omitted value from a written one.
std::string value_of(const pb::DebugAnnotation &annotation)
{
    if (annotation.has_int_value())
        return "int " + std::to_string(annotation.int_value());
    if (annotation.has_uint_value())
        return "uint " + std::to_string(annotation.uint_value());
    if (annotation.has_string_value())
        return "str " + annotation.string_value();
    return "none";
}

// Event name K, category Q, argument N = 5, 10 ns long (0 us), flow 3, at 1000.
slice_data_t worked_example_slice()
{
    slice_data_t slice = named_slice(7, "K");
    slice.event_cat = "Q";
    // A duration of 10 ns is 0 whole microseconds, yet it is not 0, so by the rule tested below
    // the event keeps phase X with a duration field of 0 rather than becoming an instant.
    slice.dur = 10;
    slice.flow_id = 3;
    return slice;
}

// One string per framed packet, in the order the writer emits them, for two identical calls on a
// fresh writer.
const char *const kWorkedExample[] = {
    "0A 0B 50 01 68 01 DA 03 04 5A 02 58 01",
    "0A 0D 50 01 E2 03 08 08 01 22 04 08 64 10 07",
    "0A 0B 50 01 62 07 12 05 08 01 12 01 4B",
    "0A 0B 50 01 62 07 0A 05 08 01 12 01 51",
    "0A 0B 50 01 62 07 1A 05 08 01 12 01 4E",
    "0A 21 40 E8 07 50 01 5A 1A 18 01 22 04 08 01 20 05 32 04 10 58 18 00 50 01 F9 02 03 00 00 00 00 00 00 00",
    // The same slice again: the event alone.
    "0A 21 40 E8 07 50 01 5A 1A 18 01 22 04 08 01 20 05 32 04 10 58 18 00 50 01 F9 02 03 00 00 00 00 00 00 00",
};

// Splits the file at its packet frames and turns each packet into hex, so a mismatch points at the
// packet that differs.
std::vector<std::string> hex_packets(const std::string &file)
{
    std::vector<std::string> packets;
    for (const std::string &packet : framed_packets(file))
        packets.push_back(hex(packet));
    return packets;
}

} // namespace

TEST(PerfettoSlices, WorkedExampleBytesThroughBothEntryPoints)
{
    std::vector<std::string> expected;
    // Round-tripping through unhex and hex gives the table the same spelling that hex_packets
    // produces.
    for (const char *packet : kWorkedExample)
        expected.push_back(hex(unhex(packet)));

    const std::string plain = write_trace_in_child([] {
        slice_data_t slice = worked_example_slice();
        // Zero-initialised, so only the one name-keyed argument is counted; the iid and nested
        // counts stay 0.
        debug_data_c_t args{};
        args.name_size = 1;
        args.name_values[0].name = "N";
        args_set_int(&args.name_values[0].value, 5);
        add_slice_c(&slice, &args);
        // The second identical call must reuse the interned name, category and argument name and
        // add only the event packet.
        add_slice_c(&slice, &args);
    });
    EXPECT_EQ(hex_packets(plain), expected);

    const std::string containers = write_trace_in_child([] {
        slice_data_t slice = worked_example_slice();
        // The container records carry the same single argument N = 5, so both entry points must
        // agree byte for byte.
        debug_data_t args;
        name_value_t value{"N", {}};
        args_set_int(&value.value, 5);
        args.name_values.push_back(value);
        add_slice_api(slice, args);
        add_slice_api(slice, args);
    });
    EXPECT_EQ(hex_packets(containers), expected);
}

TEST(PerfettoSlices, TerminatingFlowEventBytes)
{
    slice_data_t slice = named_slice(7, "K");
    // A negative flow id becomes a terminating flow of its magnitude, here 7.
    slice.flow_id = -7;
    debug_data_c_t args{};
    const std::vector<std::string> packets = framed_packets(write_trace([&] { add_slice_c(&slice, &args); }));
    // The slice leaves the category and arguments empty, so three setup packets come before the
    // event, which is the fourth.
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(hex(packets[3]),
              hex(unhex("0A 17 40 E8 07 50 01 5A 10 32 02 10 69 50 01 81 03 07 00 00 00 00 00 00 00")));
}

// Durations are written in whole microseconds, rounded down; only a duration
// of 0 makes an instant, so a slice shorter than 1 us keeps its phase and a
// field of 0.
TEST(PerfettoSlices, PhaseDurationDepthFlowsAndTime)
{
    // The first five fields feed the slice; the rest are what the legacy event and flow lists must
    // hold.
    struct Case {
        char ph;
        uint64_t dur;
        uint32_t depth;
        int64_t flow_id;
        uint64_t ts;
        // expected
        int32_t phase;
        int64_t duration_us; // -1: none
        int32_t tid_override; // -1: none
        std::vector<uint64_t> flows, terminating;
    };
    // Worked values: 1999 ns gives 1 us and UINT64_MAX ns gives 18446744073709551 us (division by
    // 1000 rounded down); 'X' with 0 ns turns into 'i', while 'A' with 0 ns stays 'A' without a
    // duration; 'B' with depth 3 is written as 'X' with tid_override 2, depth 1 gives 0 and depth
    // 0 gives none; INT64_MIN as a flow gives the terminating id 9223372036854775808.
    const std::vector<Case> cases = {
        {'X', 0, 0, 0, 1000, 'i', -1, -1, {}, {}},
        {'A', 7, 0, 0, 1000, 'A', 0, -1, {}, {}},
        {'A', 0, 0, 0, 1000, 'A', -1, -1, {}, {}},
        {'X', 10, 1, 0, 1000, 'X', 0, 0, {}, {}},
        {'B', 5, 3, 0, 1000, 'X', 0, 2, {}, {}},
        {'i', 0, 0, 5, 1000, 'i', -1, -1, {5}, {}},
        {'X', 0, 0, -7, 1000, 'i', -1, -1, {}, {7}},
        {'X', 1, 0, INT64_MAX, 0, 'X', 0, -1, {9223372036854775807u}, {}},
        {'X', 1, 0, INT64_MIN, UINT64_MAX, 'X', 0, -1, {}, {9223372036854775808u}},
        {'X', 999, 0, 0, 1000, 'X', 0, -1, {}, {}},
        {'A', 999, 0, 0, 1000, 'A', 0, -1, {}, {}},
        {'X', 1000, 0, 0, 1000, 'X', 1, -1, {}, {}},
        {'X', 1999, 0, 0, 1000, 'X', 1, -1, {}, {}},
        {'A', 2000, 0, 0, 1000, 'A', 2, -1, {}, {}},
        {'X', 8640000000000000, 0, 0, 1000, 'X', 8640000000000, -1, {}, {}},
        {'X', 9223372036854775808u, 0, 0, 1000, 'X', 9223372036854775, -1, {}, {}},
        {'X', UINT64_MAX, 0, 0, 1, 'X', 18446744073709551, -1, {}, {}},
    };
    const pb::Trace trace = decode(write_trace_in_child([&] {
        debug_data_c_t args{};
        // All cases share thread 7 and name K, so the setup packets are written once, before the
        // first event only.
        for (const Case &c : cases) {
            slice_data_t slice = named_slice(7, "K");
            slice.ph = c.ph;
            slice.dur = c.dur;
            slice.depth = c.depth;
            slice.flow_id = c.flow_id;
            slice.ts = c.ts;
            add_slice_c(&slice, &args);
        }
    }));
    const std::vector<const pb::TrackEvent *> events = events_of(trace);
    ASSERT_EQ(events.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(i);
        const pb::TrackEvent::LegacyEvent &legacy = events[i]->legacy_event();
        EXPECT_EQ(legacy.phase(), c.phase);
        EXPECT_EQ(legacy.has_duration_us() ? legacy.duration_us() : -1, c.duration_us);
        EXPECT_EQ(legacy.has_tid_override() ? legacy.tid_override() : -1, c.tid_override);
        EXPECT_EQ(std::vector<uint64_t>(events[i]->flow_ids().begin(), events[i]->flow_ids().end()), c.flows);
        EXPECT_EQ(std::vector<uint64_t>(events[i]->terminating_flow_ids().begin(),
                                        events[i]->terminating_flow_ids().end()),
                  c.terminating);
        EXPECT_FALSE(events[i]->has_type());
        // Packets 0 to 2 are the setup of thread 7, so case i's event is packet 3 + i; the
        // timestamp sits on the packet, not on the event.
        EXPECT_EQ(trace.packet(3 + static_cast<int>(i)).timestamp(), c.ts);
        EXPECT_FALSE(trace.packet(3 + static_cast<int>(i)).has_sequence_flags());
    }
}

// Given iids are used as they are; missing texts give no name (iid 0) and
// no category.
TEST(PerfettoSlices, NameAndCategoryIids)
{
    struct Case {
        uint32_t tid;
        const char *name;
        uint32_t name_id;
        const char *cat;
        uint32_t cat_id;
        uint64_t name_iid;
        std::vector<uint64_t> category_iids;
    };
    // Given iids (Z as 9, R as 4) are used without interning; new texts take the next iid of their
    // own table, so K and Q both get 1, L and S both get 2, and a repeated K or Q keeps its iid.
    const std::vector<Case> cases = {
        {7, "K", 0, "Q", 0, 1, {1}},
        {7, "Z", 9, nullptr, 0, 9, {}},
        {7, nullptr, 0, "R", 4, 0, {4}},
        {7, "L", 0, "Q", 0, 2, {1}},
        {7, "K", 0, "S", 0, 1, {2}},
        {8, "T", 9, nullptr, 0, 9, {}},
        {9, nullptr, 0, nullptr, 0, 0, {}},
    };
    const pb::Trace trace = decode(write_trace_in_child([&] {
        debug_data_c_t args{};
        for (const Case &c : cases) {
            slice_data_t slice = named_slice(c.tid, c.name);
            slice.name_id = c.name_id;
            slice.event_cat = c.cat;
            slice.cat_id = c.cat_id;
            add_slice_c(&slice, &args);
        }
    }));
    const std::vector<const pb::TrackEvent *> events = events_of(trace);
    ASSERT_EQ(events.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // A missing name is still written, as iid 0, not left out.
        EXPECT_TRUE(events[i]->has_name_iid());
        EXPECT_EQ(events[i]->name_iid(), cases[i].name_iid);
        EXPECT_EQ(std::vector<uint64_t>(events[i]->category_iids().begin(), events[i]->category_iids().end()),
                  cases[i].category_iids);
    }
    // Every text interned, in order of first use, with the sequence it went to.
    std::vector<std::string> interned;
    // The sequence id shows which thread's table a text was interned in; iids count up separately
    // in each.
    for (const pb::TracePacket &packet : trace.packet()) {
        const std::string seq = std::to_string(packet.trusted_packet_sequence_id()) + " ";
        for (const auto &e : packet.interned_data().event_names())
            interned.push_back(seq + "name " + std::to_string(e.iid()) + " " + e.name());
        for (const auto &e : packet.interned_data().event_categories())
            interned.push_back(seq + "cat " + std::to_string(e.iid()) + " " + e.name());
    }
    const std::vector<std::string> expected = {
        "1 name 1 K", "1 cat 1 Q", "1 name 2 L", "1 cat 2 S", "2 name 1 T",
    };
    EXPECT_EQ(interned, expected);
}

// Odd values (a null string, an unknown type) are written differently by
// each entry point and key: as the cell read unsigned, or not at all.
TEST(PerfettoSlices, TopLevelValueTyping)
{
    struct Case {
        int32_t type;
        int64_t cell;
        const char *text;
        const char *plain;          // add_slice_c, by iid and by name
        const char *container_iid;  // add_slice_api, by iid
        const char *container_name; // add_slice_api, by name
    };
    // For example, a string type with a null text is left without a value by add_slice_c and by
    // add_slice_api under a name, but add_slice_api under an iid writes the cell read unsigned,
    // here "uint 0"; type 7 with cell -1 gives "uint 18446744073709551615" there.
    const std::vector<Case> cases = {
        {args_int, -5, nullptr, "int -5", "int -5", "int -5"},
        {args_uint, -1, nullptr, "uint 18446744073709551615", "uint 18446744073709551615",
         "uint 18446744073709551615"},
        {args_str, 0, "s", "str s", "str s", "str s"},
        {args_str, 0, nullptr, "none", "uint 0", "none"},
        {7, -1, nullptr, "none", "uint 18446744073709551615", "none"},
        {-1, 42, nullptr, "none", "uint 42", "none"},
    };
    const std::vector<std::string> names = {"v0", "v1", "v2", "v3", "v4", "v5"};
    // A case sets either the string or the integer cell, never both, so the other field keeps its
    // zero.
    auto value_for = [](const Case &c) {
        args_value_t value{};
        value.type = c.type;
        if (c.text != nullptr)
            value.str_value = c.text;
        else
            value.int_value = c.cell;
        return value;
    };
    const pb::Trace plain = decode(write_trace_in_child([&] {
        debug_data_c_t args{};
        for (size_t i = 0; i < cases.size(); ++i) {
            // Each case is given twice, once keyed by iid 100 + i and once by the name v<i>, with
            // equal values.
            args.iid_values[args.iid_size++] = {static_cast<uint32_t>(100 + i), value_for(cases[i])};
            args.name_values[args.name_size++] = {names[i].c_str(), value_for(cases[i])};
        }
        slice_data_t slice = named_slice(7, "K");
        add_slice_c(&slice, &args);
    }));
    const pb::Trace containers = decode(write_trace_in_child([&] {
        debug_data_t args;
        for (size_t i = 0; i < cases.size(); ++i) {
            args.iid_values.push_back({static_cast<uint32_t>(100 + i), value_for(cases[i])});
            args.name_values.push_back({names[i].c_str(), value_for(cases[i])});
        }
        slice_data_t slice = named_slice(7, "K");
        add_slice_api(slice, args);
    }));
    const size_t n = cases.size();
    const pb::TrackEvent &p = *events_of(plain).back();
    const pb::TrackEvent &a = *events_of(containers).back();
    // The iid-keyed arguments come first, then the name-keyed ones, so case i is at i and at n +
    // i.
    ASSERT_EQ(p.debug_annotations_size(), static_cast<int>(2 * n));
    ASSERT_EQ(a.debug_annotations_size(), static_cast<int>(2 * n));
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const int at = static_cast<int>(i), named = static_cast<int>(n + i);
        EXPECT_EQ(p.debug_annotations(at).name_iid(), 100 + i);
        // v0 to v5 are new names interned in order from iid 1, so case i gets iid i + 1.
        EXPECT_EQ(p.debug_annotations(named).name_iid(), i + 1);
        EXPECT_EQ(value_of(p.debug_annotations(at)), cases[i].plain);
        EXPECT_EQ(value_of(p.debug_annotations(named)), cases[i].plain);
        EXPECT_EQ(value_of(a.debug_annotations(at)), cases[i].container_iid);
        EXPECT_EQ(value_of(a.debug_annotations(named)), cases[i].container_name);
    }
}

// Repeated names share one iid and one interning packet; iid-keyed
// arguments are written as given, even when nothing was interned under them.
TEST(PerfettoSlices, RepeatedNamesAndUninternedIids)
{
    const pb::Trace trace = decode(write_trace_in_child([] {
        debug_data_c_t args{};
        args.iid_size = 1;
        args.iid_values[0].iid = 77;
        args_set_int(&args.iid_values[0].value, 1);
        args.name_size = 2;
        args.name_values[0].name = "N";
        args_set_int(&args.name_values[0].value, 2);
        args.name_values[1].name = "N";
        args_set_int(&args.name_values[1].value, 3);
        slice_data_t slice = named_slice(7, "K");
        add_slice_c(&slice, &args);
    }));
    // Three setup packets, then one packet interning the argument name, then the event.
    ASSERT_EQ(trace.packet_size(), 5);
    // Both uses of N share one interned entry.
    EXPECT_EQ(trace.packet(3).interned_data().debug_annotation_names_size(), 1);
    const pb::TrackEvent &event = trace.packet(4).track_event();
    ASSERT_EQ(event.debug_annotations_size(), 3);
    // Iid 77 was never interned, yet it is written as given.
    EXPECT_EQ(event.debug_annotations(0).name_iid(), 77u);
    EXPECT_EQ(event.debug_annotations(1).name_iid(), 1u);
    // The duplicate name keeps its own annotation and value, under the shared iid 1.
    EXPECT_EQ(event.debug_annotations(2).name_iid(), 1u);
    EXPECT_EQ(event.debug_annotations(2).int_value(), 3);
}

// Counts above the records' capacity read no further than the arrays;
// missing records write nothing or an event without arguments.
TEST(PerfettoSlices, CountsAboveCapacityAndMissingRecords)
{
    const pb::Trace trace = decode(write_trace_in_child([] {
        static debug_data_c_t args{};
        for (uint32_t i = 0; i < DEBUG_DATA_CAPACITY; ++i) {
            args.iid_values[i].iid = i + 1;
            args_set_int(&args.iid_values[i].value, i);
            args.name_values[i].name = "N";
            args_set_int(&args.name_values[i].value, i);
        }
        // Every count is past the array size; 1000 and 65 are read as the capacity and UINT32_MAX
        // nested entries as the capacity of empty entries.
        args.iid_size = 1000;
        args.name_size = 65;
        args.nested_size = UINT32_MAX;
        slice_data_t slice = named_slice(7, "K");
        add_slice_c(&slice, &args);
        // A missing argument record still writes the event, with no arguments; a missing slice
        // writes nothing.
        add_slice_c(&slice, nullptr);
        add_slice_c(nullptr, &args);
    }));
    const std::vector<const pb::TrackEvent *> events = events_of(trace);
    ASSERT_EQ(events.size(), 2u);
    // Every iid and name entry is written once, while the empty nested entries add no annotation.
    EXPECT_EQ(events[0]->debug_annotations_size(), 2 * DEBUG_DATA_CAPACITY);
    EXPECT_EQ(events[1]->debug_annotations_size(), 0);
}
