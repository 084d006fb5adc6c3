// JSON trace writer: a "traceEvents" document written record by record straight
// into the caller's output. Every record is "\n{...}," and every list ends by
// stepping back one byte over its last comma, so nothing is held in memory.
#include "json_api.h"
#include "json_api.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Flow ids that have started, in order of first appearance. Shared by both
// slice twins and by every document of the process; never shrinks. The index
// beside it keeps the lookup per slice flat however many flows have started.
static std::vector<int64_t> EXIST_FLOW;
static std::unordered_set<int64_t> EXIST_FLOW_INDEX;

// Position right after the header, per output. An event array that got no
// record ends in "[", not in a comma, and must be closed without a step back.
static std::unordered_map<const void *, int64_t> HEADER_END;

namespace {

// The two kinds of output the twins write to.
class Output {
public:
    virtual void write(const char *s, size_t n) = 0;
    virtual void step_back() = 0;
    virtual int64_t position() = 0;
    virtual const void *identity() const = 0;

protected:
    ~Output() = default;
};

class FileOutput final : public Output {
public:
    explicit FileOutput(FILE *fs) : fs_(fs) {}
    void write(const char *s, size_t n) override { fwrite(s, 1, n, fs_); }
    void step_back() override { fseek(fs_, -1, SEEK_CUR); }
    int64_t position() override { return ftell(fs_); }
    const void *identity() const override { return fs_; }

private:
    FILE *fs_;
};

class StreamOutput final : public Output {
public:
    explicit StreamOutput(std::ostream &os) : os_(os) {}
    void write(const char *s, size_t n) override { os_.write(s, static_cast<std::streamsize>(n)); }
    void step_back() override { os_.seekp(-1, std::ios_base::cur); }
    int64_t position() override { return static_cast<int64_t>(os_.tellp()); }
    const void *identity() const override { return &os_; }

private:
    std::ostream &os_;
};

} // namespace

static void put(Output &out, const char *s)
{
    out.write(s, strlen(s));
}

// Numbers are formatted here rather than by the stream, so that a caller's
// stream flags or locale (hex, grouping) cannot change the JSON.
template <typename Int> static void put_number(Output &out, Int v)
{
    char buf[24];
    std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
    out.write(buf, static_cast<size_t>(r.ptr - buf));
}

static void put_escape(Output &out, unsigned char c)
{
    switch (c) {
    case '"': put(out, "\\\""); return;
    case '\\': put(out, "\\\\"); return;
    case '\b': put(out, "\\b"); return;
    case '\f': put(out, "\\f"); return;
    case '\n': put(out, "\\n"); return;
    case '\r': put(out, "\\r"); return;
    case '\t': put(out, "\\t"); return;
    default: break;
    }
    static const char hex[] = "0123456789abcdef";
    const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
    out.write(u, sizeof u);
}

// The body of a JSON string: runs that need no escaping go out unchanged;
// a null text comes out as the empty text so the document stays whole.
static void put_text(Output &out, const char *s)
{
    if (s == nullptr)
        return;
    const char *run = s;
    for (; *s != '\0'; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.write(run, static_cast<size_t>(s - run));
        put_escape(out, c);
        run = s + 1;
    }
    out.write(run, static_cast<size_t>(s - run));
}

static void put_key(Output &out, const char *name)
{
    put(out, "\"");
    put_text(out, name);
    put(out, "\":");
}

static void put_value(Output &out, const args_value_t &v)
{
    if (v.type == args_int) {
        put_number(out, v.int_value);
    } else if (v.type == args_str && v.str_value != nullptr) {
        put(out, "\"");
        put_text(out, v.str_value);
        put(out, "\"");
    } else {
        put_number(out, v.uint_value);
    }
}

// Closes an object whose members each ended in a comma: the last comma
// becomes the closing brace. An object without members just gets its brace.
static void close_members(Output &out, bool wrote_member)
{
    if (wrote_member)
        out.step_back();
    put(out, "}");
}

static bool write_name_values(Output &out, const name_value_t *values, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        put_key(out, values[i].name);
        put_value(out, values[i].value);
        put(out, ",");
    }
    return count > 0;
}

// Counts above the fixed capacity would read past the record.
static size_t capped(uint32_t count)
{
    return std::min<size_t>(count, DEBUG_DATA_CAPACITY);
}

// Groups of the plain records are linked by pointers, so a group can contain
// itself; entered again it would be written for ever. `path` holds the groups
// from the top-level record down to the one being written: a child already on
// it is skipped (with a note, once), which keeps the document whole.
static bool on_path(const std::vector<const debug_data_c_t *> &path, const debug_data_c_t *data)
{
    if (std::find(path.begin(), path.end(), data) == path.end())
        return false;
    static bool said = false;
    if (!said) {
        said = true;
        fputs("json_api: an argument group contains itself, the inner copy is skipped\n", stderr);
        fflush(stderr);
    }
    return true;
}

static bool json_write_args_c(Output &out, const debug_data_c_t *debugData_c,
                              std::vector<const debug_data_c_t *> &path)
{
    if (debugData_c == nullptr)
        return false;
    bool wrote = write_name_values(out, debugData_c->name_values, capped(debugData_c->name_size));
    path.push_back(debugData_c);
    const size_t nested = capped(debugData_c->nested_size);
    for (size_t i = 0; i < nested; ++i) {
        const nested_data_c_t &child = debugData_c->nested[i];
        if (on_path(path, child.data))
            continue;
        put_key(out, child.name);
        put(out, "{");
        close_members(out, json_write_args_c(out, child.data, path));
        put(out, ",");
        wrote = true;
    }
    path.pop_back();
    return wrote;
}

static bool json_write_args(Output &out, const debug_data_t &debugData)
{
    bool wrote = write_name_values(out, debugData.name_values.data(), debugData.name_values.size());
    for (const auto &child : debugData.nested) {
        put_key(out, child.first);
        put(out, "{");
        close_members(out, json_write_args(out, child.second));
        put(out, ",");
        wrote = true;
    }
    return wrote;
}

// "pid", "tid" and "ts" of a slice or flow record, in that order.
static void write_place(Output &out, const slice_data_t &s)
{
    put(out, "\"pid\":");
    put_number(out, s.pid);
    put(out, ",\"tid\":");
    put_number(out, s.tid);
    put(out, ",\"ts\":");
    put_number(out, s.ts);
}

static void write_slice_head(Output &out, const slice_data_t &s)
{
    put(out, "\n{\"ph\":\"X\",");
    write_place(out, s);
    put(out, ",\"dur\":");
    put_number(out, s.dur);
    put(out, ",\"name\":\"");
    put_text(out, s.event_name);
    put(out, "\"");
    if (s.event_cat != nullptr) {
        put(out, ",\"cat\":\"");
        put_text(out, s.event_cat);
        put(out, "\"");
    }
}

// Returns true the first time a positive id is seen in this process.
static bool flow_starts(int64_t id)
{
    if (!EXIST_FLOW_INDEX.insert(id).second)
        return false;
    EXIST_FLOW.push_back(id);
    return true;
}

static void write_flow(Output &out, const slice_data_t &s)
{
    if (s.flow_id == 0)
        return;
    if (s.flow_id > 0)
        put(out, flow_starts(s.flow_id) ? "\n{\"ph\":\"s\"," : "\n{\"ph\":\"t\",");
    else
        put(out, "\n{\"ph\":\"f\",\"bp\":\"e\",");
    write_place(out, s);
    put(out, ",\"id\":");
    if (s.flow_id > 0)
        put_number(out, s.flow_id);
    else // negated in unsigned arithmetic: the lowest id has no signed opposite
        put_number(out, uint64_t{0} - static_cast<uint64_t>(s.flow_id));
    put(out, "},");
}

// The plain entry point writes a counter's ids as their low 32 bits, the
// container-based one as all 64 bits signed.
static void put_id(Output &out, int64_t id, bool wide)
{
    if (wide)
        put_number(out, id);
    else
        put_number(out, static_cast<uint32_t>(id));
}

static void write_counter(Output &out, const counter_data_t &c, bool wide_ids)
{
    if (c.counter_size == 0)
        return;
    put(out, "\n{\"ph\":\"C\",\"ts\":");
    put_number(out, c.ts);
    if (c.pid >= 0) {
        put(out, ",\"pid\":");
        put_id(out, c.pid, wide_ids);
        if (c.tid >= 0) {
            put(out, ",\"tid\":");
            put_id(out, c.tid, wide_ids);
        }
    }
    put(out, ",\"args\":{");
    const size_t count = std::min<size_t>(c.counter_size, COUNTER_DATA_CAPACITY);
    for (size_t i = 0; i < count; ++i) {
        put_key(out, c.counters[i].name);
        put_number(out, c.counters[i].value);
        put(out, ",");
    }
    out.step_back();
    put(out, "}},");
}

static void write_header(Output &out)
{
    put(out, "{\"traceEvents\":[");
    HEADER_END[out.identity()] = out.position();
}

static void write_footer(Output &out)
{
    const auto it = HEADER_END.find(out.identity());
    bool empty = false;
    if (it != HEADER_END.end()) {
        empty = it->second == out.position();
        HEADER_END.erase(it);
    }
    if (!empty)
        out.step_back();
    put(out, "]\n}");
}

// "args":{"name":"..."} of a name record.
static void write_name_arg(Output &out, const track_name_t &t)
{
    put(out, "\"args\":{\"name\":\"");
    put_text(out, t.thread_name != nullptr ? t.thread_name : t.process_name);
    put(out, "\"}");
}

// The metadata members of a name record: the thread name wins over the process name.
static void write_name_kind(Output &out, const track_name_t &t)
{
    put(out, "\"cat\":\"__metadata\",\"ph\":\"M\",\"name\":\"");
    put(out, t.thread_name != nullptr ? "thread_name\",\"pid\":" : "process_name\",\"pid\":");
    put_number(out, t.pid);
    if (t.thread_name != nullptr) {
        put(out, ",\"tid\":");
        put_number(out, t.tid);
    }
}

static bool has_name(const track_name_t &t)
{
    return t.thread_name != nullptr || t.process_name != nullptr;
}

void json_write_header_c(FILE *fs)
{
    if (fs == nullptr)
        return;
    FileOutput out(fs);
    write_header(out);
}

void json_write_footer_c(FILE *fs)
{
    if (fs == nullptr)
        return;
    FileOutput out(fs);
    write_footer(out);
}

void json_write_slice_c(FILE *fs, slice_data_t *sliceData, debug_data_c_t *debugData_c)
{
    if (fs == nullptr || sliceData == nullptr)
        return;
    FileOutput out(fs);
    write_slice_head(out, *sliceData);
    if (debugData_c != nullptr && (debugData_c->name_size > 0 || debugData_c->nested_size > 0)) {
        put(out, ",\"args\":{");
        std::vector<const debug_data_c_t *> path;
        close_members(out, json_write_args_c(out, debugData_c, path));
    }
    put(out, "},");
    write_flow(out, *sliceData);
}

void json_write_track_c(FILE *fs, track_name_t *trackName)
{
    if (fs == nullptr || trackName == nullptr)
        return;
    if (!has_name(*trackName))
        return;
    FileOutput out(fs);
    put(out, "\n{");
    write_name_kind(out, *trackName);
    put(out, ",");
    write_name_arg(out, *trackName);
    put(out, "},");
}

void json_write_counter_c(FILE *fs, counter_data_t *counterData)
{
    if (fs == nullptr || counterData == nullptr)
        return;
    FileOutput out(fs);
    write_counter(out, *counterData, false);
}

void json_write_header(std::ostream &file)
{
    StreamOutput out(file);
    write_header(out);
}

void json_write_footer(std::ostream &file)
{
    StreamOutput out(file);
    write_footer(out);
}

void json_write_slice(std::ostream &file, slice_data_t &sliceData, debug_data_t &debugData)
{
    StreamOutput out(file);
    write_slice_head(out, sliceData);
    if (!debugData.name_values.empty() || !debugData.nested.empty()) {
        put(out, ",\"args\":{");
        close_members(out, json_write_args(out, debugData));
    }
    put(out, "},");
    write_flow(out, sliceData);
}

void json_write_track(std::ostream &file, track_name_t &trackName)
{
    if (!has_name(trackName))
        return;
    StreamOutput out(file);
    put(out, "\n{");
    write_name_arg(out, trackName);
    put(out, ",");
    write_name_kind(out, trackName);
    put(out, "},");
}

void json_write_counter(std::ostream &file, counter_data_t &counterData)
{
    StreamOutput out(file);
    write_counter(out, counterData, true);
}
