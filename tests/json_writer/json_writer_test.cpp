// JSON trace writer: both twins, byte for byte, and every document parses.
// The flow table lives for the whole process: each TEST runs in a process of
// its own, so each one starts with no flow.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cJSON.h"
#include "json_api.h"
#include "json_api.hpp"

namespace {

// document_of puts this text before the records, so it must match exactly what the header call
// emits.
const char kHeader[] = "{\"traceEvents\":[";

// ---- outputs ----

std::string plain_output(const std::function<void(FILE *)> &write)
{
    // A tmpfile gives the plain entry points a real FILE; the text is read back from it in
    // 4096-byte chunks.
    FILE *fs = tmpfile();
    if (fs == nullptr) {
        ADD_FAILURE() << "tmpfile failed";
        return "";
    }
    write(fs);
    // fflush pushes buffered bytes to the file, and rewind repositions the update stream so
    // reading may follow writing.
    fflush(fs);
    rewind(fs);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fs)) > 0)
        text.append(buf, n);
    fclose(fs);
    return text;
}

std::string stream_output(const std::function<void(std::ostream &)> &write)
{
    std::ostringstream os;
    write(os);
    return os.str();
}

// The document a header, the given records and a footer make.
std::string document_of(const std::string &records)
{
    std::string doc = kHeader;
    // Each record ends with a comma, so the last one is dropped before the array closes. Example:
    // "\n{...}," gives header + "\n{...}" + "]\n}"; no records gives "{\"traceEvents\":[]\n}".
    doc += records.empty() ? records : records.substr(0, records.size() - 1);
    return doc + "]\n}";
}

// Strict about trailing text: a document is one JSON value and nothing else.
cJSON *parse_document(const std::string &doc)
{
    const char *end = nullptr;
    // The trailing 1 makes any text after the single value a parse failure.
    return cJSON_ParseWithOpts(doc.c_str(), &end, 1);
}

void expect_valid_json(const std::string &doc)
{
    cJSON *root = parse_document(doc);
    EXPECT_NE(root, nullptr) << "not JSON:\n" << doc;
    cJSON_Delete(root);
}

// ---- argument trees, described once and built for both twins ----

struct Dict {
    // Values keyed by iid; the expected texts show the writer never prints them.
    std::vector<iid_value_t> iids;
    std::vector<name_value_t> values;
    // Nested groups in the order listed, which the plain twin keeps as given.
    std::vector<std::pair<const char *, Dict>> nested;
};

// Each helper zero-initialises the record and then sets the value, so any field left alone stays
// zero.
name_value_t int_arg(const char *name, int64_t v)
{
    name_value_t nv{};
    nv.name = name;
    args_set_int(&nv.value, v);
    return nv;
}

name_value_t uint_arg(const char *name, uint64_t v)
{
    name_value_t nv{};
    nv.name = name;
    args_set_uint(&nv.value, v);
    return nv;
}

name_value_t str_arg(const char *name, const char *v)
{
    name_value_t nv{};
    nv.name = name;
    args_set_str(&nv.value, v);
    return nv;
}

// The type tag is overwritten after args_set_int, so the stored bits keep that encoding under
// another tag; the "argument values" case shows what each twin prints for tags 7 and -1.
name_value_t typed_arg(const char *name, int32_t type, int64_t bits)
{
    name_value_t nv = int_arg(name, bits);
    nv.value.type = type;
    return nv;
}

iid_value_t iid_arg(uint32_t iid, int64_t v)
{
    iid_value_t iv{};
    iv.iid = iid;
    args_set_int(&iv.value, v);
    return iv;
}

// Fixed-capacity records on the heap, so a read past one is caught.
class CArgs {
public:
    // root_ is declared after nodes_, so nodes_ is already constructed when build runs in this
    // initialiser and pushes into it.
    explicit CArgs(const Dict &d) : root_(build(d)) {}
    debug_data_c_t *root() { return root_; }

private:
    // Allocates one record per Dict in pre-order, each owned by nodes_; unique_ptr keeps every
    // address fixed as the vector grows, so parents' child pointers stay valid while CArgs lives.
    debug_data_c_t *build(const Dict &d)
    {
        // make_unique value-initialises the record, so all counts start at zero.
        nodes_.push_back(std::make_unique<debug_data_c_t>());
        debug_data_c_t *c = nodes_.back().get();
        for (const iid_value_t &iv : d.iids)
            c->iid_values[c->iid_size++] = iv;
        for (const name_value_t &nv : d.values)
            c->name_values[c->name_size++] = nv;
        for (const auto &child : d.nested) {
            nested_data_c_t &n = c->nested[c->nested_size++];
            n.name = child.first;
            // n refers into c's heap record, which does not move during the recursive build, so
            // this assignment after it still lands in place.
            n.data = build(child.second);
        }
        return c;
    }

    std::vector<std::unique_ptr<debug_data_c_t>> nodes_;
    debug_data_c_t *root_;
};

// Builds the same tree for the container twin; nested entries are indexed by the name pointer, and
// ContainerTwinOrdersNestedByNameAddress shows they come out in address order.
debug_data_t container_args(const Dict &d)
{
    debug_data_t t;
    t.iid_values = d.iids;
    t.name_values = d.values;
    for (const auto &child : d.nested)
        t.nested[child.first] = container_args(child.second);
    return t;
}

// Fields the writer must ignore are set to values that would show if read.
slice_data_t make_slice(uint32_t pid, uint32_t tid, uint64_t ts, uint64_t dur, const char *name,
                        const char *cat, int64_t flow_id)
{
    // Every expected record shows "ph":"X", never the 'A' set here, so the writer picks the phase
    // itself.
    slice_data_t s{};
    s.pid = pid;
    s.tid = tid;
    s.ts = ts;
    s.dur = dur;
    s.ph = 'A';
    s.event_name = name;
    s.name_id = 9;
    s.event_cat = cat;
    s.cat_id = 9;
    s.depth = 4;
    s.flow_id = flow_id;
    return s;
}

enum class Twin { plain, container };

// Records written by one twin, optionally between a header and a footer.
std::string slice_output(Twin twin, slice_data_t s, const Dict &args, bool as_document)
{
    // CArgs must outlive the lambda, which plain_output runs before returning.
    if (twin == Twin::plain) {
        CArgs c(args);
        return plain_output([&](FILE *fs) {
            if (as_document)
                json_write_header_c(fs);
            json_write_slice_c(fs, &s, c.root());
            if (as_document)
                json_write_footer_c(fs);
        });
    }
    debug_data_t t = container_args(args);
    return stream_output([&](std::ostream &os) {
        if (as_document)
            json_write_header(os);
        json_write_slice(os, s, t);
        if (as_document)
            json_write_footer(os);
    });
}

// ---- the worked example ----

const char kWorkedExample[] =
    "{\"traceEvents\":[\n"
    "{\"ph\":\"X\",\"pid\":100,\"tid\":7,\"ts\":1000,\"dur\":50,\"name\":\"K\",\"cat\":\"G\","
    "\"args\":{\"a\":-3,\"b\":\"x\",\"c\":18446744073709551615,\"n\":{\"d\":1,\"e\":{\"f\":0}}}},\n"
    "{\"ph\":\"s\",\"pid\":100,\"tid\":7,\"ts\":1000,\"id\":5}]\n"
    "}";

Dict worked_example_args()
{
    // A null string value prints as 0, as "f":0 in kWorkedExample shows.
    Dict e{{}, {str_arg("f", nullptr)}, {}};
    Dict n{{}, {int_arg("d", 1)}, {{"e", e}}};
    // UINT64_MAX prints in full as 18446744073709551615, with no sign or exponent.
    return Dict{{}, {int_arg("a", -3), str_arg("b", "x"), uint_arg("c", UINT64_MAX)}, {{"n", n}}};
}

// Flow id 5 with no flow known yet adds a start record "s" with id 5 after the slice.
TEST(JsonWriterDocument, WorkedExampleFromPlainEntryPoints)
{
    const std::string doc = slice_output(Twin::plain, make_slice(100, 7, 1000, 50, "K", "G", 5),
                                         worked_example_args(), true);
    EXPECT_EQ(doc, kWorkedExample);
    expect_valid_json(doc);
}

TEST(JsonWriterDocument, WorkedExampleFromContainerTwin)
{
    const std::string doc = slice_output(Twin::container, make_slice(100, 7, 1000, 50, "K", "G", 5),
                                         worked_example_args(), true);
    EXPECT_EQ(doc, kWorkedExample);
    expect_valid_json(doc);
}

// ---- empty documents ----

TEST(JsonWriterDocument, NoRecordsGiveAnEmptyEventArray)
{
    // Both records hold nothing to write: the counter has pid 1 but no values, and the track has
    // no names.
    counter_data_t no_counters{};
    no_counters.pid = 1;
    track_name_t no_names{};
    struct Case {
        const char *label;
        const char *before; // text the caller wrote before the header
        bool write_nothing_records;
        const char *expected;
    };
    const Case cases[] = {
        {"header then footer", "", false, "{\"traceEvents\":[]\n}"},
        {"calls that write no record", "", true, "{\"traceEvents\":[]\n}"},
        {"header not at the start", "xy", false, "xy{\"traceEvents\":[]\n}"},
    };
    for (const Case &c : cases) {
        const std::string plain = plain_output([&](FILE *fs) {
            fputs(c.before, fs);
            json_write_header_c(fs);
            if (c.write_nothing_records) {
                json_write_counter_c(fs, &no_counters);
                json_write_track_c(fs, &no_names);
            }
            json_write_footer_c(fs);
        });
        const std::string container = stream_output([&](std::ostream &os) {
            os << c.before;
            json_write_header(os);
            if (c.write_nothing_records) {
                json_write_counter(os, no_counters);
                json_write_track(os, no_names);
            }
            json_write_footer(os);
        });
        EXPECT_EQ(plain, c.expected) << c.label;
        EXPECT_EQ(container, c.expected) << c.label;
        // Parsing is skipped when text precedes the header, since "xy" followed by an object is
        // not JSON.
        if (*c.before == '\0')
            expect_valid_json(plain);
    }
}

// ---- slice records ----

TEST(JsonWriterSlice, RecordsOfBothTwins)
{
    const Dict none{};
    const Dict only_iids{{iid_arg(1, 5), iid_arg(2, 6)}, {}, {}};
    const Dict only_nested{{iid_arg(1, 5)}, {}, {{"n", Dict{{}, {int_arg("d", 1)}, {}}}}};
    const Dict empty_nested{{}, {}, {{"n", Dict{}}}};
    const Dict nested_in_empty{{}, {}, {{"n", Dict{{iid_arg(3, 3)}, {}, {{"m", Dict{}}}}}}};
    const Dict values{{},
                      {int_arg("i", -1), uint_arg("u", UINT64_MAX), str_arg("s", nullptr), str_arg("e", ""),
                       typed_arg("t", 7, -2), typed_arg("v", -1, 42)},
                      {}};
    const Dict escaped{{},
                       {str_arg("new\nline", "\x01\x1f"), str_arg("k", "\xc3\xa9\x7f")},
                       {{"q\"", Dict{{}, {int_arg("r\\", 0)}, {}}}}};
    // A null key and a null nested name both print as "".
    const Dict null_names{{}, {int_arg(nullptr, 1)}, {{nullptr, Dict{}}}};

    struct Case {
        const char *label;
        slice_data_t slice;
        const Dict &args;
        const char *expected;
    };
    // Rows check that a null category is left out while an empty one is written; iid values alone
    // leave out "args" entirely; unsigned fields print their full range; INT64_MIN ends flow
    // 9223372036854775808 without overflow; null event names print as "".
    const Case cases[] = {
        {"no args, no category, instant", make_slice(1, 2, 3, 0, "k", nullptr, 0), none,
         "\n{\"ph\":\"X\",\"pid\":1,\"tid\":2,\"ts\":3,\"dur\":0,\"name\":\"k\"},"},
        {"empty category", make_slice(1, 2, 3, 4, "k", "", 0), none,
         "\n{\"ph\":\"X\",\"pid\":1,\"tid\":2,\"ts\":3,\"dur\":4,\"name\":\"k\",\"cat\":\"\"},"},
        {"widest numbers", make_slice(UINT32_MAX, UINT32_MAX, UINT64_MAX, UINT64_MAX, "k", "c", 0), none,
         "\n{\"ph\":\"X\",\"pid\":4294967295,\"tid\":4294967295,\"ts\":18446744073709551615,"
         "\"dur\":18446744073709551615,\"name\":\"k\",\"cat\":\"c\"},"},
        {"only iid values", make_slice(1, 2, 3, 4, "k", "c", 0), only_iids,
         "\n{\"ph\":\"X\",\"pid\":1,\"tid\":2,\"ts\":3,\"dur\":4,\"name\":\"k\",\"cat\":\"c\"},"},
        {"only nested dictionaries", make_slice(1, 2, 3, 4, "k", "c", 0), only_nested,
         "\n{\"ph\":\"X\",\"pid\":1,\"tid\":2,\"ts\":3,\"dur\":4,\"name\":\"k\",\"cat\":\"c\","
         "\"args\":{\"n\":{\"d\":1}}},"},
        {"empty nested dictionary", make_slice(1, 2, 3, 4, "k", "c", 0), empty_nested,
         "\n{\"ph\":\"X\",\"pid\":1,\"tid\":2,\"ts\":3,\"dur\":4,\"name\":\"k\",\"cat\":\"c\","
         "\"args\":{\"n\":{}}},"},
        {"nested holding only an empty one", make_slice(1, 2, 3, 4, "k", "c", 0), nested_in_empty,
         "\n{\"ph\":\"X\",\"pid\":1,\"tid\":2,\"ts\":3,\"dur\":4,\"name\":\"k\",\"cat\":\"c\","
         "\"args\":{\"n\":{\"m\":{}}}},"},
        {"argument values", make_slice(1, 2, 3, 4, "k", "c", 0), values,
         "\n{\"ph\":\"X\",\"pid\":1,\"tid\":2,\"ts\":3,\"dur\":4,\"name\":\"k\",\"cat\":\"c\","
         "\"args\":{\"i\":-1,\"u\":18446744073709551615,\"s\":0,\"e\":\"\","
         "\"t\":18446744073709551614,\"v\":42}},"},
        {"lowest flow id ends", make_slice(1, 2, 3, 4, "k", nullptr, INT64_MIN), none,
         "\n{\"ph\":\"X\",\"pid\":1,\"tid\":2,\"ts\":3,\"dur\":4,\"name\":\"k\"},"
         "\n{\"ph\":\"f\",\"bp\":\"e\",\"pid\":1,\"tid\":2,\"ts\":3,\"id\":9223372036854775808},"},
        {"texts that need escaping", make_slice(1, 2, 3, 4, "a\"b\\c", "\t\r\b\f", 0), escaped,
         "\n{\"ph\":\"X\",\"pid\":1,\"tid\":2,\"ts\":3,\"dur\":4,\"name\":\"a\\\"b\\\\c\","
         "\"cat\":\"\\t\\r\\b\\f\",\"args\":{\"new\\nline\":\"\\u0001\\u001f\",\"k\":\"\xc3\xa9\x7f\","
         "\"q\\\"\":{\"r\\\\\":0}}},"},
        {"null texts where texts belong", make_slice(1, 2, 3, 4, nullptr, nullptr, 0), null_names,
         "\n{\"ph\":\"X\",\"pid\":1,\"tid\":2,\"ts\":3,\"dur\":4,\"name\":\"\",\"args\":{\"\":1,\"\":{}}},"},
    };
    for (const Case &c : cases) {
        for (Twin twin : {Twin::plain, Twin::container}) {
            const char *who = twin == Twin::plain ? "plain: " : "container: ";
            // Each case runs on both twins, first as bare records and then wrapped, and both must
            // match byte for byte.
            EXPECT_EQ(slice_output(twin, c.slice, c.args, false), c.expected) << who << c.label;
            const std::string doc = slice_output(twin, c.slice, c.args, true);
            EXPECT_EQ(doc, document_of(c.expected)) << who << c.label;
            expect_valid_json(doc);
        }
    }
}

// ---- flows ----

TEST(JsonWriterFlow, StartStepEndSharedByBothTwins)
{
    const char slice[] = "\n{\"ph\":\"X\",\"pid\":1,\"tid\":2,\"ts\":10,\"dur\":1,\"name\":\"k\"},";
    struct Case {
        Twin twin;
        int64_t flow_id;
        const char *flow_record;
    };
    // Rows run in order against one flow table that both twins share. 5 starts flow 5 and a second
    // 5 steps it; -5 ends it, yet a later 5 still steps. -8 writes an end although 8 never
    // started, and 8 then starts; 0 writes no flow record.
    const Case cases[] = {
        {Twin::plain, 5, "\n{\"ph\":\"s\",\"pid\":1,\"tid\":2,\"ts\":10,\"id\":5},"},
        {Twin::container, 5, "\n{\"ph\":\"t\",\"pid\":1,\"tid\":2,\"ts\":10,\"id\":5},"},
        {Twin::plain, -5, "\n{\"ph\":\"f\",\"bp\":\"e\",\"pid\":1,\"tid\":2,\"ts\":10,\"id\":5},"},
        {Twin::container, 5, "\n{\"ph\":\"t\",\"pid\":1,\"tid\":2,\"ts\":10,\"id\":5},"},
        {Twin::plain, -8, "\n{\"ph\":\"f\",\"bp\":\"e\",\"pid\":1,\"tid\":2,\"ts\":10,\"id\":8},"},
        // an end that never started records nothing: the id still starts later
        {Twin::container, 8, "\n{\"ph\":\"s\",\"pid\":1,\"tid\":2,\"ts\":10,\"id\":8},"},
        {Twin::plain, 0, ""},
    };
    // step only labels failures.
    int step = 0;
    for (const Case &c : cases) {
        // Each flow record copies the slice's pid, tid and ts, and its id is the magnitude of
        // flow_id.
        const std::string doc = slice_output(c.twin, make_slice(1, 2, 10, 1, "k", nullptr, c.flow_id), Dict{}, true);
        EXPECT_EQ(doc, document_of(std::string(slice) + c.flow_record)) << "step " << step;
        expect_valid_json(doc);
        ++step;
    }
}

// ---- nested dictionary order ----

TEST(JsonWriterSlice, ContainerTwinOrdersNestedByNameAddress)
{
    // One buffer holds the names at ascending addresses: "zz", "yy", "xx", "yy".
    static const char names[] = "zz\0yy\0xx\0yy";
    // yy and yy2 have the same text at different addresses, so the container twin keeps both.
    const char *zz = names, *yy = names + 3, *xx = names + 6, *yy2 = names + 9;
    Dict args{{}, {}, {{yy, Dict{{}, {int_arg("v", 1)}, {}}}, {xx, Dict{}}, {yy2, Dict{{}, {int_arg("v", 2)}, {}}},
                       {zz, Dict{}}}};
    const std::string head = "\n{\"ph\":\"X\",\"pid\":1,\"tid\":2,\"ts\":3,\"dur\":4,\"name\":\"k\",\"args\":";
    struct Case {
        Twin twin;
        const char *args_text;
    };
    // The plain twin writes groups in the given order, the container twin by ascending name
    // address: zz at 0, yy at 3, xx at 6, yy2 at 9.
    const Case cases[] = {
        {Twin::plain, "{\"yy\":{\"v\":1},\"xx\":{},\"yy\":{\"v\":2},\"zz\":{}}"},
        {Twin::container, "{\"zz\":{},\"yy\":{\"v\":1},\"xx\":{},\"yy\":{\"v\":2}}"},
    };
    for (const Case &c : cases) {
        const std::string doc = slice_output(c.twin, make_slice(1, 2, 3, 4, "k", nullptr, 0), args, true);
        EXPECT_EQ(doc, document_of(head + c.args_text + "},"));
        expect_valid_json(doc);
    }
}

// ---- counter records ----

counter_data_t make_counter(int64_t pid, int64_t tid, uint64_t ts,
                            std::vector<std::pair<const char *, int64_t>> values)
{
    counter_data_t c{};
    c.pid = pid;
    c.tid = tid;
    c.ts = ts;
    for (const auto &v : values)
        c.counters[c.counter_size++] = counter_value_t{v.first, v.second};
    return c;
}

TEST(JsonWriterCounter, RecordsOfBothTwins)
{
    // wide is 2^32 + 5 = 4294967301; the plain twin prints only the low 32 bits (pid 5, tid 6),
    // the container twin the full values.
    const int64_t wide = (int64_t{1} << 32) + 5;
    struct Case {
        const char *label;
        counter_data_t counter;
        const char *plain;
        const char *container;
    };
    // A pid of -1 leaves out both pid and tid, a tid of -1 leaves out tid alone, and a counter
    // with no values writes nothing.
    const Case cases[] = {
        {"no values", make_counter(1, 2, 3, {}), "", ""},
        {"process counters", make_counter(100, -1, 1000, {{"q", 3}, {"r", -1}}),
         "\n{\"ph\":\"C\",\"ts\":1000,\"pid\":100,\"args\":{\"q\":3,\"r\":-1}},",
         "\n{\"ph\":\"C\",\"ts\":1000,\"pid\":100,\"args\":{\"q\":3,\"r\":-1}},"},
        {"global counters", make_counter(-1, 5, 7, {{"g", INT64_MIN}}),
         "\n{\"ph\":\"C\",\"ts\":7,\"args\":{\"g\":-9223372036854775808}},",
         "\n{\"ph\":\"C\",\"ts\":7,\"args\":{\"g\":-9223372036854775808}},"},
        {"thread counters", make_counter(3, 0, 7, {{"t", 1}}),
         "\n{\"ph\":\"C\",\"ts\":7,\"pid\":3,\"tid\":0,\"args\":{\"t\":1}},",
         "\n{\"ph\":\"C\",\"ts\":7,\"pid\":3,\"tid\":0,\"args\":{\"t\":1}},"},
        {"ids beyond 32 bits", make_counter(wide, wide + 1, 7, {{"w", 0}}),
         "\n{\"ph\":\"C\",\"ts\":7,\"pid\":5,\"tid\":6,\"args\":{\"w\":0}},",
         "\n{\"ph\":\"C\",\"ts\":7,\"pid\":4294967301,\"tid\":4294967302,\"args\":{\"w\":0}},"},
        {"names that need escaping or are missing", make_counter(-1, -1, 7, {{"a\"\n", 1}, {nullptr, 2}}),
         "\n{\"ph\":\"C\",\"ts\":7,\"args\":{\"a\\\"\\n\":1,\"\":2}},",
         "\n{\"ph\":\"C\",\"ts\":7,\"args\":{\"a\\\"\\n\":1,\"\":2}},"},
    };
    for (const Case &c : cases) {
        counter_data_t counter = c.counter;
        const std::string plain = plain_output([&](FILE *fs) { json_write_counter_c(fs, &counter); });
        const std::string container = stream_output([&](std::ostream &os) { json_write_counter(os, counter); });
        EXPECT_EQ(plain, c.plain) << c.label;
        EXPECT_EQ(container, c.container) << c.label;
        // Only the plain twin's output is checked inside a whole document here.
        const std::string doc = plain_output([&](FILE *fs) {
            json_write_header_c(fs);
            json_write_counter_c(fs, &counter);
            json_write_footer_c(fs);
        });
        EXPECT_EQ(doc, document_of(c.plain)) << c.label;
        expect_valid_json(doc);
    }
}

// ---- name records ----

TEST(JsonWriterTrack, RecordsOfBothTwins)
{
    struct Case {
        const char *label;
        track_name_t track;
        const char *plain;
        const char *container;
    };
    // The third field feeds process_name and the fourth thread_name; the thread name wins when
    // both are set, and with neither nothing is written. The container twin puts "args" first, the
    // plain twin last.
    const Case cases[] = {
        {"thread name", {100, 7, nullptr, "W"},
         "\n{\"cat\":\"__metadata\",\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":100,\"tid\":7,"
         "\"args\":{\"name\":\"W\"}},",
         "\n{\"args\":{\"name\":\"W\"},\"cat\":\"__metadata\",\"ph\":\"M\",\"name\":\"thread_name\","
         "\"pid\":100,\"tid\":7},"},
        {"both names: the thread wins", {100, 7, "P", "W"},
         "\n{\"cat\":\"__metadata\",\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":100,\"tid\":7,"
         "\"args\":{\"name\":\"W\"}},",
         "\n{\"args\":{\"name\":\"W\"},\"cat\":\"__metadata\",\"ph\":\"M\",\"name\":\"thread_name\","
         "\"pid\":100,\"tid\":7},"},
        {"process name", {4294967295u, 7, "P\\", nullptr},
         "\n{\"cat\":\"__metadata\",\"ph\":\"M\",\"name\":\"process_name\",\"pid\":4294967295,"
         "\"args\":{\"name\":\"P\\\\\"}},",
         "\n{\"args\":{\"name\":\"P\\\\\"},\"cat\":\"__metadata\",\"ph\":\"M\",\"name\":\"process_name\","
         "\"pid\":4294967295},"},
        {"no name", {1, 2, nullptr, nullptr}, "", ""},
    };
    for (const Case &c : cases) {
        track_name_t track = c.track;
        const std::string plain = plain_output([&](FILE *fs) { json_write_track_c(fs, &track); });
        const std::string container = stream_output([&](std::ostream &os) { json_write_track(os, track); });
        EXPECT_EQ(plain, c.plain) << c.label;
        EXPECT_EQ(container, c.container) << c.label;
        // The container twin's output is the one wrapped here.
        const std::string doc = stream_output([&](std::ostream &os) {
            json_write_header(os);
            json_write_track(os, track);
            json_write_footer(os);
        });
        EXPECT_EQ(doc, document_of(c.container)) << c.label;
        expect_valid_json(doc);
    }
}

// ---- escaping: what a reader gets back is what the caller gave ----

const cJSON *member(const cJSON *object, const char *key)
{
    // Passing null through makes chained lookups safe without checks at each step; the lookup
    // ignores case.
    return object == nullptr ? nullptr : cJSON_GetObjectItem(object, key);
}

const cJSON *first_event(const cJSON *root)
{
    const cJSON *events = member(root, "traceEvents");
    return events == nullptr ? nullptr : events->child;
}

std::string string_of(const cJSON *node)
{
    // Absent or non-string nodes become "<missing>", so a failure prints a readable mismatch
    // instead of reading through null.
    return node != nullptr && node->valuestring != nullptr ? node->valuestring : "<missing>";
}

TEST(JsonWriterEscaping, TextsReadBackUnchanged)
{
    // Each text serves as event name, category, argument key and value, and nested group name, so
    // escaping is checked wherever text is written.
    const char *texts[] = {
        "plain", "quote\"inside", "back\\slash", "\\\"", "tab\there", "line\nfeed\r\n", "\x01\x02\x1f",
        "\x7f and \xc3\xa9", "\"\"", "",
    };
    for (const char *text : texts) {
        slice_data_t s = make_slice(1, 2, 3, 4, text, text, 0);
        Dict args{{}, {str_arg(text, text)}, {{text, Dict{}}}};
        for (Twin twin : {Twin::plain, Twin::container}) {
            cJSON *root = parse_document(slice_output(twin, s, args, true));
            ASSERT_NE(root, nullptr) << text;
            const cJSON *event = first_event(root);
            EXPECT_EQ(string_of(member(event, "name")), text);
            EXPECT_EQ(string_of(member(event, "cat")), text);
            // Values are written before nested groups, so the first argument holds the string and
            // its next sibling is the group.
            const cJSON *first_arg = member(event, "args") == nullptr ? nullptr : member(event, "args")->child;
            ASSERT_NE(first_arg, nullptr) << text;
            EXPECT_EQ(std::string(first_arg->string), text);
            EXPECT_EQ(string_of(first_arg), text);
            ASSERT_NE(first_arg->next, nullptr) << text;
            EXPECT_EQ(std::string(first_arg->next->string), text);
            cJSON_Delete(root);
        }

        // The counter record comes before the track record, so counter_event->next is the track
        // record.
        counter_data_t counter = make_counter(1, 2, 3, {{text, 9}});
        track_name_t track{1, 2, nullptr, text};
        const std::string doc = plain_output([&](FILE *fs) {
            json_write_header_c(fs);
            json_write_counter_c(fs, &counter);
            json_write_track_c(fs, &track);
            json_write_footer_c(fs);
        });
        cJSON *root = parse_document(doc);
        ASSERT_NE(root, nullptr) << doc;
        const cJSON *counter_event = first_event(root);
        ASSERT_NE(counter_event, nullptr);
        const cJSON *counter_args = member(counter_event, "args");
        ASSERT_NE(counter_args, nullptr);
        ASSERT_NE(counter_args->child, nullptr);
        EXPECT_EQ(std::string(counter_args->child->string), text);
        EXPECT_EQ(string_of(member(member(counter_event->next, "args"), "name")), text);
        cJSON_Delete(root);
    }
}

// ---- what the fixed-capacity records cannot be trusted with ----

TEST(JsonWriterPlain, CountsAboveCapacityStopAtCapacity)
{
    auto args = std::make_unique<debug_data_c_t>();
    std::string expected_args;
    // Fills exactly DEBUG_DATA_CAPACITY slots and then claims 1000; the expected text stops at
    // capacity.
    for (uint32_t i = 0; i < DEBUG_DATA_CAPACITY; ++i) {
        args->name_values[i] = int_arg("v", i);
        expected_args += "\"v\":" + std::to_string(i) + ",";
    }
    args->name_size = 1000;
    auto counter = std::make_unique<counter_data_t>();
    counter->pid = -1;
    counter->ts = 3;
    std::string expected_counters;
    for (uint32_t i = 0; i < COUNTER_DATA_CAPACITY; ++i) {
        counter->counters[i] = counter_value_t{"c", i};
        expected_counters += "\"c\":" + std::to_string(i) + ",";
    }
    counter->counter_size = 1000;
    slice_data_t s = make_slice(1, 2, 3, 4, "k", nullptr, 0);

    const std::string doc = plain_output([&](FILE *fs) {
        json_write_header_c(fs);
        json_write_slice_c(fs, &s, args.get());
        json_write_counter_c(fs, counter.get());
        json_write_footer_c(fs);
    });
    // Turns the last trailing comma into the brace closing "args"; the literal around it closes
    // the record.
    expected_args.back() = '}';
    expected_counters.back() = '}';
    EXPECT_EQ(doc, document_of("\n{\"ph\":\"X\",\"pid\":1,\"tid\":2,\"ts\":3,\"dur\":4,\"name\":\"k\",\"args\":{" +
                               expected_args + "},\n{\"ph\":\"C\",\"ts\":3,\"args\":{" + expected_counters + "},"));
    expect_valid_json(doc);
}

TEST(JsonWriterPlain, MissingRecordsWriteNothingOrEmpty)
{
    auto args = std::make_unique<debug_data_c_t>();
    args->nested_size = 1;
    // A nested entry with null data prints as an empty group, {}.
    args->nested[0] = nested_data_c_t{"n", nullptr};
    slice_data_t s = make_slice(1, 2, 3, 4, "k", nullptr, 0);
    const std::string doc = plain_output([&](FILE *fs) {
        json_write_header_c(fs);
        json_write_slice_c(fs, &s, args.get());
        // With null args no "args" key is written; the null slice, track and counter below write
        // nothing.
        json_write_slice_c(fs, &s, nullptr);
        json_write_slice_c(fs, nullptr, args.get());
        json_write_track_c(fs, nullptr);
        json_write_counter_c(fs, nullptr);
        json_write_footer_c(fs);
    });
    EXPECT_EQ(doc, document_of("\n{\"ph\":\"X\",\"pid\":1,\"tid\":2,\"ts\":3,\"dur\":4,\"name\":\"k\",\"args\":{\"n\":{}}},"
                               "\n{\"ph\":\"X\",\"pid\":1,\"tid\":2,\"ts\":3,\"dur\":4,\"name\":\"k\"},"));
    expect_valid_json(doc);
    // A missing output is no output.
    json_write_header_c(nullptr);
    // These calls with a null FILE must return without writing.
    json_write_slice_c(nullptr, &s, args.get());
    json_write_footer_c(nullptr);
}

// Plain groups are linked by pointers: one that contains itself is written
// once, its inner copy skipped with a single note, and the document stays JSON.
TEST(JsonWriterPlain, GroupThatContainsItselfIsWrittenOnce)
{
    struct Case {
        const char *what;
        std::function<void(debug_data_c_t *top, debug_data_c_t *r, debug_data_c_t *s)> link;
        const char *args;
    };
    // Appends one named child to a parent's nested list.
    auto add = [](debug_data_c_t *parent, const char *name, debug_data_c_t *child) {
        parent->nested[parent->nested_size++] = nested_data_c_t{name, child};
    };
    // R is always a child of the top-level record; each case adds the links of a loop.
    const Case cases[] = {
        {"a group inside itself", [&](debug_data_c_t *, debug_data_c_t *r, debug_data_c_t *) { add(r, "R", r); },
         "{\"v\":1,\"R\":{\"v\":2}}"},
        {"through a child, beside a sibling",
         [&](debug_data_c_t *, debug_data_c_t *r, debug_data_c_t *s) {
             add(r, "S", s);
             add(s, "R", r);
             add(s, "X", nullptr);
         },
         "{\"v\":1,\"R\":{\"v\":2,\"S\":{\"v\":3,\"X\":{}}}}"},
        {"the top-level record inside a child",
         [&](debug_data_c_t *top, debug_data_c_t *r, debug_data_c_t *) { add(r, "top", top); },
         "{\"v\":1,\"R\":{\"v\":2}}"},
        {"a group that holds only itself",
         [&](debug_data_c_t *, debug_data_c_t *r, debug_data_c_t *) {
             // With no values and only itself inside, R prints as {}.
             r->name_size = 0;
             add(r, "R", r);
         },
         "{\"v\":1,\"R\":{}}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto top = std::make_unique<debug_data_c_t>(), r = std::make_unique<debug_data_c_t>(),
             s = std::make_unique<debug_data_c_t>();
        top->name_values[top->name_size++] = int_arg("v", 1);
        r->name_values[r->name_size++] = int_arg("v", 2);
        s->name_values[s->name_size++] = int_arg("v", 3);
        add(top.get(), "R", r.get());
        c.link(top.get(), r.get(), s.get());
        slice_data_t slice = make_slice(1, 2, 3, 4, "k", nullptr, 0);
        // Captures stderr, where the writer prints its note about a group that contains itself.
        testing::internal::CaptureStderr();
        const std::string doc = plain_output([&](FILE *fs) {
            json_write_header_c(fs);
            json_write_slice_c(fs, &slice, top.get());
            // Writing the same slice twice checks that the skipping from one record does not carry
            // into the next: both records must match.
            json_write_slice_c(fs, &slice, top.get());
            json_write_footer_c(fs);
        });
        const std::string notes = testing::internal::GetCapturedStderr();
        const std::string record =
            std::string("\n{\"ph\":\"X\",\"pid\":1,\"tid\":2,\"ts\":3,\"dur\":4,\"name\":\"k\",\"args\":") + c.args + "},";
        EXPECT_EQ(doc, document_of(record + record));
        expect_valid_json(doc);
        // The note is said once per process, at the first such group.
        EXPECT_EQ(notes, &c == &cases[0] ? "json_api: an argument group contains itself, the inner copy is skipped\n"
                                         : "");
    }
}

// ---- the caller's stream settings do not reach the numbers ----

TEST(JsonWriterContainer, StreamFormatFlagsDoNotChangeNumbers)
{
    // Hex, showpos and uppercase are set on the stream, yet every number must print in plain
    // decimal, 255 and not ff or +255.
    std::ostringstream os;
    os << std::hex << std::showpos << std::uppercase;
    slice_data_t s = make_slice(255, 16, 1000, 50, "k", nullptr, 0);
    debug_data_t args = container_args(Dict{{}, {int_arg("i", 10), uint_arg("u", 11)}, {}});
    counter_data_t counter = make_counter(12, 13, 14, {{"c", 15}});
    json_write_header(os);
    json_write_slice(os, s, args);
    json_write_counter(os, counter);
    json_write_footer(os);
    EXPECT_EQ(os.str(), document_of("\n{\"ph\":\"X\",\"pid\":255,\"tid\":16,\"ts\":1000,\"dur\":50,\"name\":\"k\","
                                    "\"args\":{\"i\":10,\"u\":11}},"
                                    "\n{\"ph\":\"C\",\"ts\":14,\"pid\":12,\"tid\":13,\"args\":{\"c\":15}},"));
    expect_valid_json(os.str());
}

} // namespace
