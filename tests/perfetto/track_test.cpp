// Thread and process tracks: ids, descriptor and naming packets, interning
// tables and the iid rule.
#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "proto_api.h"
#include "trace_file.h"

namespace {

// Empty args, so the slice carries no debug annotations.
void add_slice(uint32_t pid, uint32_t tid, const char *name)
{
    debug_data_c_t args{};
    slice_data_t slice = named_slice(tid, name, pid);
    add_slice_c(&slice, &args);
}

void name_track(uint32_t pid, uint32_t tid, const char *process, const char *thread)
{
    // Either name may be nullptr; the naming cases below show what the writer writes in each
    // combination.
    track_name_t name{pid, tid, process, thread};
    set_track_name_api(&name);
}

using Entries = std::set<std::pair<uint64_t, std::string>>;

// Kept as sets of (iid, name), so the order in the packet does not matter and literal Entries
// compare directly.
struct Interned {
    Entries names, cats, args;
};

Interned interned_of(const pb::TracePacket &packet)
{
    Interned found;
    for (const auto &e : packet.interned_data().event_names())
        found.names.insert({e.iid(), e.name()});
    for (const auto &e : packet.interned_data().event_categories())
        found.cats.insert({e.iid(), e.name()});
    for (const auto &e : packet.interned_data().debug_annotation_names())
        found.args.insert({e.iid(), e.name()});
    return found;
}

const pb::TracePacket &last_event(const pb::Trace &trace)
{
    // Scans backwards, so a trailing descriptor or interning packet is skipped.
    for (int i = trace.packet_size() - 1; i >= 0; --i)
        if (trace.packet(i).has_track_event())
            return trace.packet(i);
    ADD_FAILURE() << "no event";
    // Returning the default instance lets callers read zero fields after the failure instead of
    // crashing.
    return pb::TracePacket::default_instance();
}

} // namespace

TEST(PerfettoTracks, SetTrackNameWritesFivePacketsOnAFreshWriter)
{
    // Runs in this process and checks bytes only, with no decode.
    const std::string file = write_trace([] { name_track(100, 7, "P", "M"); });
    const std::vector<std::string> expected = {
        hex(unhex("0A 17 50 83 40 68 01 DA 03 05 5A 03 58 83 40 E2 03 07 08 83 40 1A 02 08 64")),
        hex(unhex("0A 10 50 83 40 E2 03 0A 08 83 40 1A 05 08 64 32 01 50")),
        hex(unhex("0A 0B 50 01 68 01 DA 03 04 5A 02 58 01")),
        hex(unhex("0A 0D 50 01 E2 03 08 08 01 22 04 08 64 10 07")),
        hex(unhex("0A 10 50 01 E2 03 0B 08 01 22 07 08 64 10 07 2A 01 4D")),
    };
    // Each frame is compared as hex, so a mismatch shows both sides byte by byte, and the vector
    // comparison also checks how many frames there are and their order.
    std::vector<std::string> packets;
    for (const std::string &packet : framed_packets(file))
        packets.push_back(hex(packet));
    EXPECT_EQ(packets, expected);
}

// Sequence ids follow the order of creation; later slices, counters and
// namings of a pair reuse its track.
TEST(PerfettoTracks, ThreadTracksAreNumberedInOrderOfCreation)
{
    const std::string file = write_trace_in_child([] {
        add_slice(100, 7, "K");
        add_slice(100, 8, "K");
        add_slice(101, 7, "K");
        // A zero pid or zero tid still makes a pair of its own: these get tracks 4 and 5.
        add_slice(1, 0, "K");
        add_slice(0, 1, "K");
        // (100, 7) already has track 1, so a new slice name adds no descriptor.
        add_slice(100, 7, "L");
        // The naming writes a second thread descriptor for uuid 1, which is why the expected list
        // for (100, 7) is {1, 1}.
        name_track(100, 7, nullptr, "M");
        counter_data_t counter{};
        counter.pid = 100;
        counter.tid = 7;
        counter.counter_size = 1;
        counter.counters[0] = {"C", 1};
        add_counter_api(&counter);
    });
    const pb::Trace trace = decode(file);
    // Maps each (pid, tid) to the uuids of its thread descriptors, in order of appearance.
    std::map<std::pair<int32_t, int32_t>, std::vector<uint64_t>> descriptors;
    for (const pb::TracePacket &packet : trace.packet())
        if (packet.track_descriptor().has_thread())
            descriptors[{packet.track_descriptor().thread().pid(), packet.track_descriptor().thread().tid()}]
                .push_back(packet.track_descriptor().uuid());
    const std::map<std::pair<int32_t, int32_t>, std::vector<uint64_t>> expected = {
        {{100, 7}, {1, 1}}, {{100, 8}, {2}}, {{101, 7}, {3}}, {{1, 0}, {4}}, {{0, 1}, {5}}};
    EXPECT_EQ(descriptors, expected);
    ASSERT_GE(trace.packet_size(), 2);
    // The test expects the counter's track descriptor just before the counter event, with the
    // thread track of (100, 7), uuid 1, as its parent.
    const pb::TracePacket &counter_track = trace.packet(trace.packet_size() - 2);
    EXPECT_EQ(counter_track.track_descriptor().parent_uuid(), 1u);
}

TEST(PerfettoTracks, InitTrackApiOnAnExistingTrackWithEmptyTables)
{
    // pid, tid and three empty tables.
    track_data_t track{100, 7, {}, {}, {}};
    const std::string file = write_trace([&] {
        add_slice(100, 7, "K");
        init_track_api(track);
    });
    const std::vector<std::string> packets = framed_packets(file);
    // Only the last two of the six frames, the ones after the slice, are pinned byte for byte.
    ASSERT_EQ(packets.size(), 6u);
    EXPECT_EQ(hex(packets[4]), hex(unhex("0A 0D 50 01 E2 03 08 08 01 22 04 08 64 10 07")));
    EXPECT_EQ(hex(packets[5]), hex(unhex("0A 04 50 01 62 00")));
}

// A stored name keeps its iid; the packet carries the caller's iids; the
// next new name is numbered after the largest stored iid.
TEST(PerfettoTracks, InitTrackApiMergesTheCallersNames)
{
    const pb::Trace trace = decode(write_trace_in_child([] {
        track_data_t first{100, 7, {{"a", 3}}, {}, {}};
        init_track_api(first);
        track_data_t second{100, 7, {{"a", 5}, {"b", 6}}, {}, {{"x", 4}}};
        init_track_api(second);
        add_slice(100, 7, "c");
        add_slice(100, 7, "a");
    }));
    // Layout: packet 2 is the first table, 3 redescribes the thread, 4 carries the second call's
    // table, 5 interns "c", and 6 and 7 are the events. The largest stored iid after the merge is
    // 6 ("b"), so "c" gets 7. "a" keeps its stored iid 3, even though packet 4 carried 5 for it.
    ASSERT_EQ(trace.packet_size(), 8);
    EXPECT_EQ(interned_of(trace.packet(2)).names, (Entries{{3, "a"}}));
    EXPECT_TRUE(trace.packet(3).track_descriptor().has_thread());
    const Interned merged = interned_of(trace.packet(4));
    EXPECT_EQ(merged.names, (Entries{{5, "a"}, {6, "b"}}));
    EXPECT_EQ(merged.args, (Entries{{4, "x"}}));
    EXPECT_TRUE(merged.cats.empty());
    EXPECT_EQ(interned_of(trace.packet(5)).names, (Entries{{7, "c"}}));
    EXPECT_EQ(trace.packet(6).track_event().name_iid(), 7u);
    EXPECT_EQ(trace.packet(7).track_event().name_iid(), 3u);
}

// Annotation names placed by the caller are used without a packet of their own.
TEST(PerfettoTracks, InitTrackApiArgsNamesServeLaterArguments)
{
    const pb::Trace trace = decode(write_trace_in_child([] {
        add_slice(100, 7, "K");
        track_data_t names{100, 7, {}, {}, {{"N", 8}}};
        init_track_api(names);
        debug_data_c_t args{};
        args.name_size = 1;
        args.name_values[0].name = "N";
        args_set_int(&args.name_values[0].value, 5);
        slice_data_t slice = named_slice(7, "K");
        add_slice_c(&slice, &args);
    }));
    // Packet 5 is init_track_api's table with N at 8. Event 6 uses 8, and no packet in between
    // interns N again.
    ASSERT_EQ(trace.packet_size(), 7);
    EXPECT_EQ(interned_of(trace.packet(5)).args, (Entries{{8, "N"}}));
    EXPECT_EQ(trace.packet(6).track_event().debug_annotations(0).name_iid(), 8u);
}

// Annotation names are interned per track, once.
TEST(PerfettoTracks, AnnotationNamesAreInternedOncePerTrack)
{
    const pb::Trace trace = decode(write_trace_in_child([] {
        debug_data_c_t args{};
        args.name_size = 1;
        args.name_values[0].name = "N";
        args_set_int(&args.name_values[0].value, 1);
        // The second slice on tid 7 reuses the interned N. Tid 8 is a new track on sequence 2 and
        // interns N again, also as iid 1, because iids are counted per track.
        for (uint32_t tid : {7u, 7u, 8u}) {
            slice_data_t slice = named_slice(tid, "K");
            add_slice_c(&slice, &args);
        }
    }));
    std::vector<std::pair<uint32_t, Entries>> interned;
    for (const pb::TracePacket &packet : trace.packet())
        if (!interned_of(packet).args.empty())
            interned.push_back({packet.trusted_packet_sequence_id(), interned_of(packet).args});
    const std::vector<std::pair<uint32_t, Entries>> expected = {{1, {{1, "N"}}}, {2, {{1, "N"}}}};
    EXPECT_EQ(interned, expected);
}

// A new name gets one more than the largest iid of its table. A table that
// holds the largest iid cannot intern: the event is written without a name.
TEST(PerfettoTracks, IidRule)
{
    // The caller's name table, the iid "new" is expected to get, and whether an interning entry
    // for it is expected.
    struct Case {
        std::unordered_map<std::string, uint32_t> names;
        uint64_t name_iid;
        bool interned;
    };
    // Traced: {p 2, q 9} has largest 9, so "new" gets 10; {p 0} gives 1; 4294967294 gives
    // 4294967295. With 4294967295 (UINT32_MAX) already stored, no larger iid exists, so name_iid
    // reads as 0 and no entry is written.
    const Case cases[] = {
        {{}, 1, true},
        {{{"p", 2}, {"q", 9}}, 10, true},
        {{{"p", 0}}, 1, true},
        {{{"p", 9}, {"q", 2}}, 10, true},
        {{{"p", 4294967294u}}, 4294967295u, true},
        {{{"p", 4294967295u}}, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name_iid);
        // Each case runs in its own child, because a writer's shut-down is final.
        const pb::Trace trace = decode(write_trace_in_child([&] {
            track_data_t track{100, 7, c.names, {}, {}};
            init_track_api(track);
            add_slice(100, 7, "new");
        }));
        const pb::TracePacket &event = last_event(trace);
        EXPECT_EQ(event.track_event().name_iid(), c.name_iid);
        ASSERT_GE(trace.packet_size(), 2);
        // Any interning packet for "new" comes just before the event.
        const pb::TracePacket &before = trace.packet(trace.packet_size() - 2);
        // For the case that cannot intern, this looks for an entry at iid 0 and requires there to
        // be none.
        EXPECT_EQ(interned_of(before).names.count({c.name_iid, "new"}), c.interned ? 1u : 0u);
    }
}

// An annotation name that cannot be interned is written as its text.
TEST(PerfettoTracks, ExhaustedAnnotationNamesAreWrittenAsText)
{
    const pb::Trace trace = decode(write_trace_in_child([] {
        // The annotation table already holds UINT32_MAX, so "new" cannot be numbered and is
        // written as text, while "full" keeps its stored iid.
        track_data_t track{100, 7, {}, {}, {{"full", 4294967295u}}};
        init_track_api(track);
        debug_data_c_t args{};
        args.name_size = 2;
        args.name_values[0].name = "new";
        args_set_int(&args.name_values[0].value, 5);
        args.name_values[1].name = "full";
        args_set_int(&args.name_values[1].value, 6);
        slice_data_t slice = named_slice(7, "K");
        add_slice_c(&slice, &args);
    }));
    const pb::TrackEvent &event = last_event(trace).track_event();
    ASSERT_EQ(event.debug_annotations_size(), 2);
    EXPECT_FALSE(event.debug_annotations(0).has_name_iid());
    EXPECT_EQ(event.debug_annotations(0).name(), "new");
    EXPECT_EQ(event.debug_annotations(0).int_value(), 5);
    EXPECT_EQ(event.debug_annotations(1).name_iid(), 4294967295u);
    // No packet may intern "new" under iid 0 either.
    for (const pb::TracePacket &packet : trace.packet())
        EXPECT_EQ(interned_of(packet).args.count({0, "new"}), 0u);
}

TEST(PerfettoTracks, ProcessUuids)
{
    struct Case {
        const char *what;
        std::function<void()> scenario;
        std::vector<ProcessPacket> processes;
    };
    // Each expected list gives, in order, the process descriptor (empty name) and then one naming
    // packet per name. set_data_type_api(RB5_tracer) brings in a pid 2 process whose naming packet
    // carries "RB5".
    const Case cases[] = {
        {"fresh process counts itself", [] { name_track(100, 7, "P", nullptr); },
         {{8195, 8195, 100, ""}, {8195, 8195, 100, "P"}}},
        {"after the device process",
         [] {
             set_data_type_api(RB5_tracer);
             name_track(100, 7, "P", nullptr);
         },
         {{8194, 8194, 2, ""}, {8194, 8194, 2, "RB5"}, {8196, 8196, 100, ""}, {8196, 8196, 100, "P"}}},
        {"renaming the device process",
         [] {
             set_data_type_api(RB5_tracer);
             name_track(2, 0, "P", nullptr);
         },
         {{8194, 8194, 2, ""}, {8194, 8194, 2, "RB5"}, {8194, 8194, 2, "P"}}},
        {"device process never shares a uuid",
         [] {
             name_track(100, 7, "P", nullptr);
             set_data_type_api(RB5_tracer);
         },
         {{8195, 8195, 100, ""}, {8195, 8195, 100, "P"}, {8196, 8196, 2, ""}, {8196, 8196, 2, "RB5"}}},
        {"naming twice",
         [] {
             // Naming twice gives one descriptor and two naming packets, both with the same uuid.
             name_track(100, 7, "P", nullptr);
             name_track(100, 7, "Q", nullptr);
         },
         {{8195, 8195, 100, ""}, {8195, 8195, 100, "P"}, {8195, 8195, 100, "Q"}}},
        {"a thread name enters no process",
         [] {
             // A thread-only name for pid 100 writes no process packet, so pid 101 gets the uuid a
             // fresh process gets in the first case.
             name_track(100, 7, nullptr, "M");
             name_track(101, 7, "P", nullptr);
         },
         {{8195, 8195, 101, ""}, {8195, 8195, 101, "P"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(process_packets(decode(write_trace_in_child(c.scenario))), c.processes);
    }
}

TEST(PerfettoTracks, ThreadNamingPackets)
{
    struct Case {
        const char *what;
        std::function<void()> scenario;
        std::vector<std::string> thread_names; // per thread packet; "-" for none
    };
    // "-" marks a thread descriptor without a name. A new thread's first descriptor is unnamed and
    // the naming packet follows, except in an RB5_TT trace, where the first one already carries a
    // name.
    const Case cases[] = {
        {"process name only", [] { name_track(100, 7, "P", nullptr); }, {}},
        {"new thread", [] { name_track(100, 7, nullptr, "M"); }, {"-", "M"}},
        {"second naming",
         [] {
             name_track(100, 7, nullptr, "M");
             name_track(100, 7, nullptr, "N");
         },
         {"-", "M", "N"}},
        {"new thread of a TT trace",
         [] {
             set_data_type_api(RB5_TT);
             name_track(100, 7, nullptr, "M");
         },
         {"ZAZ", "M"}},
        {"redescribed track loses the name",
         [] {
             name_track(100, 7, nullptr, "M");
             track_data_t track{100, 7, {}, {}, {}};
             // Redescribing the track through init_track_api writes a descriptor without the name.
             init_track_api(track);
         },
         {"-", "M", "-"}},
        {"nothing to name", [] { name_track(100, 7, nullptr, nullptr); }, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const pb::Trace trace = decode(write_trace_in_child(c.scenario));
        std::vector<std::string> names;
        for (const pb::TracePacket &packet : trace.packet()) {
            if (!packet.track_descriptor().has_thread())
                continue;
            const pb::ThreadDescriptor &thread = packet.track_descriptor().thread();
            // Each case has one thread, which is expected on sequence 1.
            EXPECT_EQ(packet.trusted_packet_sequence_id(), 1u);
            names.push_back(thread.has_thread_name() ? thread.thread_name() : "-");
        }
        EXPECT_EQ(names, c.thread_names);
    }
}

// Thread track ids end at 4096, below the counter tracks' range: further
// threads get no track and their slices and counters are dropped.
TEST(PerfettoTracks, ThreadTrackIdsStopBelowTheCounterRange)
{
    // Stderr is captured to check the limit warning at the end.
    testing::internal::CaptureStderr();
    const pb::Trace trace = decode(write_trace_in_child([] {
        // Tids 0 to 4096 are 4097 threads. The first 4096 take ids 1 to 4096, and tid 4096 gets
        // none, so its slice, naming and first counter are dropped.
        for (uint32_t tid = 0; tid <= 4096; ++tid)
            add_slice(100, tid, "K");
        name_track(100, 4096, nullptr, "M");
        counter_data_t counter{};
        counter.pid = 100;
        counter.tid = 4096;
        counter.counter_size = 1;
        counter.counters[0] = {"C", 1};
        add_counter_api(&counter);
        // The expected trace still ends with a counter of value 1 on sequence 4097, so this second
        // counter, with pid -1, is written.
        counter.pid = -1;
        add_counter_api(&counter);
    }));
    const std::string errors = testing::internal::GetCapturedStderr();
    std::map<uint64_t, int> descriptors_per_uuid;
    uint32_t largest_sequence_with_events = 0;
    for (const pb::TracePacket &packet : trace.packet()) {
        if (packet.has_track_descriptor())
            ++descriptors_per_uuid[packet.track_descriptor().uuid()];
        if (packet.has_track_event() && !packet.track_event().has_counter_value())
            largest_sequence_with_events = std::max(largest_sequence_with_events, packet.trusted_packet_sequence_id());
    }
    // 4096 thread uuids and one more, 4097, which has a single descriptor.
    EXPECT_EQ(descriptors_per_uuid.size(), 4097u);
    EXPECT_EQ(descriptors_per_uuid.rbegin()->first, 4097u);
    EXPECT_EQ(descriptors_per_uuid[4097], 1);
    // Counter events are left out, so only slice events count toward this largest sequence.
    EXPECT_EQ(largest_sequence_with_events, 4096u);
    EXPECT_EQ(last_event(trace).track_event().counter_value(), 1);
    EXPECT_EQ(last_event(trace).trusted_packet_sequence_id(), 4097u);
    EXPECT_NE(errors.find("thread track limit"), std::string::npos) << errors;
}
