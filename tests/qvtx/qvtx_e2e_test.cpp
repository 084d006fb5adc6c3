// End to end: the sample program of the platform stand-in traced with --qvtx
// and --proto through an independent launch shows its nested ranges, its
// overlapping ranges and its marks on lane 5 of both traces.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cJSON.h"
#include "convert_util.h"
#include "free_port.h"
#include "pftrace_reader.h"
#include "tracer_run.h"

using namespace qv_test;
using namespace tracer_test;
using namespace std::chrono_literals;

namespace {

// One annotation slice of the JSON trace.
struct RangeEvent {
    std::string name;
    unsigned tid = 0;
    unsigned long long ts = 0;
    unsigned long long dur = 0;
    std::string payload;  // the "payload" member of "args", unformatted; "" when none

    unsigned long long end() const { return ts + dur; }
};

std::vector<RangeEvent> lane_five_events(const std::string &path)
{
    std::vector<RangeEvent> out;
    for (const std::string &text : trace_events(path)) {
        cJSON *e = cJSON_Parse(text.c_str());
        if (cJSON_GetObjectItem(e, "pid")->valueint == 5) {
            RangeEvent r;
            r.name = cJSON_GetObjectItem(e, "name")->valuestring;
            r.tid = static_cast<unsigned>(cJSON_GetObjectItem(e, "tid")->valuedouble);
            r.ts = static_cast<unsigned long long>(cJSON_GetObjectItem(e, "ts")->valuelonglong);
            r.dur = static_cast<unsigned long long>(cJSON_GetObjectItem(e, "dur")->valuelonglong);
            cJSON *payload = cJSON_GetObjectItem(cJSON_GetObjectItem(e, "args"), "payload");
            if (payload != nullptr) {
                char *p = cJSON_PrintUnformatted(payload);
                r.payload = p;
                cJSON_free(p);
            }
            out.push_back(r);
        }
        cJSON_Delete(e);
    }
    return out;
}

}  // namespace

TEST(QvtxEndToEnd, SampleRangesAndMarksOnLaneFive)
{
    TracerSandbox box;
    const int port = free_port();
    Child target(traced_program(box, port, {platform_program("qv_sample_app"), "--no-child"}));
    RunResult r = box.run(independent_launch(port, {"--qvtx", "--name", "sample"}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(target.wait(60s), 0);
    const std::string dir = output_folder(box);
    ASSERT_FALSE(dir.empty());

    // In the order the pairs complete. Pushes carry their nesting depth as
    // "id" (lanes 1 to 3, threads 257 to 259); the two overlapping start/end
    // ranges take lanes 1 and 2; a mark's payload is not shown.
    const std::vector<RangeEvent> got = lane_five_events(dir + "/sample.json");
    const std::vector<std::pair<std::string, unsigned>> want = {
        {"sample start", 769}, {"inner", 259}, {"overlap A", 513}, {"overlap B", 514},
        {"compute", 258},      {"sample end", 769}, {"main", 257},
    };
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].name, want[i].first) << i;
        EXPECT_EQ(got[i].tid, want[i].second) << i;
        EXPECT_EQ(got[i].payload, got[i].name == "compute" ? R"({"type":"int64","value":42})" : "") << i;
    }
    const RangeEvent &start_mark = got[0], &inner = got[1], &a = got[2], &b = got[3], &compute = got[4],
                     &end_mark = got[5], &main_range = got[6];
    EXPECT_EQ(start_mark.dur, 0u);
    EXPECT_EQ(end_mark.dur, 0u);
    // Nested: main holds compute, which holds inner and both overlapping ranges.
    EXPECT_LE(start_mark.ts, main_range.ts);
    EXPECT_LE(main_range.ts, compute.ts);
    EXPECT_LE(compute.ts, inner.ts);
    EXPECT_LE(inner.end(), a.ts);
    EXPECT_LE(b.end(), compute.end());
    EXPECT_LE(compute.end(), end_mark.ts);
    EXPECT_LE(end_mark.ts, main_range.end());
    // Overlapping without nesting: B starts inside A and ends after it.
    EXPECT_LT(a.ts, b.ts);
    EXPECT_LT(b.ts, a.end());
    EXPECT_LT(a.end(), b.end());

    // The Perfetto trace holds the same slices, without annotations, with
    // durations in whole microseconds.
    std::vector<DecodedSlice> slices;
    ASSERT_TRUE(read_pftrace(dir + "/sample.pftrace", slices));
    std::vector<std::string> lane_five, expected;
    for (const DecodedSlice &s : slices)
        if (s.pid == 5)
            lane_five.push_back(s.str());
    for (const RangeEvent &e : got)
        expected.push_back("5/" + std::to_string(e.tid) + " " + e.name + " [] " + (e.dur != 0 ? "X" : "i") +
                           " ts=" + std::to_string(e.ts) + " dur=" + std::to_string(e.dur / 1000) + " flows= args=");
    EXPECT_EQ(lane_five, expected);
}
