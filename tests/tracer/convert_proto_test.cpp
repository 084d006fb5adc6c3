// With --proto every converted record also becomes a Perfetto slice; read the
// ".pftrace" back and compare. The conversion runs in a child process because
// the trace library shuts the protobuf runtime down when it closes its file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"
#include "convert_util.h"
#include "pftrace_reader.h"
#include "run_settings.h"
#include "temp_dir.h"
#include "work_thread.h"

using namespace qv_test;
using namespace tracer_test;

namespace {

// Converts the batches with --proto in a child; false when the child failed.
bool convert_with_proto(const std::string &dir, const std::vector<std::string> &batches)
{
    const int state = run_in_child(
        [&] {
            PROTO_ENABLE = true;
            hash_pid = 2;
            convert_in(dir, batches);
            return 0;
        },
        std::chrono::seconds(60));
    return state == 0;
}

}  // namespace

TEST(ProtoConversion, SlicesMatchTheRecords)
{
    TempDir dir;
    const std::vector<std::string> batches = {
        // One batch: host call with a flow start and a string argument; a
        // true argument is written as 1.
        R"([{"pid":1,"name":"qvLaunchKernel","cat":"api","ph":"X","ts":10,"dur":5000,)"
        R"("args":{"thread_id":7,"co_id":5,"launch":true,"api_name":"qvLaunchKernel"}}])",
        // Next batch: device kernel on device 1, stream 4, with grid and block
        // members flattened. Durations are written in whole microseconds.
        R"([{"pid":2,"name":"vec_kernel","tid":3,"cat":"kern","ph":"X","ts":20,"dur":3999,)"
        R"("args":{"device_id":1,"stream_id":4,"co_id":5,"launch":true,"grid":{"x":2,"y":1},)"
        R"("block":{"x":64},"note":null}},)"
        // Invalid time: phase A, dur kept; class 0 has no category.
        R"({"pid":0,"name":"late","cat":"misc","ph":"X","ts":0,"dur":9000,"args":{"v":-3}},)"
        // A "mem" key without a "mem" member stops the scan: no slot for "after".
        R"({"pid":2,"name":"copy","cat":"c","ph":"X","ts":30,"dur":999,"args":{"memory":null,"after":1}},)"
        // A wanted flow without co_id: timed event only, no slice.
        R"({"pid":1,"name":"lost","cat":"api","ph":"X","ts":40,"dur":2,"args":{"launch":true}}])",
    };
    ASSERT_TRUE(convert_with_proto(dir.path(), batches));

    std::vector<DecodedSlice> slices;
    ASSERT_TRUE(read_pftrace(dir / "t.pftrace", slices));
    std::vector<std::string> got;
    for (const DecodedSlice &s : slices)
        got.push_back(s.str());
    const std::vector<std::string> expected = {
        "1/7 qvLaunchKernel [] X ts=10 dur=5 flows=5; "
        "args=thread_id=7;co_id=5;launch=1;api_name=\"qvLaunchKernel\";",
        "258/1024 vec_kernel [4] X ts=20 dur=3 flows=5; "
        "args=device_id=1;stream_id=4;co_id=5;launch=1;grid_x=2;grid_y=1;block_x=64;",
        "0/0 late [] A ts=0 dur=9 flows= args=v=-3;",
        "2/0 copy [c] X ts=30 dur=0 flows= args=",
    };
    EXPECT_EQ(got, expected);

    // The JSON trace holds the same records, with flow ids that carry the
    // process number (2 * 2^24 + 5).
    std::vector<std::string> events = trace_events(dir / "t.json");
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[1], R"({"ph":"s","id":33554437,"ts":10,"name":"Launch","pid":1,"cat":"Launch","tid":7})");
    EXPECT_EQ(events[3], R"({"ph":"f","id":33554437,"ts":20,"name":"Launch","pid":258,"bp":"e","cat":"Launch","tid":1024})");
}

// The ".pftrace" cannot be opened: it is named as not written, and the JSON
// trace is converted in full without it.
TEST(ProtoConversion, UnwritableTraceLeavesTheJsonTraceWhole)
{
    TempDir dir;
    // A folder where the ".pftrace" should be: it cannot be opened for writing,
    // and the console says why.
    ASSERT_EQ(mkdir((dir / "t.pftrace").c_str(), 0700), 0);
    const int state = run_in_child(
        [&] {
            PROTO_ENABLE = true;
            Outcome out = convert_in(dir.path(), {R"([{"pid":0,"name":"a","cat":"c","ph":"X","ts":1,"dur":1,"args":{}}])",
                                                  R"([{"pid":0,"name":"b","cat":"c","ph":"X","ts":2,"dur":1,"args":{}}])"});
            bool ok = out.messages == std::vector<std::string>{"Can not open trace file %s: %s",
                                                               "Proto file can not open.\n",
                                                               "Output file not written completely: \t%s"} &&
                      out.events == std::vector<std::string>{
                                        R"({"args":{},"ph":"X","ts":1,"dur":1,"name":"a","pid":0,"cat":"c","tid":0})",
                                        R"({"args":{},"ph":"X","ts":2,"dur":1,"name":"b","pid":0,"cat":"c","tid":0})"} &&
                      PROTO_UNWRITTEN && CONSUMER_FINISHED.load() &&
                      out.logged[0] == "ERROR Can not open trace file " + dir / "t.pftrace" + ": Is a directory";
            // Puts after the consumer ended return at once, even past the ring's size.
            for (int i = 0; i < 5000; ++i)
                Produce_data(&gTracerStrRingBuffer, "[]");
            return ok ? 0 : 1;
        },
        std::chrono::seconds(60));
    EXPECT_EQ(state, 0);
}

// Argument slots: a true-valued argument takes the next slot with the value 1,
// whatever an earlier record of the same batch left there; "block", "grid" and
// "mem" groups are flattened once per member that names them, and a named
// group that is missing stops the scan after what was already flattened.
TEST(ProtoConversion, ArgumentSlotsAcrossRecordsAndGroups)
{
    struct Case {
        const char *what;
        std::string batch;
        std::vector<std::string> slices;
    } cases[] = {
        {"true-valued slots hold 1, not the batch's earlier values",
         R"([{"pid":0,"name":"a","cat":"c","ph":"X","ts":10,"dur":5,"args":{"x":42,"s":"str"}},)"
         R"({"pid":0,"name":"b","cat":"c","ph":"X","ts":11,"dur":5,"args":{"f":true,"g":true}}])",
         {"0/0 a [] X ts=10 dur=0 flows= args=x=42;s=\"str\";",
          "0/0 b [] X ts=11 dur=0 flows= args=f=1;g=1;"}},
        {"every member naming a group flattens it; only numbers, by their int value",
         R"([{"pid":2,"name":"a","cat":"c","ph":"X","ts":10,"dur":5,"args":)"
         R"({"grid":{"x":1,"y":2.7,"z":"s","w":5000000000},"blockgrid":null,"block":{"q":3}}}])",
         {"2/0 a [c] X ts=10 dur=0 flows= args=grid_x=1;grid_y=2;grid_w=2147483647;block_q=3;"
          "grid_x=1;grid_y=2;grid_w=2147483647;block_q=3;"}},
        {"a missing group stops the scan after the groups before it",
         R"([{"pid":2,"name":"a","cat":"c","ph":"X","ts":10,"dur":5,)"
         R"("args":{"blockgridmem":false,"grid":{"g":1},"block":{"b":1},"after":1}}])",
         {"2/0 a [c] X ts=10 dur=0 flows= args=block_b=1;grid_g=1;"}},
        {"a flattened name is cut to its slot, never inside a character",
         R"([{"pid":2,"name":"a","cat":"c","ph":"X","ts":10,"dur":5,"args":)"
         "{\"grid\":{\"abcdefghijklmnopqrstuvwxy\xC3\xA9z\":1,\"k\":2}}}]",
         {"2/0 a [c] X ts=10 dur=0 flows= args=grid_abcdefghijklmnopqrstuvwxy=1;grid_k=2;"}},
        {"groups are flattened on lane 2 only",
         R"([{"pid":3,"name":"a","cat":"c","ph":"X","ts":10,"dur":5,"args":{"grid":{"x":1}}},)"
         R"({"pid":2,"name":"b","cat":"c","ph":"X","ts":10,"dur":5,"args":{"thread_id":4,"grid":{"x":1}}}])",
         {"3/0 a [c] X ts=10 dur=0 flows= args=", "1/4 b [c] X ts=10 dur=0 flows= args=thread_id=4;"}},
    };
    for (const Case &c : cases) {
        TempDir dir;
        ASSERT_TRUE(convert_with_proto(dir.path(), {c.batch})) << c.what;
        std::vector<DecodedSlice> slices;
        ASSERT_TRUE(read_pftrace(dir / "t.pftrace", slices)) << c.what;
        std::vector<std::string> got;
        for (const DecodedSlice &s : slices)
            got.push_back(s.str());
        EXPECT_EQ(got, c.slices) << c.what;
    }
}
