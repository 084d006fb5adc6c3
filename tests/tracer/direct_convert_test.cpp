// The conversion of batches read by the batch reader (the direct one)
// against the same batches parsed into trees: both run over the same
// batches, each in a child process of its own, and must write the same JSON
// trace and .pftrace bytes and log the same messages.
#include <gtest/gtest.h>

#include <fstream>

#include "record_convert.h"
#include "direct_diff.h"
#include "files.h"
#include "log.h"
#include "log_capture.h"
#include "run_settings.h"
#include "temp_dir.h"

using direct_diff::Mode;
using direct_diff::NamedMode;

namespace {

class DirectMatchesTree : public testing::TestWithParam<NamedMode> {};

TEST_P(DirectMatchesTree, OnGeneratedBatches)
{
    const Mode mode = GetParam().mode;
    for (uint32_t seed = 1; seed <= 16; ++seed) {
        const std::vector<std::string> batches = direct_diff::generate_batches(seed, 40);
        EXPECT_EQ(direct_diff::compare_in_children(batches, mode), "") << "seed " << seed;
    }
}

// Batches a generator rarely builds in one piece: each is a capture of its own.
TEST_P(DirectMatchesTree, OnHandWrittenBatches)
{
    const std::vector<std::vector<std::string>> captures = {
        // a batch rest dropped after a record without "pid", then a later batch
        {R"([{"pid":0,"name":"a","cat":"c","ph":"X","ts":10,"dur":5,"args":{}},{"name":"no pid"},)"
         R"({"pid":0,"name":"b","cat":"c","ph":"X","ts":11,"dur":5,"args":{}}])",
         R"([{"pid":1,"name":"c","cat":"c","ph":"X","ts":12,"dur":5,"args":{"co_id":3,"s":true}}])"},
        // the first of two keys equal but for case decides, in records and groups
        {R"([{"PID":2,"pid":0,"Name":"k","name":"x","cat":"c","ph":"X","ts":10,"dur":5,"tid":1,)"
         R"("args":{"Grid":{"x":2},"grid":{"y":3},"device_id":1,"stream_id":2}}])"},
        // a flow without its id, a copy name, a card's process, ph "A"
        {R"([{"pid":1,"name":"q","cat":"c","ph":"X","ts":10,"dur":5,"args":{"flow_start":true}},)"
         R"({"pid":3,"name":"m","cat":"c","ph":"X","ts":10,"dur":5,"args":{"device_id":2,"kind":1,)"
         R"("copy_kind":8,"src_kind":3,"dst_kind":3,"co_id":9,"flow_end":true}},)"
         R"({"pid":1,"name":"q","cat":"c","ph":"A","ts":10,"dur":5,"args":{"co_id":1,"f":true}}])"},
        // with --proto, a device record's scan stops at a group it does not
        // find: the names after it are neither slotted nor demangled
        {R"([{"pid":2,"name":"kernel","cat":"c","ph":"X","ts":10,"dur":5,"tid":1,)"
         R"("args":{"gridless":null,"kernel_name":"_Z3fooi","co_id":4,"flow_end":true}}])"},
        // nesting, empty containers and arrays inside the arguments
        {R"([{"pid":0,"name":"n","cat":"c","ph":"X","ts":10,"dur":5,"args":{"a":{"b":{"c":[1,{"d":[]},{}]}},)"
         R"("e":[],"f":{},"g":null,"h":false}}])"},
        // an event larger than the writer's reused room
        {"[{\"pid\":0,\"name\":\"big\",\"cat\":\"c\",\"ph\":\"X\",\"ts\":10,\"dur\":5,\"args\":{\"t\":\"" +
         std::string(30000, 'x') + "\"}}]"},
        // a batch that is no JSON ends the consumer before the next one
        {R"([{"pid":0,"name":"a","cat":"c","ph":"X","ts":10,"dur":5,"args":{}},)",
         R"([{"pid":0,"name":"b","cat":"c","ph":"X","ts":10,"dur":5,"args":{}}])"},
    };
    for (std::size_t i = 0; i < captures.size(); ++i)
        EXPECT_EQ(direct_diff::compare_in_children(captures[i], GetParam().mode), "") << "capture " << i;
}

INSTANTIATE_TEST_SUITE_P(Modes, DirectMatchesTree, testing::ValuesIn(direct_diff::kNamedModes),
                         [](const testing::TestParamInfo<NamedMode> &info) { return info.param.name; });

}  // namespace
