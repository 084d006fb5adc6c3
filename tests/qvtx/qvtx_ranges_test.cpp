// Annotation records in, range and mark slices out. The pairing state lives
// for the whole process, so every scenario is a test case of its own (each
// test case runs in a process of its own).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert_util.h"
#include "pftrace_reader.h"
#include "run_settings.h"
#include "qvtx_ranges.h"
#include "temp_dir.h"
#include "work_thread.h"

namespace {

using tracer_test::Outcome;
using qv_test::TempDir;

// One annotation record of class 5.
std::string rec(const std::string &api, unsigned long long ts, const std::string &args,
                const std::string &extra = "")
{
    // extra is appended after args inside the object, so `,"payload":42` becomes a top-level
    // member; rec("qvtxMarkA", 1, "{}") gives {"pid":5,"name":"qvtxMarkA","ts":1,"args":{}}.
    return R"({"pid":5,"name":")" + api + R"(","ts":)" + std::to_string(ts) + R"(,"args":)" + args + extra + "}";
}

// Joins the records into one JSON array that is passed to convert_in as a single batch; no records
// give "[]".
std::string batch_of(const std::vector<std::string> &records)
{
    std::string batch = "[";
    for (const std::string &r : records)
        batch += (batch.size() > 1 ? "," : "") + r;
    return batch + "]";
}

// QVTX_ENABLE is set before every conversion and stays set afterwards for the rest of the process.
Outcome run_records(const std::string &dir, const std::vector<std::string> &records)
{
    // The annotation option is a process-wide flag that the converter reads; without it the
    // records are skipped, as WithoutTheOptionRecordsAreSkipped checks.
    QVTX_ENABLE = true;
    return tracer_test::convert_in(dir, {batch_of(records)});
}

// The record names the converter pairs: push/pop, start/end and mark. Other names such as the Ex
// and Domain forms appear as literals in the scenarios.
const char kPush[] = "qvtxRangePushA";
const char kPop[] = "qvtxRangePop";
const char kStart[] = "qvtxRangeStartA";
const char kEnd[] = "qvtxRangeEnd";
const char kMark[] = "qvtxMarkA";

// records are fed in order; events are the exact JSON lines expected, in output order; messages
// are the expected log lines, in order.
struct Scenario {
    const char *label;
    std::vector<std::string> records;
    std::vector<std::string> events;
    std::vector<std::string> messages;
};

// Makes gtest print only the label of a failing parameter instead of dumping its vectors.
void PrintTo(const Scenario &s, std::ostream *os)
{
    *os << s.label;
}

class AnnotationScenario : public testing::TestWithParam<Scenario> {};

// A fresh temp dir per case keeps each scenario's output files apart.
TEST_P(AnnotationScenario, YieldsItsSlices)
{
    TempDir dir;
    const Scenario &s = GetParam();
    Outcome out = run_records(dir.path(), s.records);
    EXPECT_EQ(out.events, s.events);
    EXPECT_EQ(out.messages, s.messages);
}

// Longer than the name field, so the cut in OverLongTextsAreCutOrLeftOut shows: the expected name
// holds 9 + 20470 = 20479 characters.
const std::string kLong(30000, 'x');

// Events come in the order ranges close, not open. The lane shows in tid: a push with id n gets
// 257 + n (0 gives 257, 3 gives 260, 6 gives 263), no id gives 256, and 65535 wraps to 256.
// Start/end lanes are 513, 514 and 515, reused as the scenarios show. An early start gets 512 +
// its id (7 gives 519), and every mark gets 769 with dur 0. dur is end ts minus start ts: for r3
// in StartEndLanes, 400 - 250 = 150.
const Scenario kScenarios[] = {
    {"NestedPushPop",
     {rec(kPush, 10, R"({"id":0,"name":"outer"})"), rec(kPush, 20, R"({"id":1,"name":"inner"})"),
      rec(kPop, 30, R"({"id":1})"), rec(kPop, 40, R"({"id":0})")},
     {R"({"args":{"id":1,"name":"inner"},"ph":"X","ts":20,"dur":10,"name":"inner","pid":5,"tid":258})",
      R"({"args":{"id":0,"name":"outer"},"ph":"X","ts":10,"dur":30,"name":"outer","pid":5,"tid":257})"},
     {}},
    {"PushOnTheSameLaneClosesTheOpenOne",
     {rec(kPush, 10, R"({"id":3,"name":"a"})"), rec(kPush, 15, R"({"id":3,"name":"b"})"),
      // A pop on an empty stack is opened; the next record of its lane closes it.
      rec(kPop, 20, R"({"id":2})"), rec(kPush, 26, R"({"id":2,"name":"c"})")},
     {R"({"args":{"id":3,"name":"a"},"ph":"X","ts":10,"dur":5,"name":"a","pid":5,"tid":260})",
      R"({"args":{"id":2},"ph":"X","ts":20,"dur":6,"name":"qvtxRangePop","pid":5,"tid":259})"},
     {}},
    {"PushWithoutIdUsesLaneZero",
     {rec("qvtxDomainRangePushEx", 5, R"({"name":"n","payload_size":"big"})"), rec("qvtxDomainRangePop", 9, "{}")},
     {R"({"args":{"name":"n","payload_size":"big"},"ph":"X","ts":5,"dur":4,"name":"n","pid":5,"tid":256})"},
     {}},
    {"PopBeforeItsPushEndsWithAnEarlierTime",
     {rec(kPush, 50, R"({"id":0,"name":"late"})"), rec(kPop, 40, R"({"id":0})")},
     // The difference is taken unsigned.
     {R"({"args":{"id":0,"name":"late"},"ph":"X","ts":50,"dur":-10,"name":"late","pid":5,"tid":257})"},
     {}},
    {"StartEndLanes",
     {rec(kStart, 100, R"({"id":1,"name":"r1"})"), rec(kStart, 150, R"({"id":2,"name":"r2"})"),
      rec(kEnd, 200, R"({"id":1})"), rec(kStart, 250, R"({"id":3,"name":"r3"})"), rec(kEnd, 300, R"({"id":2})"),
      rec(kEnd, 400, R"({"id":3})")},
     {R"({"args":{"id":1,"name":"r1"},"ph":"X","ts":100,"dur":100,"name":"r1","pid":5,"tid":513})",
      R"({"args":{"id":2,"name":"r2"},"ph":"X","ts":150,"dur":150,"name":"r2","pid":5,"tid":514})",
      R"({"args":{"id":3,"name":"r3"},"ph":"X","ts":250,"dur":150,"name":"r3","pid":5,"tid":513})"},
     {}},
    {"StartAfterAnEndWhileKeyOneIsOpen",
     {rec(kStart, 100, R"({"id":1,"name":"r1"})"), rec(kStart, 150, R"({"id":2,"name":"r2"})"),
      rec(kEnd, 200, R"({"id":2})"), rec(kStart, 250, R"({"id":3,"name":"r3"})"), rec(kEnd, 300, R"({"id":3})"),
      rec(kEnd, 350, R"({"id":1})")},
     {R"({"args":{"id":2,"name":"r2"},"ph":"X","ts":150,"dur":50,"name":"r2","pid":5,"tid":514})",
      R"({"args":{"id":3,"name":"r3"},"ph":"X","ts":250,"dur":50,"name":"r3","pid":5,"tid":514})",
      R"({"args":{"id":1,"name":"r1"},"ph":"X","ts":100,"dur":250,"name":"r1","pid":5,"tid":513})"},
     {}},
    {"StartAfterAnEndTakesTheLaneThatEndedLast",
     {rec(kStart, 100, R"({"id":1,"name":"r1"})"), rec(kStart, 150, R"({"id":2,"name":"r2"})"),
      rec(kStart, 160, R"({"id":3,"name":"r3"})"), rec(kEnd, 200, R"({"id":2})"),
      rec(kStart, 250, R"({"id":4,"name":"r4"})"), rec(kEnd, 300, R"({"id":4})"), rec(kEnd, 310, R"({"id":3})"),
      rec(kEnd, 320, R"({"id":1})")},
     {R"({"args":{"id":2,"name":"r2"},"ph":"X","ts":150,"dur":50,"name":"r2","pid":5,"tid":514})",
      R"({"args":{"id":4,"name":"r4"},"ph":"X","ts":250,"dur":50,"name":"r4","pid":5,"tid":514})",
      R"({"args":{"id":3,"name":"r3"},"ph":"X","ts":160,"dur":150,"name":"r3","pid":5,"tid":515})",
      R"({"args":{"id":1,"name":"r1"},"ph":"X","ts":100,"dur":220,"name":"r1","pid":5,"tid":513})"},
     {}},
    {"StartAfterEveryKeyEndedGoesBackToLaneOne",
     {rec(kStart, 100, R"({"id":1,"name":"r1"})"), rec(kStart, 150, R"({"id":2,"name":"r2"})"),
      rec(kEnd, 200, R"({"id":1})"), rec(kEnd, 300, R"({"id":2})"), rec(kStart, 350, R"({"id":3,"name":"r3"})"),
      rec(kEnd, 400, R"({"id":3})")},
     {R"({"args":{"id":1,"name":"r1"},"ph":"X","ts":100,"dur":100,"name":"r1","pid":5,"tid":513})",
      R"({"args":{"id":2,"name":"r2"},"ph":"X","ts":150,"dur":150,"name":"r2","pid":5,"tid":514})",
      R"({"args":{"id":3,"name":"r3"},"ph":"X","ts":350,"dur":50,"name":"r3","pid":5,"tid":513})"},
     {}},
    {"StartBelowPreTsKeepsItsOwnIdAsLane",
     {rec(kStart, 100, R"({"id":1,"name":"r1"})"), rec(kStart, 50, R"({"id":7,"name":"early"})"),
      // Lane state untouched by the early start: one lane after key 1.
      rec(kStart, 150, R"({"id":2,"name":"r2"})"), rec(kEnd, 160, R"({"id":2})"), rec(kEnd, 170, R"({"id":7})"),
      rec(kEnd, 180, R"({"id":1})")},
     {R"({"args":{"id":2,"name":"r2"},"ph":"X","ts":150,"dur":10,"name":"r2","pid":5,"tid":514})",
      R"({"args":{"id":7,"name":"early"},"ph":"X","ts":50,"dur":120,"name":"early","pid":5,"tid":519})",
      R"({"args":{"id":1,"name":"r1"},"ph":"X","ts":100,"dur":80,"name":"r1","pid":5,"tid":513})"},
     {}},
    {"RepeatedStartKeyIsRefused",
     {rec(kStart, 100, R"({"id":1,"name":"first"})"), rec(kStart, 120, R"({"id":1,"name":"second"})"),
      rec(kStart, 130, R"({"id":2,"name":"r2"})"), rec(kEnd, 200, R"({"id":1})"), rec(kEnd, 210, R"({"id":2})")},
     {R"({"args":{"id":1,"name":"first"},"ph":"X","ts":100,"dur":100,"name":"first","pid":5,"tid":513})",
      R"({"args":{"id":2,"name":"r2"},"ph":"X","ts":130,"dur":80,"name":"r2","pid":5,"tid":514})"},
     {"QVTX qvtxRangeStartA nums error!"}},
    {"TwoEndsOfOneKeyPairWithTheSameStart",
     // The last number whose key holds "id" gives the key: 4 here.
     {rec("qvtxRangeStartEx", 100, R"({"id":1,"device_id":4,"name":"r"})"), rec("qvtxDomainRangeEnd", 150, R"({"id":4})"),
      rec(kEnd, 170, R"({"range_id":4})")},
     {R"({"args":{"id":1,"device_id":4,"name":"r"},"ph":"X","ts":100,"dur":50,"name":"r","pid":5,"tid":513})",
      R"({"args":{"id":1,"device_id":4,"name":"r"},"ph":"X","ts":100,"dur":70,"name":"r","pid":5,"tid":513})"},
     {}},
    {"EndWithoutStart",
     {rec(kEnd, 100, R"({"id":9})")},
     {},
     {"QVTX qvtxRangeStartA/qvtxRangeEnd nums error!"}},
    {"StartWithoutIdTakesThePreviousRecordsKey",
     // The push leaves key 7 (its lane counts from 1).
     {rec(kPush, 10, R"({"id":6,"name":"p"})"), rec(kPop, 20, R"({"id":6})"), rec(kStart, 30, R"({"name":"anon"})"),
      rec(kEnd, 50, R"({"id":7})")},
     {R"({"args":{"id":6,"name":"p"},"ph":"X","ts":10,"dur":10,"name":"p","pid":5,"tid":263})",
      R"({"args":{"name":"anon"},"ph":"X","ts":30,"dur":20,"name":"anon","pid":5,"tid":513})"},
     {}},
    {"PayloadsGoInsideArgsExceptForMarks",
     {rec(kPush, 10, R"({"id":0,"name":"p"})", R"(,"payload":42)"), rec(kPop, 15, R"({"id":0})", R"(,"payload":1)"),
      rec(kStart, 20, R"({"id":1,"name":"s"})", R"(,"payload":{"k":[1,"v"]})"), rec(kEnd, 25, R"({"id":1})"),
      rec("qvtxMarkEx", 30, R"({"id":2,"name":"m"})", R"(,"payload":{"v":1})")},
     {R"({"args":{"id":0,"name":"p","payload":42},"ph":"X","ts":10,"dur":5,"name":"p","pid":5,"tid":257})",
      R"({"args":{"id":1,"name":"s","payload":{"k":[1,"v"]}},"ph":"X","ts":20,"dur":5,"name":"s","pid":5,"tid":513})",
      R"({"args":{"id":2,"name":"m"},"ph":"X","ts":30,"dur":0,"name":"m","pid":5,"tid":769})"},
     {}},
    {"UnknownNamesWriteAndLogNothing",
     {rec(kPush, 10, R"({"id":0,"name":"p"})"), rec("qvtxNameOsThreadA", 12, R"({"id":5})"),
      rec("qvLaunchKernel", 13, R"({"id":5})"), rec("qvtxRangePushW", 14, R"({"id":0})"), rec(kPop, 20, R"({"id":0})")},
     {R"({"args":{"id":0,"name":"p"},"ph":"X","ts":10,"dur":10,"name":"p","pid":5,"tid":257})"},
     {}},
    {"RecordWithoutNameIsAMark",
     {R"({"pid":5,"ts":7,"args":{"id":3,"name":"anon"},"payload":5})", R"({"pid":5,"ts":8,"args":{}})",
      // A name that holds no text counts as missing.
      R"({"pid":5,"name":12,"ts":9,"args":{}})"},
     {R"({"args":{"id":3,"name":"anon"},"ph":"X","ts":7,"dur":0,"name":"anon","pid":5,"tid":769})",
      R"({"args":{},"ph":"X","ts":8,"dur":0,"name":"","pid":5,"tid":769})",
      R"({"args":{},"ph":"X","ts":9,"dur":0,"name":"","pid":5,"tid":769})"},
     {"QVTX json name error!", "QVTX json name error!", "QVTX json name error!"}},
    {"RecordWithoutTsHasTimeZero",
     {R"({"pid":5,"name":"qvtxMarkA","args":{"name":"m"}})", R"({"pid":5,"name":"qvtxMarkA","ts":"9","args":{}})"},
     {R"({"args":{"name":"m"},"ph":"X","ts":0,"dur":0,"name":"m","pid":5,"tid":769})",
      R"({"args":{},"ph":"X","ts":0,"dur":0,"name":"qvtxMarkA","pid":5,"tid":769})"},
     {"QVTX json ts error"}},
    {"RecordWithoutUsableArgsGoesOnWithEmptyArgs",
     {R"({"pid":5,"name":"qvtxRangePushA","ts":10})", rec(kPop, 20, "{}"),
      rec(kMark, 30, R"([{"id":1},"name"])")},
     {R"({"args":{},"ph":"X","ts":10,"dur":10,"name":"qvtxRangePushA","pid":5,"tid":256})",
      R"({"args":{},"ph":"X","ts":30,"dur":0,"name":"qvtxMarkA","pid":5,"tid":769})"},
     {"QVTX json args error", "QVTX json args error"}},
    {"KeysBeyondTheEndFlags",
     {rec(kStart, 100, R"({"id":30000,"name":"big"})"), rec(kEnd, 200, R"({"id":30000})"),
      rec(kStart, 300, R"({"id":65535,"name":"top"})"), rec(kEnd, 400, R"({"id":65535})"),
      rec(kStart, 500, R"({"id":70000,"name":"wrapped"})"), rec(kEnd, 600, R"({"id":4464})"),
      // A push lane counts from 1 and wraps at 16 bits: 65535 pairs with lane 0.
      rec(kPush, 10, R"({"id":65535,"name":"p"})"), rec(kPop, 20, "{}")},
     {R"({"args":{"id":30000,"name":"big"},"ph":"X","ts":100,"dur":100,"name":"big","pid":5,"tid":513})",
      R"({"args":{"id":65535,"name":"top"},"ph":"X","ts":300,"dur":100,"name":"top","pid":5,"tid":513})",
      R"({"args":{"id":70000,"name":"wrapped"},"ph":"X","ts":500,"dur":100,"name":"wrapped","pid":5,"tid":513})",
      R"({"args":{"id":65535,"name":"p"},"ph":"X","ts":10,"dur":10,"name":"p","pid":5,"tid":256})"},
     {}},
    {"OverLongTextsAreCutOrLeftOut",
     // The name is cut to its field; arguments and payload texts that do not
     // fit are left out whole.
     {rec(std::string(kMark) + kLong, 1, "{}"),
      rec(kMark, 2, R"({"note":")" + kLong + R"("})"),
      rec(kPush, 3, R"({"id":0,"name":"p"})", R"(,"payload":")" + kLong + R"(")"), rec(kPop, 4, R"({"id":0})")},
     {R"({"args":{},"ph":"X","ts":1,"dur":0,"name":")" + std::string(kMark) + std::string(20479 - 9, 'x') +
          R"(","pid":5,"tid":769})",
      R"({"args":{},"ph":"X","ts":2,"dur":0,"name":"qvtxMarkA","pid":5,"tid":769})",
      R"({"args":{"id":0,"name":"p"},"ph":"X","ts":3,"dur":1,"name":"p","pid":5,"tid":257})"},
     {"QVTX json args error", "QVTX json payload error"}},
};

// Labels become the test names, so each must be a valid gtest name and unique within kScenarios.
std::string scenario_name(const testing::TestParamInfo<Scenario> &info)
{
    return info.param.label;
}

// Expands kScenarios into one test case per scenario.
INSTANTIATE_TEST_SUITE_P(Qvtx, AnnotationScenario, testing::ValuesIn(kScenarios), scenario_name);

// Pairing state lives for the whole process, so this case reads the counters directly after its
// three starts, none of which is ended.
TEST(Qvtx, RefusedStartStillCounts)
{
    TempDir dir;
    run_records(dir.path(), {rec(kStart, 100, R"({"id":1})"), rec(kStart, 110, R"({"id":1})"),
                             rec(kStart, 120, R"({"id":2})")});
    // Every start record counts, including the refused repeat of key 1: 3.
    EXPECT_EQ(QVTX_START_COUNT, 3u);
    // The map holds only the two starts it accepted, against three start records.
    EXPECT_EQ(Qvtx_Map.size(), 2u);
}

// Calls convert_in directly because run_records would set QVTX_ENABLE back to true.
TEST(Qvtx, WithoutTheOptionRecordsAreSkipped)
{
    TempDir dir;
    QVTX_ENABLE = false;
    Outcome out = tracer_test::convert_in(
        dir.path(), {batch_of({rec(kMark, 1, "{}"), rec(kPush, 2, "{}"), rec(kPop, 3, "{}")})});
    EXPECT_TRUE(out.events.empty());
    EXPECT_TRUE(out.messages.empty());
    // Even the push record leaves the stack untouched, so nothing of a skipped record is kept.
    EXPECT_TRUE(Qvtx_Stack.empty());
}

// With --proto the same slices reach the Perfetto trace: lane 5, no category,
// no annotations; a mark (duration 0) is an instant.
TEST(Qvtx, PerfettoSlicesOnLaneFive)
{
    TempDir dir;
    // Set alongside the JSON output; this flag, like QVTX_ENABLE, stays set for the rest of the
    // process.
    PROTO_ENABLE = true;
    Outcome out = run_records(
        dir.path(),
        {rec(kPush, 10, R"({"id":0,"name":"outer"})", R"(,"payload":3)"), rec(kPush, 20, R"({"id":1,"name":"inner"})"),
         rec(kPop, 30, R"({"id":1})"), rec(kPop, 40, R"({"id":0})"), rec(kStart, 100, R"({"id":1,"name":"r1"})"),
         rec(kStart, 150, R"({"id":2,"name":"r2"})"), rec(kEnd, 200, R"({"id":1})"), rec(kEnd, 300, R"({"id":2})"),
         rec(kMark, 350, R"({"id":0,"name":"m"})", R"(,"payload":7)"), rec(kEnd, 400, R"({"id":8})")});
    // Ten records give five events: inner, outer, r1, r2 and the mark m. The end with key 8 has no
    // start and writes nothing.
    EXPECT_EQ(out.events.size(), 5u);

    std::vector<tracer_test::DecodedSlice> slices;
    // The Perfetto output is read back from dir and decoded into one text per slice.
    ASSERT_TRUE(tracer_test::read_pftrace(dir / "t.pftrace", slices));
    std::vector<std::string> got;
    for (const auto &s : slices)
        got.push_back(s.str());
    // Same order as the JSON events. Timestamps are unchanged, and durations of 10 to 150 are
    // below one whole microsecond, so they show 0. The payloads 3 and 7 do not appear, and only
    // the mark is an instant "i".
    const std::vector<std::string> want = {
        "5/258 inner [] X ts=20 dur=0 flows= args=",
        "5/257 outer [] X ts=10 dur=0 flows= args=",
        "5/513 r1 [] X ts=100 dur=0 flows= args=",
        "5/514 r2 [] X ts=150 dur=0 flows= args=",
        "5/769 m [] i ts=350 dur=0 flows= args=",
    };
    EXPECT_EQ(got, want);
}

}  // namespace
