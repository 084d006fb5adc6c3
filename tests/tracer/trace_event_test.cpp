// The JSON trace file: head, tail and the two event writers, byte for byte.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cJSON.h"
#include "trace_event.h"
#include "files.h"
#include "temp_dir.h"

using qv_test::read_file;
using qv_test::TempDir;

namespace {

const char kHead[] =
    "{\n"
    "\"traceEvents\": [\n"
    "{\n"
    "\t\"args\":\t{\n"
    "\t\t\"name\":\t\"RB5\",\n"
    "\t\t\"version\":\t\"0.0.1\"\n"
    "\t},\n"
    "\t\"cat\":\t\"__metadata\",\n"
    "\t\"ph\":\t\"M\",\n"
    "\t\"name\":\t\"process_name\",\n"
    "\t\"pid\":\t2\n"
    "}";

std::unique_ptr<SLICE_DATA> make_slice(const char *ph, uint16_t pid)
{
    auto s = std::make_unique<SLICE_DATA>();
    copy_text_field(s->name, "k");
    copy_text_field(s->cat, "c");
    copy_text_field(s->ph, ph);
    s->ts = 100;
    s->dur = 5;
    s->pid = pid;
    s->tid = 7;
    return s;
}

// Runs `write` between the head and the tail of a fresh trace file and returns
// the bytes written between them.
template <typename Fn>
std::string events_of(Fn write)
{
    TempDir dir;
    const std::string path = dir / "t.json";
    std::fstream f(path, std::ios::out | std::ios::trunc);
    write_trace_head(f);
    write(f);
    write_trace_tail(f);
    f.close();
    std::string text = read_file(path);
    const std::string tail = "]\n}";
    EXPECT_EQ(text.substr(0, sizeof kHead - 1), kHead);
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    return text.substr(sizeof kHead - 1, text.size() - (sizeof kHead - 1) - tail.size());
}

}  // namespace

TEST(TraceFile, WithoutEventsIsHeadMetadataAndTail)
{
    EXPECT_EQ(events_of([](std::fstream &) {}), "");
}

TEST(TraceFile, TimedEventMembersAndCategoryByLane)
{
    struct Case {
        uint16_t pid;
        const char *payload;  // unformatted JSON or null
        const char *bytes;
    } cases[] = {
        {2, nullptr,
         ",{\n\t\"args\":\t{\n\t\t\"a\":\t1\n\t},\n\t\"ph\":\t\"X\",\n\t\"ts\":\t100,\n\t\"dur\":\t5,\n"
         "\t\"name\":\t\"k\",\n\t\"pid\":\t2,\n\t\"cat\":\t\"c\",\n\t\"tid\":\t7\n}\n"},
        {258, nullptr,
         ",{\n\t\"args\":\t{\n\t\t\"a\":\t1\n\t},\n\t\"ph\":\t\"X\",\n\t\"ts\":\t100,\n\t\"dur\":\t5,\n"
         "\t\"name\":\t\"k\",\n\t\"pid\":\t258,\n\t\"cat\":\t\"c\",\n\t\"tid\":\t7\n}\n"},
        {1, nullptr,
         ",{\n\t\"args\":\t{\n\t\t\"a\":\t1\n\t},\n\t\"ph\":\t\"X\",\n\t\"ts\":\t100,\n\t\"dur\":\t5,\n"
         "\t\"name\":\t\"k\",\n\t\"pid\":\t1,\n\t\"tid\":\t7\n}\n"},
        {5, "{\"p\":[1,2]}",
         ",{\n\t\"args\":\t{\n\t\t\"a\":\t1,\n\t\t\"payload\":\t{\n\t\t\t\"p\":\t[1, 2]\n\t\t}\n\t},\n"
         "\t\"ph\":\t\"X\",\n\t\"ts\":\t100,\n\t\"dur\":\t5,\n"
         "\t\"name\":\t\"k\",\n\t\"pid\":\t5,\n\t\"tid\":\t7\n}\n"},
    };
    for (const Case &c : cases) {
        std::string bytes = events_of([&](std::fstream &f) {
            auto s = make_slice("X", c.pid);
            To_JsonFile(f, *s, cJSON_Parse("{\"a\":1}"), c.payload ? cJSON_Parse(c.payload) : nullptr);
        });
        EXPECT_EQ(bytes, c.bytes) << c.pid;
    }
}

// Events of every size come out as the same bytes, also around and beyond
// the sizes that the writer prints into its reused room, and small events
// after a large one.
TEST(TraceFile, EventsOfAnySizeKeepTheirBytes)
{
    std::vector<std::size_t> lengths = {10};
    for (std::size_t n = 16250; n <= 16420; ++n)
        lengths.push_back(n);
    for (std::size_t n : {40000, 10, 16330, 70000, 10})
        lengths.push_back(n);
    std::string expected;
    for (std::size_t n : lengths)
        expected += ",{\n\t\"args\":\t{\n\t\t\"v\":\t\"" + std::string(n, 'v') +
                    "\"\n\t},\n\t\"ph\":\t\"X\",\n\t\"ts\":\t100,\n\t\"dur\":\t5,\n"
                    "\t\"name\":\t\"k\",\n\t\"pid\":\t2,\n\t\"cat\":\t\"c\",\n\t\"tid\":\t7\n}\n";
    std::string bytes = events_of([&](std::fstream &f) {
        auto s = make_slice("X", 2);
        for (std::size_t n : lengths) {
            cJSON *args = cJSON_CreateObject();
            cJSON_AddStringToObject(args, "v", std::string(n, 'v').c_str());
            To_JsonFile(f, *s, args, nullptr);
        }
    });
    EXPECT_TRUE(bytes == expected) << "the event bytes differ";
}

TEST(TraceFile, TimesAreTheFieldBitsReadAsSigned)
{
    std::string bytes = events_of([](std::fstream &f) {
        auto s = make_slice("X", 2);
        s->ts = 9223372036854775808ULL;  // 2^63
        s->dur = 18446744073709551615ULL;
        To_JsonFile(f, *s, cJSON_CreateObject(), nullptr);
    });
    EXPECT_NE(bytes.find("\t\"ts\":\t-9223372036854775808,\n\t\"dur\":\t-1,\n"), std::string::npos) << bytes;
}

TEST(TraceFile, FlowEventsStartAndFinish)
{
    struct Case {
        const char *ph;
        int64_t id;
        const char *bytes;
    } cases[] = {
        {"s", 50331653,
         ",{\n\t\"ph\":\t\"s\",\n\t\"id\":\t50331653,\n\t\"ts\":\t100,\n\t\"name\":\t\"Launch\",\n"
         "\t\"pid\":\t1,\n\t\"cat\":\t\"Launch\",\n\t\"tid\":\t7\n}\n"},
        {"f", -16777211,
         ",{\n\t\"ph\":\t\"f\",\n\t\"id\":\t-16777211,\n\t\"ts\":\t100,\n\t\"name\":\t\"Launch\",\n"
         "\t\"pid\":\t1,\n\t\"bp\":\t\"e\",\n\t\"cat\":\t\"Launch\",\n\t\"tid\":\t7\n}\n"},
    };
    for (const Case &c : cases) {
        std::string bytes = events_of([&](std::fstream &f) {
            auto s = make_slice(c.ph, 1);
            copy_text_field(s->name, "Launch");
            copy_text_field(s->cat, "Launch");
            copy_text_field(s->bp, "e");
            s->id = c.id;
            Flow_To_JsonFile(f, *s);
        });
        EXPECT_EQ(bytes, c.bytes) << c.ph;
    }
}

TEST(TraceFile, TwoEventsMakeValidJson)
{
    TempDir dir;
    const std::string path = dir / "t.json";
    std::fstream f(path, std::ios::out | std::ios::trunc);
    write_trace_head(f);
    auto s = make_slice("X", 2);
    To_JsonFile(f, *s, cJSON_CreateObject(), nullptr);
    To_JsonFile(f, *s, cJSON_CreateObject(), nullptr);
    write_trace_tail(f);
    f.close();
    cJSON *doc = cJSON_Parse(read_file(path).c_str());
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(doc, "traceEvents")), 3);
    cJSON_Delete(doc);
}

TEST(TraceFile, TextsAreCutToTheirField)
{
    struct Case {
        std::string text;
        std::size_t field;
        std::string kept;
    } cases[] = {
        {"abc", 4, "abc"},
        {"abcd", 4, "abc"},
        {"", 4, ""},
        {"a\xC3\xA9z", 3, "a"},             // no half of the two-byte character
        {"a\xC3\xA9z", 4, "a\xC3\xA9"},
        {std::string(30000, 'n'), 20480, std::string(20479, 'n')},
    };
    for (const Case &c : cases) {
        std::string field(c.field + 1, '#');  // one guard byte after the field
        copy_text_field(&field[0], c.field, c.text.c_str());
        EXPECT_EQ(std::string(field.c_str()), c.kept);
        EXPECT_EQ(field.back(), '#') << "written beyond the field";
    }
}
