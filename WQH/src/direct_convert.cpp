// What the tree conversion keeps, decided before anything of the batch (or
// of the record) is written or logged:
// - a whole batch (read_batch) whose text holds anything but a top array of
//   objects, arrays, strings without a backslash, plain integers (no leading
//   zero, no "-0", inside 64 bits) and the three literals, nested at most
//   kMaxDepth deep: escapes the tree would decode and encode again, numbers
//   it would read in another form, a byte order mark, a text that is no JSON
//   (the tree then logs it and ends the consumer) or no array;
// - one record (read_record, convert_record_direct) that is no object; has
//   no number "pid"; is an annotation (with --qvtx) or of an invalid class;
//   lacks a text "name", "cat" or "ph", a number "dur" or "ts", a kernel's
//   number "tid" or an object "args"; has a time out of range; or links a
//   flow without its "co_id". Those are the records whose conversion logs a
//   message or reads a shape not read here; the tree converts them from
//   their own text, in their place in the batch.
// Keys are found as the tree finds them (the first one equal but for case),
// and texts over their field size are cut by the same copy into the event
// record, so neither needs the tree.
#include "direct_convert.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <cstring>
#include <vector>

#include "cJSON.h"
#include "copy_names.h"
#include "log.h"
#include "qvTracer.h"

bool DIRECT_CONVERSION = true;

namespace {

const uint16_t kAnnotationClass = 5;
const uint16_t kFirstInvalidClass = 4;
// Deeper texts are rare enough to leave to the tree conversion, and the
// reader's recursion stays small.
const int kMaxDepth = 64;
// 2^63, the magnitude of the least 64-bit integer; and a magnitude that may
// take one more digit without overflowing.
const unsigned long long kMinMagnitude = 9223372036854775808ULL;
const unsigned long long kMagnitudeLimit = 1000000000000000000ULL;

enum class Kind : uint8_t { Null, False, True, Number, String, Array, Object };

// One value of the batch. Texts point into the reader's copy of the batch,
// where each closing quote was replaced by a NUL.
struct Value {
    Kind kind;
    const char *key;   // null for the elements of an array
    const char *text;  // a string's text
    long long number;
    uint32_t child;    // first member or element, 0 for none
    uint32_t next;     // next member or element, 0 for none
    uint32_t begin;    // the value's bytes in the batch text
    uint32_t end;
};

// Reads the shapes listed at the top of the file.
struct Reader {
    char *at;           // the next byte; the copy ends with a NUL, which is
                        // no byte of the text (its length is strlen's)
    const char *start;
    std::vector<Value> &values;
};

// The event being printed: "," + the event + LF, written with one call.
struct Room {
    std::vector<char> bytes = std::vector<char>(16384);
    std::size_t used = 0;
};

std::vector<char> g_copy;
std::vector<Value> g_values;
Room g_out;

int clamp_to_int(long long value)
{
    const double d = static_cast<double>(value);
    if (d >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (d <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(d);
}

// Every byte from 1 to ' ' is space to the tree parser.
void skip_space(Reader &in)
{
    while (static_cast<unsigned char>(*in.at - 1) < ' ')
        ++in.at;
}

// Bytes a string prints as themselves; the others end the text (NUL) or are
// escaped.
struct PlainBytes {
    bool of[256];
    constexpr PlainBytes() : of()
    {
        for (int c = ' '; c < 256; ++c)
            of[c] = c != '"' && c != '\\';
    }
};
constexpr PlainBytes kPlain;

bool read_string(Reader &in, const char *&out)
{
    if (*in.at != '"')
        return false;
    char *end = in.at + 1;
    for (char c = *end; c != '"' && c != '\\' && c != '\0'; c = *++end) {
    }
    if (*end != '"')
        return false;
    *end = '\0';
    out = in.at + 1;
    in.at = end + 1;
    return true;
}

bool is_number_char(char c)
{
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'e' || c == 'E' || c == '.';
}

// A plain integer: optional '-', digits without a leading zero (but "0"),
// not "-0", inside 64 bits, and no number character after it.
bool read_number(Reader &in, long long &out)
{
    const char *first = in.at;
    const bool negative = *first == '-';
    const char *digits = first + (negative ? 1 : 0);
    const char *end = digits;
    unsigned long long magnitude = 0;
    for (; *end >= '0' && *end <= '9'; ++end) {
        if (magnitude > kMagnitudeLimit)
            return false;
        magnitude = magnitude * 10 + static_cast<unsigned>(*end - '0');
    }
    const std::size_t count = static_cast<std::size_t>(end - digits);
    if (count == 0 || (digits[0] == '0' && (count > 1 || negative)) || is_number_char(*end))
        return false;
    if (magnitude > (negative ? kMinMagnitude : kMinMagnitude - 1))
        return false;
    out = static_cast<long long>(negative ? 0 - magnitude : magnitude);
    in.at += end - first;
    return true;
}

bool read_literal(Reader &in, const char *word, std::size_t size)
{
    if (std::strncmp(in.at, word, size) != 0)
        return false;
    in.at += size;
    return true;
}

bool read_value(Reader &in, uint32_t index, int depth);

// Members (with keys) or elements, up to `close`.
bool read_items(Reader &in, uint32_t parent, char close, int depth)
{
    ++in.at;
    skip_space(in);
    if (*in.at == close) {
        ++in.at;
        return true;
    }
    uint32_t previous = 0;
    for (;;) {
        const uint32_t index = static_cast<uint32_t>(in.values.size());
        in.values.push_back(Value{});
        if (previous == 0)
            in.values[parent].child = index;
        else
            in.values[previous].next = index;
        previous = index;
        skip_space(in);
        if (close == '}') {
            const char *key = nullptr;
            if (!read_string(in, key))
                return false;
            in.values[index].key = key;
            skip_space(in);
            if (*in.at != ':')
                return false;
            ++in.at;
            skip_space(in);
        }
        if (!read_value(in, index, depth + 1))
            return false;
        skip_space(in);
        if (*in.at == close) {
            ++in.at;
            return true;
        }
        if (*in.at != ',')
            return false;
        ++in.at;
    }
}

bool read_value(Reader &in, uint32_t index, int depth)
{
    if (depth > kMaxDepth)
        return false;
    in.values[index].begin = static_cast<uint32_t>(in.at - in.start);
    const char c = *in.at;
    bool read = false;
    Kind kind = Kind::Null;
    if (c == '"') {
        const char *text = nullptr;
        read = read_string(in, text);
        in.values[index].text = text;
        kind = Kind::String;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
        read = read_number(in, in.values[index].number);
        kind = Kind::Number;
    } else if (c == '{' || c == '[') {
        kind = c == '{' ? Kind::Object : Kind::Array;
        read = read_items(in, index, c == '{' ? '}' : ']', depth);
    } else if (c == 'n') {
        read = read_literal(in, "null", 4);
    } else if (c == 't') {
        read = read_literal(in, "true", 4);
        kind = Kind::True;
    } else if (c == 'f') {
        read = read_literal(in, "false", 5);
        kind = Kind::False;
    }
    in.values[index].kind = kind;
    in.values[index].end = static_cast<uint32_t>(in.at - in.start);
    return read;
}

// Reads the batch into g_values (the array is value 0). The text after the
// array is not read, as the tree parser does not read it either.
bool read_batch(const std::string &batch)
{
    const std::size_t length = std::strlen(batch.c_str());
    g_copy.assign(batch.c_str(), batch.c_str() + length + 1);
    g_values.clear();
    Reader in{g_copy.data(), g_copy.data(), g_values};
    skip_space(in);
    if (*in.at != '[')
        return false;
    g_values.push_back(Value{});
    return read_value(in, 0, 0);
}

// The member the tree's case-insensitive lookup finds: the first one.
const Value *find_member(uint32_t object, const char *name)
{
    for (uint32_t i = g_values[object].child; i != 0; i = g_values[i].next) {
        const unsigned char *a = reinterpret_cast<const unsigned char *>(name);
        const unsigned char *b = reinterpret_cast<const unsigned char *>(g_values[i].key);
        // Bytes equal but for case differ in their 0x20 bit alone: only those
        // need tolower.
        while (*a != '\0' && (*a == *b || ((*a ^ *b) == 0x20 && std::tolower(*a) == std::tolower(*b)))) {
            ++a;
            ++b;
        }
        if (*a == '\0' && *b == '\0')
            return &g_values[i];
    }
    return nullptr;
}

bool find_text(uint32_t record, const char *key, std::string &out)
{
    const Value *v = find_member(record, key);
    if (v == nullptr || v->kind != Kind::String)
        return false;
    out = v->text;
    return true;
}

bool find_number(uint32_t record, const char *key, long long &out)
{
    const Value *v = find_member(record, key);
    if (v == nullptr || v->kind != Kind::Number)
        return false;
    out = v->number;
    return true;
}

enum class Route { Direct, Skip, Tree };

// What the record needs, read without a side effect: the tree conversion
// takes every record whose conversion logs a message or takes a shape
// not read here.
Route read_record(uint32_t record, RecordValues &r, uint32_t &args)
{
    if (g_values[record].kind != Kind::Object)
        return Route::Tree;
    long long number = 0;
    if (!find_number(record, "pid", number))
        return Route::Tree;
    r.pid = r.old_pid = static_cast<uint16_t>(clamp_to_int(number));
    if (r.pid == kAnnotationClass)
        return QVTX_ENABLE ? Route::Tree : Route::Skip;
    if (r.pid >= kFirstInvalidClass)
        return Route::Tree;
    long long dur = 0;
    long long ts = 0;
    if (!find_text(record, "name", r.name) || !find_text(record, "cat", r.cat) ||
        !find_text(record, "ph", r.ph) || !find_number(record, "dur", dur) ||
        !find_number(record, "ts", ts))
        return Route::Tree;
    r.dur = static_cast<uint64_t>(dur);
    r.ts = static_cast<uint64_t>(ts);
    if (text_contains(r.name.c_str(), "kernel") && !text_contains(r.name.c_str(), "qvLaunchKernel")) {
        if (!find_number(record, "tid", number))
            return Route::Tree;
        r.tid = static_cast<uint32_t>(clamp_to_int(number));
    }
    const Value *found = find_member(record, "args");
    if (found == nullptr || found->kind != Kind::Object || !is_valid_time(r))
        return Route::Tree;
    args = static_cast<uint32_t>(found - g_values.data());
    return Route::Direct;
}

bool scan_groups(ConversionState &st, RecordValues &r, uint32_t args, const char *key)
{
    for (const char *word : kGroupWords) {
        if (!text_contains(key, word))
            continue;
        const Value *group = find_member(args, word);
        if (group == nullptr)
            return false;
        for (uint32_t i = group->child; i != 0; i = g_values[i].next) {
            if (g_values[i].kind == Kind::Number)
                add_group_number(st, r, word, g_values[i].key, clamp_to_int(g_values[i].number));
        }
    }
    return true;
}

// The argument scan without its demangling, which may log and so waits
// until the record is known to stay on this path. Returns the member the
// scan stopped at (a group it did not find), 0 when it read them all.
uint32_t scan_args(ConversionState &st, RecordValues &r, uint32_t args)
{
    for (uint32_t i = g_values[args].child; i != 0; i = g_values[i].next) {
        const Value &m = g_values[i];
        if (m.kind == Kind::Number) {
            scan_number_arg(st, r, m.key, m.number, clamp_to_int(m.number));
        } else if (m.kind == Kind::String) {
            scan_text_arg(st, m.key, m.text);
        } else if (m.kind == Kind::True) {
            scan_true_arg(st, r, m.key);
        } else if (PROTO_ENABLE && r.pid == 2) {
            if (!scan_groups(st, r, args, m.key))
                return i;
        }
    }
    return 0;
}

// The names the scan read, up to the member it stopped at.
void demangle_names(RecordValues &r, uint32_t args, uint32_t stop)
{
    for (uint32_t i = g_values[args].child; i != stop; i = g_values[i].next) {
        const Value &m = g_values[i];
        if (m.kind == Kind::String && names_record(m.key, m.text))
            r.name = demangle(m.text);
    }
}

// ---- the formatted layout of the JSON printer

void grow_room(std::size_t size)
{
    g_out.bytes.resize(2 * (g_out.used + size));
}

inline char *room_for(std::size_t size)
{
    if (__builtin_expect(g_out.used + size > g_out.bytes.size(), 0))
        grow_room(size);
    char *at = g_out.bytes.data() + g_out.used;
    g_out.used += size;
    return at;
}

void put(const char *bytes, std::size_t size)
{
    std::memcpy(room_for(size), bytes, size);
}

void put_char(char c)
{
    *room_for(1) = c;
}

void put_tabs(int count)
{
    std::memset(room_for(static_cast<std::size_t>(count)), '\t', static_cast<std::size_t>(count));
}

void put_integer(long long value)
{
    char digits[24];
    std::to_chars_result written = std::to_chars(digits, digits + sizeof digits, value);
    put(digits, static_cast<std::size_t>(written.ptr - digits));
}


void put_quoted(const char *text)
{
    static const char hex[] = "0123456789abcdef";
    put_char('"');
    const char *run = text;
    for (const char *c = text;; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        if (kPlain.of[byte])
            continue;
        put(run, static_cast<std::size_t>(c - run));
        run = c + 1;
        if (byte == '\0')
            break;
        char escape[6] = {'\\', 0, '0', '0', 0, 0};
        std::size_t size = 2;
        switch (byte) {
        case '"': escape[1] = '"'; break;
        case '\\': escape[1] = '\\'; break;
        case '\b': escape[1] = 'b'; break;
        case '\f': escape[1] = 'f'; break;
        case '\n': escape[1] = 'n'; break;
        case '\r': escape[1] = 'r'; break;
        case '\t': escape[1] = 't'; break;
        default:
            escape[1] = 'u';
            escape[4] = hex[byte >> 4];
            escape[5] = hex[byte & 0xF];
            size = 6;
        }
        put(escape, size);
    }
    put_char('"');
}

// `depth` is the printer's depth where the value starts.
void put_value(uint32_t index, int depth);

void put_object(uint32_t index, int depth)
{
    put("{\n", 2);
    for (uint32_t i = g_values[index].child; i != 0; i = g_values[i].next) {
        put_tabs(depth + 1);
        put_quoted(g_values[i].key);
        put(":\t", 2);
        put_value(i, depth + 1);
        if (g_values[i].next != 0)
            put_char(',');
        put_char('\n');
    }
    put_tabs(depth);
    put_char('}');
}

void put_array(uint32_t index, int depth)
{
    put_char('[');
    for (uint32_t i = g_values[index].child; i != 0; i = g_values[i].next) {
        put_value(i, depth + 1);
        if (g_values[i].next != 0)
            put(", ", 2);
    }
    put_char(']');
}

void put_value(uint32_t index, int depth)
{
    const Value &v = g_values[index];
    switch (v.kind) {
    case Kind::Null: put("null", 4); break;
    case Kind::False: put("false", 5); break;
    case Kind::True: put("true", 4); break;
    case Kind::Number: put_integer(v.number); break;
    case Kind::String: put_quoted(v.text); break;
    case Kind::Array: put_array(index, depth); break;
    case Kind::Object: put_object(index, depth); break;
    }
}

// A member's indentation, quoted key and separator: the event's keys are
// fixed, so their printed head is a literal.
template <std::size_t N>
void put_head(const char (&head)[N])
{
    put(head, N - 1);
}

template <std::size_t N>
void put_number_member(const char (&head)[N], long long value, bool last = false)
{
    put_head(head);
    put_integer(value);
    put(last ? "\n" : ",\n", last ? 1 : 2);
}

template <std::size_t N>
void put_text_member(const char (&head)[N], const char *text)
{
    put_head(head);
    put_quoted(text);
    put(",\n", 2);
}

// "," + the event + LF in one write, flushed: each event is on disk as soon
// as it is built, as the tree conversion writes it.
void write_out(std::fstream &f_w)
{
    put("}\n", 2);
    f_w.write(g_out.bytes.data(), static_cast<std::streamsize>(g_out.used));
    f_w.flush();
}

// The layout To_JsonFile prints for a record's timed event.
void write_timed_event(ConversionState &st, uint32_t args)
{
    const SLICE_DATA &ev = st.event;
    g_out.used = 0;
    put(",{\n", 3);
    put_head("\t\"args\":\t");
    put_object(args, 1);
    put(",\n", 2);
    put_text_member("\t\"ph\":\t", ev.ph);
    put_number_member("\t\"ts\":\t", static_cast<long long>(ev.ts));
    put_number_member("\t\"dur\":\t", static_cast<long long>(ev.dur));
    put_text_member("\t\"name\":\t", ev.name);
    put_number_member("\t\"pid\":\t", ev.pid);
    if (ev.pid != 1 && ev.pid != kAnnotationClass)
        put_text_member("\t\"cat\":\t", ev.cat);
    put_number_member("\t\"tid\":\t", ev.tid, true);
    write_out(*st.f_w);
}

// The layout Flow_To_JsonFile prints.
void write_flow_event(ConversionState &st)
{
    const SLICE_DATA &fl = st.flow;
    g_out.used = 0;
    put(",{\n", 3);
    put_text_member("\t\"ph\":\t", fl.ph);
    put_number_member("\t\"id\":\t", fl.id);
    put_number_member("\t\"ts\":\t", static_cast<long long>(fl.ts));
    put_text_member("\t\"name\":\t", fl.name);
    put_number_member("\t\"pid\":\t", fl.pid);
    if (std::strcmp(fl.ph, "f") == 0)
        put_text_member("\t\"bp\":\t", fl.bp);
    put_text_member("\t\"cat\":\t", fl.cat);
    put_number_member("\t\"tid\":\t", fl.tid, true);
    write_out(*st.f_w);
}

// Through the tree conversion, from the record's own text; false when the
// rest of the batch is dropped.
bool convert_by_tree(ConversionState &st, const std::string &batch, uint32_t record)
{
    const Value &v = g_values[record];
    cJSON *item = cJSON_ParseWithLength(batch.c_str() + v.begin, v.end - v.begin);
    if (item == nullptr)
        return false;
    const bool keep = convert_record(st, item);
    cJSON_Delete(item);
    return keep;
}

// False when the rest of the batch is dropped.
bool convert_record_direct(ConversionState &st, const std::string &batch, uint32_t record)
{
    RecordValues r;
    uint32_t args = 0;
    const Route route = read_record(record, r, args);
    if (route == Route::Skip)
        return true;
    if (route == Route::Tree)
        return convert_by_tree(st, batch, record);
    st.args_table.name_size = 0;
    const uint32_t stop = scan_args(st, r, args);
    // A flow without its id is logged with the record.
    if (has_flow(r) && r.co_id == -1)
        return convert_by_tree(st, batch, record);
    demangle_names(r, args, stop);
    name_copy(r);
    place_on_card(r);
    fill_timed_event(st, r);
    write_timed_event(st, args);
    if (PROTO_ENABLE)
        prepare_slice(st, r);
    if (has_flow(r)) {
        fill_flow_event(st, r);
        write_flow_event(st);
    }
    if (PROTO_ENABLE)
        write_slice(st);
    return true;
}

}  // namespace

bool convert_batch_direct(ConversionState &state, const std::string &text)
{
    if (!DIRECT_CONVERSION || !read_batch(text))
        return false;
    for (uint32_t record = g_values[0].child; record != 0; record = g_values[record].next) {
        if (!convert_record_direct(state, text, record))
            break;
    }
    return true;
}
