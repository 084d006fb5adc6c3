// Counter tracks (global, process, thread) and their value packets.
#include <climits>

#include <gtest/gtest.h>

#include "proto_api.h"
#include "trace_file.h"

namespace {

// One line per packet, naming only the fields it carries.
std::string summarize(const pb::TracePacket &packet)
{
    // Always starts with the sequence id; each further part appears only when the packet has that
    // field, so a field set to zero still shows, as in "ts 0".
    std::string s = "seq " + std::to_string(packet.trusted_packet_sequence_id());
    if (packet.has_timestamp())
        s += " ts " + std::to_string(packet.timestamp());
    if (packet.has_sequence_flags())
        s += " flags " + std::to_string(packet.sequence_flags());
    if (packet.has_trace_packet_defaults())
        s += " defaults " + std::to_string(packet.trace_packet_defaults().track_event_defaults().track_uuid());
    if (packet.has_track_descriptor()) {
        const pb::TrackDescriptor &d = packet.track_descriptor();
        s += " track " + std::to_string(d.uuid());
        if (d.has_name())
            s += " '" + d.name() + "'";
        if (d.has_parent_uuid())
            s += " parent " + std::to_string(d.parent_uuid());
        if (d.has_process())
            s += " process " + std::to_string(d.process().pid());
        if (d.has_thread())
            s += " thread " + std::to_string(d.thread().pid()) + "/" + std::to_string(d.thread().tid());
        // " count" for a counter track whose unit is UNIT_COUNT, " counter?" for any other unit.
        if (d.has_counter())
            s += d.counter().unit() == pb::CounterDescriptor::UNIT_COUNT ? " count" : " counter?";
    }
    if (packet.has_track_event()) {
        const pb::TrackEvent &e = packet.track_event();
        // Only a counter event that carries a value and no interned name is shown with its value;
        // any other track event shows as " event".
        if (e.type() == pb::TrackEvent::TYPE_COUNTER && e.has_counter_value() && !e.has_name_iid())
            s += " counter " + std::to_string(e.counter_value());
        else
            s += " event";
    }
    if (packet.has_system_info())
        s += " sys";
    if (packet.has_interned_data())
        s += " interned";
    return s;
}

// Decodes the trace and summarizes its packets in the order they appear.
std::vector<std::string> summaries(const std::string &file)
{
    std::vector<std::string> lines;
    const pb::Trace trace = decode(file);
    for (const pb::TracePacket &packet : trace.packet())
        lines.push_back(summarize(packet));
    return lines;
}

// Fills one record, counting values in counter_size, and hands it to add_counter_api; callers give
// no more values than counters holds.
void record(int64_t pid, int64_t tid, uint64_t ts, std::vector<counter_value_t> values)
{
    counter_data_t data{};
    data.pid = pid;
    data.tid = tid;
    data.ts = ts;
    for (const counter_value_t &value : values)
        data.counters[data.counter_size++] = value;
    add_counter_api(&data);
}

// Adds a slice named "K" with no arguments and ts left at 0, so its event shows as "ts 0 event";
// it gives a thread a track before a counter uses it.
void slice_on(uint32_t pid, uint32_t tid)
{
    debug_data_c_t args{};
    slice_data_t slice{};
    slice.pid = pid;
    slice.tid = tid;
    slice.event_name = "K";
    add_slice_c(&slice, &args);
}

} // namespace

TEST(PerfettoCounters, TracksAndValues)
{
    struct Case {
        const char *what;
        std::function<void()> scenario;
        std::vector<std::string> packets;
    };
    // In the expectations thread tracks number 1, 2, … in order of first use, counter tracks 4097
    // upward, each on its own sequence id, the first new process track is 8195, and pid 2 after
    // set_data_type_api(RB5_tracer) is 8194.
    const Case cases[] = {
        {"thread counter, again, then a global one of the same name",
         [] {
             // Thread 100/7 gets thread track 1, and counter N hangs from it as track 4097.
             record(100, 7, 5000, {{"N", 3}});
             // Same pid, tid and name: track 4097 is reused and only a value packet follows.
             record(100, 7, 6000, {{"N", 4}});
             // pid -1 makes the counter global: a second track 4098 with parent 0, though the name
             // matches.
             record(-1, 7, 7000, {{"N", -9}});
         },
         {"seq 1 flags 1 defaults 1", "seq 1 track 1 thread 100/7",
          "seq 4097 flags 1 defaults 4097", "seq 4097 flags 2 track 4097 'N' parent 1 count",
          "seq 4097 ts 5000 counter 3", "seq 4097 ts 6000 counter 4",
          "seq 4098 flags 1 defaults 4098", "seq 4098 flags 2 track 4098 'N' parent 0 count",
          "seq 4098 ts 7000 counter -9"}},
        {"an empty record enters no process",
         [] {
             // Records with no values write nothing, not even a process or thread track; only
             // set_track_name_api brings packets, both for process 102.
             record(100, -1, 1, {});
             record(101, 7, 1, {});
             track_name_t name{102, 0, "P", nullptr};
             set_track_name_api(&name);
         },
         {"seq 8195 flags 1 defaults 8195 track 8195 process 102", "seq 8195 track 8195 process 102"}},
        {"a global counter ignores tid",
         [] { record(-5, 0, 1, {{"G", 1}}); },
         {"seq 4097 flags 1 defaults 4097", "seq 4097 flags 2 track 4097 'G' parent 0 count",
          "seq 4097 ts 1 counter 1"}},
        {"one name twice in a record",
         [] { record(-1, -1, 9, {{"N", 1}, {"N", 2}}); },
         {"seq 4097 flags 1 defaults 4097", "seq 4097 flags 2 track 4097 'N' parent 0 count",
          "seq 4097 ts 9 counter 1", "seq 4097 ts 9 counter 2"}},
        {"global and process counters of one name, a new process",
         [] {
             // A global N first: track 4097, parent 0.
             record(-1, 0, 1, {{"N", 1}});
             // tid -1 makes a process counter: process 100 gets its track 8195 first, and its N is
             // a new track 4098 under it.
             record(100, -1, 2, {{"N", 2}});
         },
         {"seq 4097 flags 1 defaults 4097", "seq 4097 flags 2 track 4097 'N' parent 0 count",
          "seq 4097 ts 1 counter 1", "seq 8195 flags 1 defaults 8195 track 8195 process 100",
          "seq 4098 flags 1 defaults 4098", "seq 4098 flags 2 track 4098 'N' parent 8195 count",
          "seq 4098 ts 2 counter 2"}},
        {"the device process already has a track",
         [] {
             // Writes the system info and process 2's track 8194 at once, so the later counter for
             // pid 2 finds its parent and adds no process track.
             set_data_type_api(RB5_tracer);
             record(2, -1, 1, {{"N", 1}});
         },
         {"seq 1 sys", "seq 8194 flags 1 defaults 8194 track 8194 process 2", "seq 8194 track 8194 process 2",
          "seq 4097 flags 1 defaults 4097", "seq 4097 flags 2 track 4097 'N' parent 8194 count",
          "seq 4097 ts 1 counter 1"}},
        {"a thread that carries slices",
         [] {
             slice_on(100, 7);
             slice_on(100, 8);
             // Thread 100/8 got track 2 from its slice, so the counter's parent is 2 and no thread
             // track is written again.
             record(100, 8, 1, {{"N", 1}});
         },
         {"seq 1 flags 1 defaults 1", "seq 1 track 1 thread 100/7", "seq 1 interned", "seq 1 ts 0 event",
          "seq 2 flags 1 defaults 2", "seq 2 track 2 thread 100/8", "seq 2 interned", "seq 2 ts 0 event",
          "seq 4097 flags 1 defaults 4097", "seq 4097 flags 2 track 4097 'N' parent 2 count",
          "seq 4097 ts 1 counter 1"}},
        {"names differ by case; the empty name is a name",
         [] { record(-1, -1, 1, {{"n", 1}, {"N", 2}, {"", 3}}); },
         {"seq 4097 flags 1 defaults 4097", "seq 4097 flags 2 track 4097 'n' parent 0 count",
          "seq 4097 ts 1 counter 1", "seq 4098 flags 1 defaults 4098",
          "seq 4098 flags 2 track 4098 'N' parent 0 count", "seq 4098 ts 1 counter 2",
          "seq 4099 flags 1 defaults 4099", "seq 4099 flags 2 track 4099 '' parent 0 count",
          "seq 4099 ts 1 counter 3"}},
        {"a value without a name is skipped",
         [] { record(-1, -1, 1, {{nullptr, 1}, {"M", 2}}); },
         {"seq 4097 flags 1 defaults 4097", "seq 4097 flags 2 track 4097 'M' parent 0 count",
          "seq 4097 ts 1 counter 2"}},
        {"extreme values and times",
         [] { record(-1, -1, 0, {{"V", INT64_MIN}, {"V", INT64_MAX}, {"V", 0}}); },
         {"seq 4097 flags 1 defaults 4097", "seq 4097 flags 2 track 4097 'V' parent 0 count",
          "seq 4097 ts 0 counter -9223372036854775808", "seq 4097 ts 0 counter 9223372036854775807",
          "seq 4097 ts 0 counter 0"}},
    };
    // Each scenario's whole packet list must match, in order.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(summaries(write_trace_in_child(c.scenario)), c.packets);
    }
}

// Counter track ids end at 8193, below the process tracks' range: further
// counter names are dropped, known ones keep their values.
TEST(PerfettoCounters, CounterTrackIdsStopBelowTheProcessRange)
{
    // Captures stderr around the run so the message about the limit can be looked for.
    testing::internal::CaptureStderr();
    const std::string file = write_trace_in_child([] {
        static std::vector<std::string> names;
        // 4098 names, c0 to c4097: one more than the 4097 ids from 4097 to 8193.
        for (int i = 0; i <= 4097; ++i)
            names.push_back("c" + std::to_string(i));
        counter_data_t data{};
        data.pid = -1;
        for (const std::string &name : names) {
            data.counters[data.counter_size++] = {name.c_str(), 1};
            // Sends the record each time it holds COUNTER_DATA_CAPACITY values and starts the next
            // one empty.
            if (data.counter_size == COUNTER_DATA_CAPACITY) {
                add_counter_api(&data);
                data.counter_size = 0;
            }
        }
        // c0 already has a track, so its new value is still written after the limit is reached.
        data.counters[data.counter_size++] = {"c0", 2};
        add_counter_api(&data);
        // Writes the system info and pid 2's track after everything else, so they are the last
        // packets.
        set_data_type_api(RB5_tracer);
    });
    const std::string errors = testing::internal::GetCapturedStderr();
    const pb::Trace trace = decode(file);
    int counter_tracks = 0;
    uint64_t largest = 0;
    for (const pb::TracePacket &packet : trace.packet()) {
        if (packet.track_descriptor().has_counter()) {
            ++counter_tracks;
            largest = std::max(largest, packet.track_descriptor().uuid());
        }
    }
    // c0 to c4096 got tracks 4097 to 8193; c4097 got none.
    EXPECT_EQ(counter_tracks, 4097);
    EXPECT_EQ(largest, 8193u);
    const std::vector<std::string> tail = {
        "seq 4097 ts 0 counter 2", "seq 1 sys", "seq 8194 flags 1 defaults 8194 track 8194 process 2",
        "seq 8194 track 8194 process 2"};
    std::vector<std::string> last;
    // The last four packets: c0's late value on its sequence 4097, then what set_data_type_api
    // wrote.
    for (int i = trace.packet_size() - 4; i < trace.packet_size(); ++i)
        last.push_back(summarize(trace.packet(i)));
    EXPECT_EQ(last, tail);
    // The dropped name must be reported on stderr.
    EXPECT_NE(errors.find("counter track limit"), std::string::npos) << errors;
}

// A count above the record's capacity reads no further than its array.
TEST(PerfettoCounters, CountAboveCapacity)
{
    const std::string file = write_trace_in_child([] {
        static counter_data_t data{};
        data.pid = -1;
        // counter_size 1000 is more values than the record holds; only COUNTER_DATA_CAPACITY
        // values are read.
        data.counter_size = 1000;
        for (uint32_t i = 0; i < COUNTER_DATA_CAPACITY; ++i)
            data.counters[i] = {"N", static_cast<int64_t>(i)};
        add_counter_api(&data);
        // A null record adds no packets.
        add_counter_api(nullptr);
    });
    // Two packets for the one track N, then one value packet per value read.
    EXPECT_EQ(summaries(file).size(), 2u + COUNTER_DATA_CAPACITY);
}
