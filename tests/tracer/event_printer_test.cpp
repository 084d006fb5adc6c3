// The printer of the JSON trace's events: values printed from a batch
// reader's view and from a tree's, in the formatted and the unformatted
// layout, byte for byte as the tree printer prints them; and the event
// layouts.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "batch_reader.h"
#include "cJSON.h"
#include "event_printer.h"

namespace {

std::string text_of(const EventText &out)
{
    return std::string(out.data(), out.size());
}

template <class View>
std::string printed(const View &view, typename View::Item item, Layout layout)
{
    EventText out;
    if (layout == Layout::Formatted)
        print_value<Layout::Formatted>(out, view, item, 1);
    else
        print_value<Layout::Unformatted>(out, view, item, 1);
    return text_of(out);
}

struct Case {
    const char *json;
    const char *formatted;  // at depth 1, as inside an event
    const char *unformatted;
};

const Case kCases[] = {
    {"1", "1", "1"},
    {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
    {"\"caf\xC3\xA9\"", "\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
    {"\"a\x01\x1f\tb\x7f\"", "\"a\\u0001\\u001f\\tb\x7f\"", "\"a\\u0001\\u001f\\tb\x7f\""},
    {"true", "true", "true"},
    {"false", "false", "false"},
    {"null", "null", "null"},
    {"[]", "[]", "[]"},
    {"{}", "{\n\t}", "{}"},
    {"[1,\"s\",[true]]", "[1, \"s\", [true]]", "[1,\"s\",[true]]"},
    // Keys and values of every size class the printer copies in its own way.
    {R"({"a":1,"abcd":"wxyz","abcdefgh":true,"abcdefghijklmnopq":"abcdefghijklmnopqrstuvwxyz","k":null,"f":false})",
     "{\n\t\t\"a\":\t1,\n\t\t\"abcd\":\t\"wxyz\",\n\t\t\"abcdefgh\":\ttrue,\n\t\t\"abcdefghijklmnopq\":\t"
     "\"abcdefghijklmnopqrstuvwxyz\",\n\t\t\"k\":\tnull,\n\t\t\"f\":\tfalse\n\t}",
     R"({"a":1,"abcd":"wxyz","abcdefgh":true,"abcdefghijklmnopq":"abcdefghijklmnopqrstuvwxyz","k":null,"f":false})"},
    {R"({"a":1,"b":{"c":[2,{}]}})", "{\n\t\t\"a\":\t1,\n\t\t\"b\":\t{\n\t\t\t\"c\":\t[2, {\n\t\t\t\t}]\n\t\t}\n\t}",
     R"({"a":1,"b":{"c":[2,{}]}})"},
};

TEST(EventPrinter, PrintsReadValuesAsTheTreeDoes)
{
    for (const Case &c : kCases) {
        BatchReader reader;
        std::string batch = std::string("[") + c.json + "]";
        ASSERT_TRUE(reader.read(batch)) << c.json;
        const FlatView flat{reader.values().data()};
        cJSON *tree = cJSON_Parse(c.json);
        ASSERT_NE(tree, nullptr) << c.json;
        char *by_tree = cJSON_PrintUnformatted(tree);
        for (Layout layout : {Layout::Formatted, Layout::Unformatted}) {
            const char *expected = layout == Layout::Formatted ? c.formatted : c.unformatted;
            EXPECT_EQ(printed(flat, flat.records(), layout), expected) << c.json;
            EXPECT_EQ(printed(TreeView{}, tree, layout), expected) << c.json;
        }
        EXPECT_STREQ(by_tree, c.unformatted) << c.json;
        cJSON_free(by_tree);
        cJSON_Delete(tree);
    }
}

// Integers print as the standard library prints them, around every place
// where their digits are cut into parts.
TEST(EventPrinter, PrintsIntegersOfEveryLength)
{
    std::vector<long long> values = {0, -1, INT64_MIN, INT64_MAX, INT64_MIN + 1, 1733990000000002000LL};
    for (long long power = 1;; power *= 10) {
        for (long long near : {power - 1, power, power + 1, 7 * power})
            values.insert(values.end(), {near, -near});
        if (power > INT64_MAX / 10)
            break;
    }
    std::mt19937_64 random(7);
    for (int i = 0; i < 10000; ++i)
        values.push_back(static_cast<long long>(random() >> (random() % 64)));
    EventText out;
    for (long long value : values) {
        out.clear();
        out.put_integer(value);
        ASSERT_EQ(text_of(out), std::to_string(value));
    }
}

// Deep arguments are indented as the tree printer indents them, at every depth.
TEST(EventPrinter, IndentsNestedObjectsAtAnyDepth)
{
    for (int depth : {1, 14, 15, 16, 17, 40}) {
        std::string json = "1";
        for (int i = 0; i < depth; ++i)
            json = R"({"k":)" + json + R"(,"l":[{"m":true}]})";
        cJSON *tree = cJSON_Parse(json.c_str());
        ASSERT_NE(tree, nullptr) << depth;
        char *by_tree = cJSON_Print(tree);
        EventText out;
        print_value<Layout::Formatted>(out, TreeView{}, tree, 0);
        EXPECT_EQ(text_of(out), by_tree) << depth;

        BatchReader reader;
        std::string batch = "[" + json + "]";
        ASSERT_TRUE(reader.read(batch)) << depth;
        const FlatView flat{reader.values().data()};
        out.clear();
        print_value<Layout::Formatted>(out, flat, flat.records(), 0);
        EXPECT_EQ(text_of(out), by_tree) << depth;
        cJSON_free(by_tree);
        cJSON_Delete(tree);
    }
}

// Numbers only a tree holds print in the tree's own form.
TEST(EventPrinter, PrintsTreeNumbersInTheTreeForm)
{
    for (const char *number : {"1.5", "-0", "1e3", "1E400", "0.1", "12.0", "9223372036854775808"}) {
        cJSON *tree = cJSON_Parse(number);
        ASSERT_NE(tree, nullptr) << number;
        char *by_tree = cJSON_PrintUnformatted(tree);
        EXPECT_EQ(printed(TreeView{}, tree, Layout::Formatted), by_tree) << number;
        cJSON_free(by_tree);
        cJSON_Delete(tree);
    }
}

TEST(EventPrinter, PrintsTheEventLayouts)
{
    static SLICE_DATA ev;
    copy_text_field(ev.ph, "X");
    copy_text_field(ev.name, "k\"");
    copy_text_field(ev.cat, "c");
    copy_text_field(ev.bp, "e");
    ev.ts = 100;
    ev.dur = 5;
    ev.tid = 7;
    ev.id = -16777211;
    const struct {
        uint16_t pid;
        const char *ph;
        bool flow;
        const char *bytes;
    } cases[] = {
        {2, "X", false,
         ",{\n\t\"args\":\t{\n\t},\n\t\"ph\":\t\"X\",\n\t\"ts\":\t100,\n\t\"dur\":\t5,\n"
         "\t\"name\":\t\"k\\\"\",\n\t\"pid\":\t2,\n\t\"cat\":\t\"c\",\n\t\"tid\":\t7\n}\n"},
        {1, "X", false,  // no category on the host lane
         ",{\n\t\"args\":\t{\n\t},\n\t\"ph\":\t\"X\",\n\t\"ts\":\t100,\n\t\"dur\":\t5,\n"
         "\t\"name\":\t\"k\\\"\",\n\t\"pid\":\t1,\n\t\"tid\":\t7\n}\n"},
        {5, "X", false,  // nor on the annotations'
         ",{\n\t\"args\":\t{\n\t},\n\t\"ph\":\t\"X\",\n\t\"ts\":\t100,\n\t\"dur\":\t5,\n"
         "\t\"name\":\t\"k\\\"\",\n\t\"pid\":\t5,\n\t\"tid\":\t7\n}\n"},
        {1, "s", true,
         ",{\n\t\"ph\":\t\"s\",\n\t\"id\":\t-16777211,\n\t\"ts\":\t100,\n\t\"name\":\t\"k\\\"\",\n"
         "\t\"pid\":\t1,\n\t\"cat\":\t\"c\",\n\t\"tid\":\t7\n}\n"},
        {2, "f", true,  // a finish binds to its enclosing slice
         ",{\n\t\"ph\":\t\"f\",\n\t\"id\":\t-16777211,\n\t\"ts\":\t100,\n\t\"name\":\t\"k\\\"\",\n"
         "\t\"pid\":\t2,\n\t\"bp\":\t\"e\",\n\t\"cat\":\t\"c\",\n\t\"tid\":\t7\n}\n"},
    };
    EventText out;
    for (const auto &c : cases) {
        ev.pid = c.pid;
        copy_text_field(ev.ph, c.ph);
        if (c.flow) {
            print_flow_event(out, ev);
        } else {
            print_timed_event(out, ev, [](EventText &o) {
                o.put("{\n\t}", 4);
                return true;
            });
        }
        EXPECT_EQ(text_of(out), c.bytes) << c.pid << c.ph;
    }
    // Arguments that cannot be printed leave the event out.
    EXPECT_FALSE(print_timed_event(out, ev, [](EventText &) { return false; }));
}

// The buffer grows for a large event and keeps its bytes.
TEST(EventPrinter, GrowsForLargeTexts)
{
    EventText out;
    const std::string big(100000, 'v');
    out.put_quoted(big.c_str());
    out.put_integer(-5);
    EXPECT_EQ(text_of(out), "\"" + big + "\"-5");
}

}  // namespace
