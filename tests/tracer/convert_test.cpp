// Record conversion: batches in, JSON trace events and log messages out.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cJSON.h"
#include "log.h"
#include "run_settings.h"
#include "trace_event.h"
#include "convert_util.h"
#include "work_thread.h"

namespace {

using tracer_test::convert;
using tracer_test::Outcome;

// One conversion scenario: a label for failure output, the texts handed to the converter in order,
// and the JSON events it must write, compared as exact strings in order.
struct Case {
    const char *what;
    std::vector<std::string> batches;
    std::vector<std::string> events;
    std::vector<std::string> logged;  // level and text of each message
};

// Converts each case on its own and compares both lists in full, so an extra, missing or reordered
// event or message fails the case as much as a wrong one; the case label goes into every failure
// message.
void run_cases(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        Outcome out = convert(c.batches);
        EXPECT_EQ(out.events, c.events) << c.what;
        EXPECT_EQ(out.logged, c.logged) << c.what;
    }
}

// The warnings about one record end with the record, printed without whitespace.
std::string pid_invalid(const std::string &record)
{
    // Expected warning for a record whose pid class the converter does not handle (4 and 6 below):
    // the fixed text, then the record exactly as the test wrote it, since the converter reprints
    // it without whitespace and the test records have none.
    return "WARN Warning! Pid invalid, Received invalid qvpti data! Tracer will ignore it! \nInvalid qvpti message: " +
           record;
}

// Expected warning for a record whose ts or dur is zero, too large or not a whole number; such a
// record is still written, with its phase changed to A, as the TimeBounds table shows.
std::string time_invalid(const std::string &record)
{
    return "WARN Warning! ts or dur invalid, ts or dur should not be zero or too big! Tracer will ignore it! "
           "\nInvalid qvpti message: " +
           record;
}

// Expected warning for a record that asks for a flow but has no usable co_id; the event itself is
// still written without the flow.
std::string no_coid(const std::string &record)
{
    return "WARN Warning! qvpti data invalid, args.coid should not be null! Tracer will ignore it! \nInvalid qvpti "
           "message: " +
           record;
}

}  // namespace

// The arguments are read in order, and the lane written as pid comes from the class plus 256 times
// the device: device 1 on class 2 gives 258. A thread_id moves the record to lane 1 (1 + 256 = 257
// when device_id came first) and stops the reading of later keys, so a device_id after it has no
// effect.
TEST(Conversion, LanesCategoriesAndThreads)
{
    run_cases({
        {"class 0 keeps its own values",
         {R"([{"pid":0,"name":"a","cat":"c","ph":"X","ts":10,"dur":5,"args":{"x":1}}])"},
         {R"({"args":{"x":1},"ph":"X","ts":10,"dur":5,"name":"a","pid":0,"cat":"c","tid":0})"},
         {}},
        {"host call: thread_id gives lane 1 and its thread; lane 1 has no category",
         {R"([{"pid":1,"name":"qvLaunchKernel","cat":"api","ph":"X","ts":10,"dur":5,"args":{"thread_id":77}}])"},
         {R"({"args":{"thread_id":77},"ph":"X","ts":10,"dur":5,"name":"qvLaunchKernel","pid":1,"tid":77})"},
         {}},
        {"device 1, stream 7 on class 2: lane 258, category 7, thread 1024",
         {R"([{"pid":2,"name":"k","cat":"c","ph":"X","ts":10,"dur":5,"args":{"device_id":1,"stream_id":7}}])"},
         {R"({"args":{"device_id":1,"stream_id":7},"ph":"X","ts":10,"dur":5,"name":"k","pid":258,"cat":"7","tid":1024})"},
         {}},
        {"queue_id on class 2 works like stream_id",
         {R"([{"pid":2,"name":"k","cat":"c","ph":"X","ts":10,"dur":5,"args":{"queue_id":3}}])"},
         {R"({"args":{"queue_id":3},"ph":"X","ts":10,"dur":5,"name":"k","pid":2,"cat":"3","tid":1024})"},
         {}},
        {"thread_id before stream_id: lane 1 + 256, the record's category",
         {R"([{"pid":2,"name":"k","cat":"c","ph":"X","ts":10,"dur":5,"args":{"device_id":1,"thread_id":9,"stream_id":7}}])"},
         {R"({"args":{"device_id":1,"thread_id":9,"stream_id":7},"ph":"X","ts":10,"dur":5,"name":"k","pid":257,"cat":"c","tid":9})"},
         {}},
        {"class 3 stream 7: category 7, thread 7",
         {R"([{"pid":3,"name":"k","cat":"c","ph":"X","ts":10,"dur":5,"args":{"stream_id":7}}])"},
         {R"({"args":{"stream_id":7},"ph":"X","ts":10,"dur":5,"name":"k","pid":3,"cat":"7","tid":7})"},
         {}},
        {"device_id is ignored on class 0",
         {R"([{"pid":0,"name":"k","cat":"c","ph":"X","ts":10,"dur":5,"args":{"device_id":1}}])"},
         {R"({"args":{"device_id":1},"ph":"X","ts":10,"dur":5,"name":"k","pid":0,"cat":"c","tid":0})"},
         {}},
        {"a kernel takes the record's tid",
         {R"([{"pid":3,"name":"my_kernel","cat":"c","ph":"X","ts":10,"dur":5,"tid":12,"args":{}}])"},
         {R"({"args":{},"ph":"X","ts":10,"dur":5,"name":"my_kernel","pid":3,"cat":"c","tid":12})"},
         {}},
        {"a number with a decimal point under tid gives thread 0",
         {R"([{"pid":0,"name":"a","cat":"c","ph":"X","ts":10,"dur":5,"args":{"tid":3.5}}])"},
         {R"({"args":{"tid":3.5},"ph":"X","ts":10,"dur":5,"name":"a","pid":0,"cat":"c","tid":0})"},
         {}},
        {"thread_id before device_id: the device test no longer applies",
         {R"([{"pid":2,"name":"k","cat":"c","ph":"X","ts":10,"dur":5,"args":{"thread_id":9,"device_id":1}}])"},
         {R"({"args":{"thread_id":9,"device_id":1},"ph":"X","ts":10,"dur":5,"name":"k","pid":1,"tid":9})"},
         {}},
        {"queue_id only counts on class 2",
         {R"([{"pid":3,"name":"k","cat":"c","ph":"X","ts":10,"dur":5,"args":{"queue_id":3}}])"},
         {R"({"args":{"queue_id":3},"ph":"X","ts":10,"dur":5,"name":"k","pid":3,"cat":"c","tid":0})"},
         {}},
        {"tid arguments keep their low 32 bits",
         {R"([{"pid":0,"name":"a","cat":"c","ph":"X","ts":10,"dur":5,"args":{"os_tid":4294967297}}])"},
         {R"({"args":{"os_tid":4294967297},"ph":"X","ts":10,"dur":5,"name":"a","pid":0,"cat":"c","tid":1})"},
         {}},
    });
}

// Flow ids combine the global process number with the record's co_id: 3 * 16777216 + 5 = 50331653.
// The start is written on the host lane as phase s, and the end on the device's composite lane as
// phase f with binding point e.
TEST(Conversion, FlowsUseTheProcessNumber)
{
    // hash_pid is a global read by the converter, so it is set before the cases and applies to all
    // of them.
    hash_pid = 3;
    run_cases({
        {"host start: phase s, id 3 * 2^24 + 5",
         {R"([{"pid":1,"name":"qvLaunchKernel","cat":"api","ph":"X","ts":10,"dur":5,"args":{"thread_id":7,"co_id":5,"launch":true}}])"},
         {R"({"args":{"thread_id":7,"co_id":5,"launch":true},"ph":"X","ts":10,"dur":5,"name":"qvLaunchKernel","pid":1,"tid":7})",
          R"({"ph":"s","id":50331653,"ts":10,"name":"Launch","pid":1,"cat":"Launch","tid":7})"},
         {}},
        {"device end: phase f, binding point e, composite lane",
         {R"([{"pid":2,"name":"k","cat":"c","ph":"X","ts":20,"dur":3,"args":{"device_id":1,"stream_id":4,"co_id":5,"launch":true}}])"},
         {R"({"args":{"device_id":1,"stream_id":4,"co_id":5,"launch":true},"ph":"X","ts":20,"dur":3,"name":"k","pid":258,"cat":"4","tid":1024})",
          R"({"ph":"f","id":50331653,"ts":20,"name":"Launch","pid":258,"bp":"e","cat":"Launch","tid":1024})"},
         {}},
        {"no co_id: the flow is refused, the event stays",
         {R"([{"pid":1,"name":"h","cat":"api","ph":"X","ts":10,"dur":5,"args":{"launch":true}}])"},
         {R"({"args":{"launch":true},"ph":"X","ts":10,"dur":5,"name":"h","pid":1,"tid":0})"},
         {no_coid(R"({"pid":1,"name":"h","cat":"api","ph":"X","ts":10,"dur":5,"args":{"launch":true}})")}},
        {"co_id -1 counts as absent",
         {R"([{"pid":3,"name":"h","cat":"api","ph":"X","ts":10,"dur":5,"args":{"co_id":-1,"launch":true}}])"},
         {R"({"args":{"co_id":-1,"launch":true},"ph":"X","ts":10,"dur":5,"name":"h","pid":3,"cat":"api","tid":0})"},
         {no_coid(R"({"pid":3,"name":"h","cat":"api","ph":"X","ts":10,"dur":5,"args":{"co_id":-1,"launch":true}})")}},
        {"class 0 never has a flow",
         {R"([{"pid":0,"name":"h","cat":"api","ph":"X","ts":10,"dur":5,"args":{"launch":true}}])"},
         {R"({"args":{"launch":true},"ph":"X","ts":10,"dur":5,"name":"h","pid":0,"cat":"api","tid":0})"},
         {}},
        {"without a true argument there is no flow",
         {R"([{"pid":1,"name":"h","cat":"api","ph":"X","ts":10,"dur":5,"args":{"co_id":5,"launch":false}}])"},
         {R"({"args":{"co_id":5,"launch":false},"ph":"X","ts":10,"dur":5,"name":"h","pid":1,"tid":0})"},
         {}},
        {"a record's own phase A has no flow and no warning",
         {R"([{"pid":1,"name":"h","cat":"api","ph":"A","ts":10,"dur":5,"args":{"co_id":5,"launch":true}}])"},
         {R"({"args":{"co_id":5,"launch":true},"ph":"A","ts":10,"dur":5,"name":"h","pid":1,"tid":0})"},
         {}},
        {"an invalid record never has a flow",
         {R"([{"pid":1,"name":"h","cat":"api","ph":"X","ts":0,"dur":5,"args":{"co_id":5,"launch":true}}])"},
         {R"({"args":{"co_id":5,"launch":true},"ph":"A","ts":0,"dur":5,"name":"h","pid":1,"tid":0})"},
         {time_invalid(R"({"pid":1,"name":"h","cat":"api","ph":"X","ts":0,"dur":5,"args":{"co_id":5,"launch":true}})")}},
    });
    // Put back to 0 so the other tests, which share this global, keep their flow ids.
    hash_pid = 0;
}

// The id is kept in a signed 32-bit number, so the sum wraps instead of failing.
TEST(Conversion, NegativeFlowIdFromAWrappedSum)
{
    // 255 * 16777216 + 5 = 4278190085, and less 2^32 that is -16777211, the id expected below.
    hash_pid = 255;  // 255 * 2^24 + 5 does not fit a signed 32-bit number
    Outcome out = convert(
        {R"([{"pid":1,"name":"h","cat":"api","ph":"X","ts":10,"dur":5,"args":{"co_id":5,"launch":true}}])"});
    ASSERT_EQ(out.events.size(), 2u);
    // The second event is the flow start; the timed event comes first, as in the other flow cases.
    EXPECT_EQ(out.events[1], R"({"ph":"s","id":-16777211,"ts":10,"name":"Launch","pid":1,"cat":"Launch","tid":0})");
    hash_pid = 0;
}

// A flow that would otherwise be written is dropped without any message.
TEST(Conversion, DisflowWritesNoFlow)
{
    // FLOW_DISABLE is a global read by the converter; it is set back to false at the end so the
    // later tests write flows again.
    FLOW_DISABLE = true;
    Outcome out = convert(
        {R"([{"pid":1,"name":"h","cat":"api","ph":"X","ts":10,"dur":5,"args":{"co_id":5,"launch":true}}])"});
    EXPECT_EQ(out.events,
              std::vector<std::string>{R"({"args":{"co_id":5,"launch":true},"ph":"X","ts":10,"dur":5,"name":"h","pid":1,"tid":0})"});
    // An empty log shows that the co_id check that warns in FlowsUseTheProcessNumber is not
    // reached while flows are off.
    EXPECT_TRUE(out.logged.empty());
    FLOW_DISABLE = false;
}

// The written name can come from arguments: a name-like argument replaces the record's name (a
// mangled one is demangled first, and a later one wins). On class 2 and 3 a copy's kinds build a
// name such as memcpy HTOD(pageable,device), but only while the scan has not stopped at thread_id
// and only for copy kinds that map to a name.
TEST(Conversion, NamesFromArgumentsAndCopies)
{
    run_cases({
        {"a mangled name argument is demangled",
         {R"([{"pid":2,"name":"kernel_launch","cat":"c","ph":"X","ts":10,"dur":5,"tid":1,"args":{"kernel_name":"_Z6vecAddPfS_i"}}])"},
         {R"~({"args":{"kernel_name":"_Z6vecAddPfS_i"},"ph":"X","ts":10,"dur":5,"name":"vecAdd(float*, float*, int)","pid":2,"cat":"c","tid":1})~"},
         {}},
        {"a plain name argument stays; the last name argument wins",
         {R"([{"pid":0,"name":"x","cat":"c","ph":"X","ts":10,"dur":5,"args":{"name":"first","api_name":"second"}}])"},
         {R"({"args":{"name":"first","api_name":"second"},"ph":"X","ts":10,"dur":5,"name":"second","pid":0,"cat":"c","tid":0})"},
         {}},
        {"host-to-device copy from pageable to device memory",
         {R"([{"pid":2,"name":"copy","cat":"c","ph":"X","ts":10,"dur":5,"args":{"kind":1,"copy_kind":1,"src_kind":1,"dst_kind":3}}])"},
         {R"~({"args":{"kind":1,"copy_kind":1,"src_kind":1,"dst_kind":3},"ph":"X","ts":10,"dur":5,"name":"memcpy HTOD(pageable,device)","pid":2,"cat":"c","tid":0})~"},
         {}},
        {"copy kind 15 gives an empty name",
         {R"([{"pid":3,"name":"copy","cat":"c","ph":"X","ts":10,"dur":5,"args":{"kind":1,"copy_kind":15,"src_kind":1,"dst_kind":3}}])"},
         {R"({"args":{"kind":1,"copy_kind":15,"src_kind":1,"dst_kind":3},"ph":"X","ts":10,"dur":5,"name":"","pid":3,"cat":"c","tid":0})"},
         {}},
        {"copy kind 20 keeps the record's name",
         {R"([{"pid":2,"name":"copy","cat":"c","ph":"X","ts":10,"dur":5,"args":{"kind":1,"copy_kind":20}}])"},
         {R"({"args":{"kind":1,"copy_kind":20},"ph":"X","ts":10,"dur":5,"name":"copy","pid":2,"cat":"c","tid":0})"},
         {}},
        {"after thread_id the copy kinds are not read",
         {R"([{"pid":2,"name":"copy","cat":"c","ph":"X","ts":10,"dur":5,"args":{"thread_id":4,"kind":1,"copy_kind":1,"src_kind":1,"dst_kind":3}}])"},
         {R"({"args":{"thread_id":4,"kind":1,"copy_kind":1,"src_kind":1,"dst_kind":3},"ph":"X","ts":10,"dur":5,"name":"copy","pid":1,"tid":4})"},
         {}},
        {"a copy on the host side is not renamed",
         {R"([{"pid":1,"name":"copy","cat":"c","ph":"X","ts":10,"dur":5,"args":{"kind":1,"copy_kind":1}}])"},
         {R"({"args":{"kind":1,"copy_kind":1},"ph":"X","ts":10,"dur":5,"name":"copy","pid":1,"tid":0})"},
         {}},
    });
}

// Each time bound is checked at its largest accepted value and at one past it, together with zero,
// fractional and string values.
TEST(Conversion, TimeBounds)
{
    const std::string head = R"([{"pid":0,"name":"a","cat":"c","ph":"X",)";
    const std::string tail = R"(,"args":{}}])";
    // One row: the ts and dur text spliced into the record, the phase it must come out with, and
    // the record as printed in the warning.
    struct Bound {
        const char *times;
        const char *ph;
        const char *printed;  // the record in the warning, when there is one
    } bounds[] = {
        {R"("ts":10,"dur":8640000000000000)", "X", ""},
        {R"("ts":10,"dur":8640000000000001)", "A",
         R"({"pid":0,"name":"a","cat":"c","ph":"X","ts":10,"dur":8640000000000001,"args":{}})"},
        {R"("ts":4110912000000000000,"dur":5)", "X", ""},
        {R"("ts":4110912000000000001,"dur":5)", "A",
         R"({"pid":0,"name":"a","cat":"c","ph":"X","ts":4110912000000000001,"dur":5,"args":{}})"},
        {R"("ts":0,"dur":5)", "A", R"({"pid":0,"name":"a","cat":"c","ph":"X","ts":0,"dur":5,"args":{}})"},
        {R"("ts":10,"dur":0)", "A", R"({"pid":0,"name":"a","cat":"c","ph":"X","ts":10,"dur":0,"args":{}})"},
        {R"("ts":10.5,"dur":5)", "A", R"({"pid":0,"name":"a","cat":"c","ph":"X","ts":10.5,"dur":5,"args":{}})"},
        {R"("ts":"10","dur":5)", "A", R"({"pid":0,"name":"a","cat":"c","ph":"X","ts":"10","dur":5,"args":{}})"},
    };
    // Each row is converted alone, so the warnings of one row cannot show up in another.
    for (const Bound &b : bounds) {
        const std::string record = head + b.times + tail;
        Outcome out = convert({record});
        ASSERT_EQ(out.events.size(), 1u) << b.times;
        // Only the phase is checked here; the other fields are covered by the tests above.
        EXPECT_NE(out.events[0].find(std::string("\"ph\":\"") + b.ph + "\""), std::string::npos)
            << b.times << " " << out.events[0];
        std::vector<std::string> warned;
        // Phase A is written exactly when the times are refused, so those rows, and only those,
        // expect the time warning.
        if (std::string(b.ph) == "A")
            warned.push_back(time_invalid(b.printed));
        EXPECT_EQ(out.logged, warned) << b.times;
    }
}

// Each bad record sits between two good ones, so a case shows how far a fault reaches. A missing
// or wrongly typed field logs an error and drops the rest of the batch (ev3 is missing), while an
// unhandled pid class skips only that record (ev3 stays). A text that is not JSON ends the whole
// conversion, so later batches are lost.
TEST(Conversion, BadRecordsAndBatches)
{
    const std::string good1 = R"({"pid":0,"name":"one","cat":"c","ph":"X","ts":10,"dur":5,"args":{}})";
    const std::string good3 = R"({"pid":0,"name":"three","cat":"c","ph":"X","ts":10,"dur":5,"args":{}})";
    const std::string ev1 = R"({"args":{},"ph":"X","ts":10,"dur":5,"name":"one","pid":0,"cat":"c","tid":0})";
    const std::string ev3 = R"({"args":{},"ph":"X","ts":10,"dur":5,"name":"three","pid":0,"cat":"c","tid":0})";
    // Builds the batch good1, the record under test, good3, so one good event comes before and one
    // after the bad one.
    auto batch = [&](const std::string &middle) { return "[" + good1 + "," + middle + "," + good3 + "]"; };
    run_cases({
        {"missing ts drops the rest of the batch",
         {batch(R"({"pid":0,"name":"two","cat":"c","ph":"X","dur":5,"args":{}})")}, {ev1}, {"ERROR Json ts error"}},
        {"missing name", {batch(R"({"pid":0,"cat":"c","ph":"X","ts":1,"dur":5,"args":{}})")}, {ev1}, {"ERROR Json name error"}},
        {"a name that is no string counts as missing",
         {batch(R"({"pid":0,"name":7,"cat":"c","ph":"X","ts":1,"dur":5,"args":{}})")}, {ev1}, {"ERROR Json name error"}},
        {"missing cat", {batch(R"({"pid":0,"name":"n","ph":"X","ts":1,"dur":5,"args":{}})")}, {ev1}, {"ERROR Json cat error"}},
        {"missing ph", {batch(R"({"pid":0,"name":"n","cat":"c","ts":1,"dur":5,"args":{}})")}, {ev1}, {"ERROR Json ph error"}},
        {"missing dur", {batch(R"({"pid":0,"name":"n","cat":"c","ph":"X","ts":1,"args":{}})")}, {ev1}, {"ERROR Json dur error"}},
        {"missing args", {batch(R"({"pid":0,"name":"n","cat":"c","ph":"X","ts":1,"dur":5})")}, {ev1}, {"ERROR Json args error"}},
        {"a kernel without tid",
         {batch(R"({"pid":2,"name":"a_kernel","cat":"c","ph":"X","ts":1,"dur":5,"args":{}})")}, {ev1},
         {"ERROR Json kernel name error"}},
        {"an element that is no object has no pid", {batch("17")}, {ev1}, {"ERROR Json pid error"}},
        {"class 4 is skipped, its neighbours stay",
         {batch(R"({"pid":4,"name":"n","cat":"c","ph":"X","ts":1,"dur":5,"args":{}})")}, {ev1, ev3},
         {pid_invalid(R"({"pid":4,"name":"n","cat":"c","ph":"X","ts":1,"dur":5,"args":{}})")}},
        {"class 6 is skipped", {batch(R"({"pid":6})")}, {ev1, ev3}, {pid_invalid(R"({"pid":6})")}},
        {"class 5 without --qvtx is skipped silently", {batch(R"({"pid":5,"name":"qvtxMarkA"})")}, {ev1, ev3}, {}},
        {"qvLaunchKernel needs no tid",
         {"[" + good1 + R"(,{"pid":1,"name":"qvLaunchKernel","cat":"c","ph":"X","ts":1,"dur":5,"args":{}}])"},
         {ev1, R"({"args":{},"ph":"X","ts":1,"dur":5,"name":"qvLaunchKernel","pid":1,"tid":0})"}, {}},
        {"short texts and non-arrays are skipped silently",
         {"[]", "[1234]", R"({"a":12})", "[" + good1 + "]"}, {ev1}, {}},
        {"a text that is no JSON ends the conversion",
         {"[" + good1 + "]", "[{not json", "[" + good3 + "]"}, {ev1}, {"ERROR QVPTI return json type error"}},
        {"a batch whose words say Failed is converted like any other",
         {"[" + good1 + "]", R"([{"pid":0,"name":"Failed","cat":"c","ph":"X","ts":1,"dur":5,"args":{}}])",
          "[" + good3 + "]"},
         {ev1, R"({"args":{},"ph":"X","ts":1,"dur":5,"name":"Failed","pid":0,"cat":"c","tid":0})", ev3}, {}},
        {"arguments the printer refuses (a 26-character number): no timed event, its neighbours stay",
         {batch(R"({"pid":0,"name":"two","cat":"c","ph":"X","ts":1,"dur":5,"args":{"x":99999999999.123}})")},
         {ev1, ev3}, {"ERROR Parse tracer args error! "}},
        {"arguments in an array have no keys",
         {R"([{"pid":1,"name":"n","cat":"c","ph":"X","ts":1,"dur":5,"args":[1,"name",true]}])"},
         {R"({"args":[1,"name",true],"ph":"X","ts":1,"dur":5,"name":"n","pid":1,"tid":0})"},
         {no_coid(R"({"pid":1,"name":"n","cat":"c","ph":"X","ts":1,"dur":5,"args":[1,"name",true]})")}},
    });
}

// Oversized texts are cut rather than refused: the name is kept to 20479 characters and the
// category to 1023, and the rest of the event is written as usual.
TEST(Conversion, LongTextsAreCutToTheirFields)
{
    // Both lengths are well past their cut points, so the test shows a cut rather than a text that
    // merely fits.
    const std::string long_name(25000, 'n');
    const std::string long_cat(2000, 'c');
    Outcome out = convert({R"([{"pid":0,"name":")" + long_name + R"(","cat":")" + long_cat +
                           R"(","ph":"X","ts":1,"dur":5,"args":{}}])"});
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0], R"({"args":{},"ph":"X","ts":1,"dur":5,"name":")" + std::string(20479, 'n') +
                                 R"(","pid":0,"cat":")" + std::string(1023, 'c') + R"(","tid":0})");
}

// Fifty batches are enough that a consumer stopping early would lose some of them, so a count of
// 50 shows that none is dropped.
TEST(Conversion, EndOfStreamAfterEveryBatch)
{
    // The producer's end-of-stream text follows the batches, so all of them
    // are converted before the consumer stops.
    std::vector<std::string> batches;
    // The numbered names keep the records apart, but only the count of events is checked.
    for (int i = 0; i < 50; ++i)
        batches.push_back(R"([{"pid":0,"name":"e)" + std::to_string(i) +
                          R"(","cat":"c","ph":"X","ts":1,"dur":1,"args":{}}])");
    Outcome out = convert(batches);
    EXPECT_EQ(out.events.size(), 50u);
}
