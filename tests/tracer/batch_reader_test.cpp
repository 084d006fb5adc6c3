// The batch reader: which texts it reads (the others go to the tree whole),
// and the values it reads from them, as the view shows them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "batch_reader.h"

namespace {

const std::string kRecord = R"({"pid":0,"name":"a","cat":"c","ph":"X","ts":10,"dur":5,"args":{"v":1}})";

TEST(BatchReader, ReadsPlainBatchesAndLeavesTheOthers)
{
    const struct {
        std::string batch;
        bool read;
    } cases[] = {
        {"[" + kRecord + "]", true},
        {" \n[" + kRecord + "] trailing", true},
        {"[" + kRecord + ",42,{\"pid\":9}]", true},
        {"[]", true},
        {"[\x01{}\x1f]", true},  // every byte from 1 to ' ' is space
        {R"([{"s":"a\n"}])", false},  // an escape
        {R"([{"v":1.5}])", false},
        {R"([{"v":007}])", false},
        {R"([{"v":-0}])", false},
        {R"([{"v":1e3}])", false},
        {R"([{"v":9223372036854775808}])", false},
        {R"([{"v":-9223372036854775808}])", true},
        {R"([{"v":-9223372036854775809}])", false},
        {"\xEF\xBB\xBF[" + kRecord + "]", false},  // a byte order mark
        {"{\"a\":[" + kRecord + "]}", false},      // no array
        {"[" + kRecord + ",", false},              // no JSON
        {"[tru]", false},
        {std::string(65, '[') + std::string(65, ']'), true},
        {std::string(66, '[') + std::string(66, ']'), false},  // too deep
        {std::string(64, '[') + "[ ]" + std::string(64, ']'), true},
        {std::string(64, '[') + "[0]" + std::string(64, ']'), false},
        {" [ { \"a\" : [ 1 , \"x\" ] , \"b\" : { } } , null ] ", true},
        {std::string("[1]\0[", 5), true},  // the text ends at its first NUL
        {std::string("[\"a\0\"]", 6), false},
        {"[\"" + std::string(40, 'x') + std::string(1, '\0') + "\"]", false},
        {"[\"" + std::string(40, 'x') + "\\n\"]", false},
        {"[\"" + std::string(40, 'x') + "\"]", true},
        {"[\"" + std::string(40, 'x'), false},
        {"[\"" + std::string(40, 'x') + "\x01\x1f\"]", true},  // prints escaped
        {"[9223372036854775807,0,-1]", true},
        {"[12345678901234567890]", false},
        {"[18446744073709551617]", false},  // 2^64 + 1
        {"[1-]", false},
        {"[1.]", false},
        {"[-]", false},
        {"[1 2]", false},
        {"[1,]", false},
        {"[,1]", false},
        {"[nul]", false},
        {"[nulll]", false},
        {"[fals]", false},
        {R"([{"a" 1}])", false},
        {R"([{"a":1,}])", false},
        {R"([{1:2}])", false},
        {R"([{"a":1])", false},
        {R"([["a":1]])", false},
    };
    for (const auto &c : cases) {
        BatchReader reader;
        std::string batch = c.batch;
        EXPECT_EQ(reader.read(batch), c.read) << c.batch;
        // The tree parses a batch the reader leaves from its own bytes.
        if (!c.read) {
            EXPECT_EQ(batch, c.batch);
        }
    }
}

// A record the view cannot convert is parsed again from its text: the text
// as it came, though the reader has ended the strings of the batch in place.
TEST(BatchReader, RecordTextComesBackAsItWas)
{
    const std::string record = R"({"s":"a","t":["","x y"],"k":{"q":"\""}})";
    std::string batch = "[" + record + R"(,"tail"])";
    const std::string before = batch;
    BatchReader reader;
    // The escape leaves the batch to the tree: nothing of it changes.
    ASSERT_FALSE(reader.read(batch));
    EXPECT_EQ(batch, before);

    const std::string plain = R"({"s":"a","t":["","x y"],"k":{"q":"b"}})";
    batch = "[" + plain + R"(,"tail"])";
    ASSERT_TRUE(reader.read(batch));
    const Value &first = reader.values()[reader.values()[0].child];
    EXPECT_EQ(original_text(batch, first.begin, first.end), plain);
    EXPECT_STREQ(reader.values()[first.next].text, "tail");
}

// One member of the first record of "[{...}]", as the view reads it.
struct Member {
    const char *record;
    const char *key;  // found as the tree finds it
    ValueKind kind;
    bool number;      // view.number() reads it
    long long exact;
    int clamped;
    const char *text;  // null: no text
};

TEST(BatchReader, ViewShowsTheMembers)
{
    const Member cases[] = {
        {R"({"a":1})", "a", ValueKind::Number, true, 1, 1, nullptr},
        {R"({"a":-9223372036854775808})", "a", ValueKind::Number, true, INT64_MIN, INT_MIN, nullptr},
        {R"({"a":4294967296})", "a", ValueKind::Number, true, 4294967296LL, INT_MAX, nullptr},
        {R"({"a":"x y"})", "a", ValueKind::String, false, 0, 0, "x y"},
        {R"({"a":""})", "a", ValueKind::String, false, 0, 0, ""},
        {R"({"a":true})", "a", ValueKind::True, false, 0, 0, nullptr},
        {R"({"a":false})", "a", ValueKind::False, false, 0, 0, nullptr},
        {R"({"a":null})", "a", ValueKind::Null, false, 0, 0, nullptr},
        {R"({"a":[1]})", "a", ValueKind::Array, false, 0, 0, nullptr},
        {R"({"a":{}})", "a", ValueKind::Object, false, 0, 0, nullptr},
        // the first key equal but for case
        {R"({"PID":1,"pid":2})", "pid", ValueKind::Number, true, 1, 1, nullptr},
        {R"({"Pid":"s","pid":2})", "pid", ValueKind::String, false, 0, 0, "s"},
        {R"({"pid":2,"PID":1})", "Pid", ValueKind::Number, true, 2, 2, nullptr},
    };
    for (const Member &c : cases) {
        BatchReader reader;
        std::string batch = std::string("[") + c.record + "]";
        ASSERT_TRUE(reader.read(batch)) << c.record;
        const FlatView view{reader.values().data()};
        const FlatView::Item found = view.find(view.records(), c.key);
        ASSERT_NE(found, 0u) << c.record;
        EXPECT_EQ(view.kind(found), c.kind) << c.record;
        long long exact = 0;
        int clamped = 0;
        EXPECT_EQ(view.number(found, exact, clamped), c.number) << c.record;
        if (c.number) {
            EXPECT_EQ(exact, c.exact) << c.record;
            EXPECT_EQ(clamped, c.clamped) << c.record;
        }
        if (c.text == nullptr)
            EXPECT_EQ(view.text(found), nullptr) << c.record;
        else
            EXPECT_STREQ(view.text(found), c.text) << c.record;
    }
}

// The indices met walking from `item` through first members and elements,
// then the next ones.
void walk(const std::vector<Value> &values, uint32_t item, std::vector<uint32_t> &met)
{
    for (; item != 0 && met.size() <= values.size(); item = values[item].next) {
        met.push_back(item);
        walk(values, values[item].child, met);
    }
}

// Each value as it was in the batch, in the list's order, with its key and
// whether its key and text print as their own bytes. One reader reads all the
// batches, as the conversion's does: nothing of a batch is left in the next.
TEST(BatchReader, ValuesKeepTheirBytesAndPlainness)
{
    const std::string long_text(30, 'x');
    const struct {
        std::string batch;
        std::vector<std::string> values;  // key '=' original text, '!' when not plain
    } cases[] = {
        {R"([ {"a" : [ 1 , "x y" ] , "b":{ } } ,null, true,false ] )",
         {R"(=[ {"a" : [ 1 , "x y" ] , "b":{ } } ,null, true,false ])",
          R"(={"a" : [ 1 , "x y" ] , "b":{ } })", "a=[ 1 , \"x y\" ]", "=1", "=\"x y\"", "b={ }", "=null",
          "=true", "=false"}},
        {"[{\"k\t\":\"v\x01\",\"" + long_text + "\x1f\":\"" + long_text + "\x7f\xff\"}]",
         {"=[{\"k\t\":\"v\x01\",\"" + long_text + "\x1f\":\"" + long_text + "\x7f\xff\"}]",
          "={\"k\t\":\"v\x01\",\"" + long_text + "\x1f\":\"" + long_text + "\x7f\xff\"}",
          "k\t!=\"v\x01\"!", long_text + "\x1f!=\"" + long_text + "\x7f\xff\""}},
        {"[\"\x02" + long_text + "\",\"" + long_text + "\"]",
         {"=[\"\x02" + long_text + "\",\"" + long_text + "\"]", "=\"\x02" + long_text + "\"!",
          "=\"" + long_text + "\""}},
        {"[\"\x01\",{\"\x1f\":\"\"}]", {"=[\"\x01\",{\"\x1f\":\"\"}]", "=\"\x01\"!", "={\"\x1f\":\"\"}", "\x1f!=\"\""}},
        {"[[[]]]", {"=[[[]]]", "=[[]]", "=[]"}},
    };
    BatchReader reader;
    for (const auto &c : cases) {
        std::string batch = c.batch;
        ASSERT_TRUE(reader.read(batch)) << c.batch;
        const std::vector<Value> &values = reader.values();
        ASSERT_EQ(values.size(), c.values.size()) << c.batch;
        std::vector<uint32_t> met{0};
        walk(values, values[0].child, met);
        for (uint32_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(i < met.size() ? met[i] : 0u, i) << c.batch;
        EXPECT_EQ(met.size(), values.size()) << c.batch;
        EXPECT_EQ(values[0].next, 0u) << c.batch;
        for (std::size_t i = 0; i < values.size(); ++i) {
            const Value &value = values[i];
            std::string shown;
            if (value.key != nullptr) {
                EXPECT_EQ(value.key_size, std::strlen(value.key)) << c.values[i];
                shown += value.key;
                shown += value.key_plain ? "" : "!";
            }
            shown += "=" + original_text(batch, value.begin, value.end);
            if (value.kind == ValueKind::String) {
                EXPECT_EQ(std::string(value.text), original_text(batch, value.begin + 1, value.end - 1));
                shown += value.text_plain ? "" : "!";
            }
            EXPECT_EQ(shown, c.values[i]) << c.batch;
        }
    }
}

TEST(BatchReader, ViewWalksMembersAndElementsInOrder)
{
    BatchReader reader;
    std::string batch = R"([{"a":1,"b":[2,"t"],"c":{}},7])";
    ASSERT_TRUE(reader.read(batch));
    const FlatView view{reader.values().data()};
    std::string walked;
    for (FlatView::Item r = view.records(); r != 0; r = view.next(r)) {
        walked += "(";
        for (FlatView::Item m = view.first(r); m != 0; m = view.next(m)) {
            walked += view.key(m);
            for (FlatView::Item e = view.first(m); e != 0; e = view.next(e))
                walked += view.key(e) == nullptr ? "." : "?";
        }
        walked += ")";
    }
    EXPECT_EQ(walked, "(ab..c)()");
    // Elements of an array have no key: a lookup in an array finds nothing.
    EXPECT_EQ(view.find(view.find(view.records(), "b"), "b"), 0u);
}

}  // namespace
