#include "qvtx_ranges.h"

#include <cstring>

#include "batch_reader.h"
#include "event_printer.h"
#include "log.h"

std::stack<QvtxOpenRange> Qvtx_Stack;
std::map<uint32_t, QvtxOpenRange> Qvtx_Map;
uint32_t qvtx_map_key = 0;
uint64_t QVTX_START_COUNT = 0;
uint16_t MAX_ARR[QVTX_MAX_KEYS] = {};
uint64_t pre_ts = 0;
uint64_t pre_endts = UINT64_MAX;
uint16_t pre_tid = 1;
uint64_t max_endts = UINT64_MAX;

namespace {

enum class ApiKind { Push, Pop, Start, End, Mark, Unknown };

struct ApiRow {
    const char *names[3];
    ApiKind kind;
};

// Substring tests in this order; the first row that matches decides.
const ApiRow kApiRows[] = {
    {{"qvtxRangePushA", "qvtxDomainRangePushEx", "qvtxRangePushEx"}, ApiKind::Push},
    {{"qvtxRangePop", "qvtxDomainRangePop", nullptr}, ApiKind::Pop},
    {{"qvtxRangeStartA", "qvtxRangeStartEx", "qvtxDomainRangeStartEx"}, ApiKind::Start},
    {{"qvtxRangeEnd", "qvtxDomainRangeEnd", nullptr}, ApiKind::End},
    {{"qvtxMarkA", "qvtxMarkEx", nullptr}, ApiKind::Mark},
};

const uint16_t kAnnotationProcessLane = 5;
const uint32_t kPushLaneBase = 256;
const uint32_t kStartLaneBase = 512;
const uint32_t kMarkLane = 769;
const char kEmptyArgs[] = "{}";

// The pair a slice closes decides the message logged when its arguments
// text does not parse.
enum class SliceKind { PushPop, StartEnd, Mark };

struct Slice {
    const char *name;
    uint64_t ts;
    uint64_t dur;
    uint32_t tid;
    const char *args;
    const char *payload;
    SliceKind kind;
};

// The saved record of the annotation at hand and the event record handed to
// the JSON writer: both too large for a thread's stack, and only the
// consumer thread comes here. Each is 60 kB, so neither is cleared whole per
// record: only the fields that are read again are reset (the others stay
// zero from the start).
QVTX_SLICE_DATA g_record;
SLICE_DATA g_event;
// A slice without annotations; never written to.
debug_data_c_t g_no_args;

ApiKind classify(const char *name)
{
    for (const ApiRow &row : kApiRows)
        for (const char *api : row.names)
            if (api != nullptr && text_contains(name, api))
                return row.kind;
    return ApiKind::Unknown;
}

// Prints `value` without whitespace into `field`. A text that cannot be
// printed or does not fit is left out whole: a cut JSON text would either not
// parse or, worse, parse as another value.
template <class View>
bool keep_json_text(char (&field)[SLICE_TEXT_SIZE], const View &view, typename View::Item value)
{
    static EventText text;
    text.clear();
    print_value<Layout::Unformatted>(text, view, value);
    if (text.size() >= SLICE_TEXT_SIZE)
        return false;
    text.put_char('\0');
    copy_text_field(field, text.data());
    return true;
}

// "args" that is missing, is no object (its members would have no keys) or
// cannot be kept as text: the record goes on with empty arguments, so that
// its pairing and its slice stay intact. Returns the object, or none.
template <class View>
typename View::Item read_args(const View &view, typename View::Item item)
{
    const typename View::Item args = view.find(item, "args");
    const bool object = args && view.kind(args) == ValueKind::Object;
    if (!object || !keep_json_text(g_record.args, view, args)) {
        log_log(LOG_ERROR, "QVTX json args error");
        copy_text_field(g_record.args, kEmptyArgs);
    }
    return object ? args : typename View::Item{};
}

template <class View>
void read_payload(const View &view, typename View::Item item)
{
    const typename View::Item payload = view.find(item, "payload");
    if (payload && !keep_json_text(g_record.payload, view, payload)) {
        log_log(LOG_ERROR, "QVTX json payload error");
        g_record.payload[0] = '\0';
    }
}

// The last number whose key contains "id" gives the lane (pushes and pops
// count from 1) and the range key; the last string whose key contains
// "name" gives the display name.
template <class View>
uint16_t scan_args(const View &view, typename View::Item args, ApiKind kind)
{
    const bool stacked = kind == ApiKind::Push || kind == ApiKind::Pop;
    uint16_t lane = 0;
    for (auto m = args ? view.first(args) : typename View::Item{}; m; m = view.next(m)) {
        long long exact = 0;
        int value = 0;
        const ValueKind is = view.kind(m);
        if (is == ValueKind::Number && text_contains(view.key(m), "id") && view.number(m, exact, value)) {
            lane = static_cast<uint16_t>(static_cast<uint64_t>(exact));
            if (stacked)
                lane = static_cast<uint16_t>(lane + 1);
            qvtx_map_key = lane;
        } else if (is == ValueKind::String && text_contains(view.key(m), "name")) {
            copy_text_field(g_record.name, view.text(m));
        }
    }
    return lane;
}

template <class View>
uint64_t read_ts(const View &view, typename View::Item item)
{
    const typename View::Item ts = view.find(item, "ts");
    if (!ts) {
        log_log(LOG_ERROR, "QVTX json ts error");
        return 0;
    }
    long long exact = 0;
    int value = 0;
    return view.kind(ts) == ValueKind::Number && view.number(ts, exact, value) ? static_cast<uint64_t>(exact) : 0;
}

// Resets what is read of g_record: the texts, the time and the lane.
void clear_record()
{
    g_record.ts = 0;
    g_record.tid = 0;
    g_record.name[0] = '\0';
    g_record.args[0] = '\0';
    g_record.payload[0] = '\0';
}

// The saved record as an open range keeps it.
QvtxOpenRange open_range()
{
    return {g_record.ts, g_record.tid, g_record.name, g_record.args, g_record.payload};
}

// Fills g_record from the record. False for a name that is no annotation API
// call: such a record is ignored without a word. A "name" that holds no text
// counts as missing.
template <class View>
bool read_record(const View &view, typename View::Item item, ApiKind &kind)
{
    clear_record();
    const typename View::Item name = view.find(item, "name");
    const char *text = name ? view.text(name) : nullptr;
    if (text != nullptr) {
        kind = classify(text);
        if (kind == ApiKind::Unknown)
            return false;
        copy_text_field(g_record.name, text);
    } else {
        log_log(LOG_ERROR, "QVTX json name error!");
        kind = ApiKind::Mark;
    }
    const typename View::Item args = read_args(view, item);
    read_payload(view, item);
    g_record.tid = scan_args(view, args, kind);
    g_record.ts = read_ts(view, item);
    return true;
}

void log_args_error(SliceKind kind)
{
    switch (kind) {
    case SliceKind::PushPop:
        log_log(LOG_ERROR, "QVTX qvtxRangePush/qvtxPop args error!");
        break;
    case SliceKind::StartEnd:
        log_log(LOG_ERROR, "QVTX qvtxRangeStartA/qvtxRangeEnd text error!");
        break;
    case SliceKind::Mark:
        log_log(LOG_ERROR, "QVTX qvtxMarkA args error!");
        break;
    }
}

// Where a slice goes: the JSON trace, and the Perfetto trace when there is one.
struct Output {
    TraceOut &f_w;
    SliceSink slices;
};

void write_proto_slice(SliceSink slices, const Slice &s)
{
    slice_data_t slice{};
    slice.pid = kAnnotationProcessLane;
    slice.tid = s.tid;
    slice.ts = s.ts;
    slice.dur = s.dur;
    slice.ph = 'X';
    slice.event_name = s.name;
    slices(&slice, &g_no_args);
}

// The Perfetto slice comes first and does not depend on the arguments text.
void write_slice(const Output &out, const Slice &s)
{
    if (out.slices != nullptr)
        write_proto_slice(out.slices, s);
    cJSON *args = cJSON_Parse(s.args);
    if (!cJSON_IsObject(args)) {
        cJSON_Delete(args);
        log_args_error(s.kind);
        return;
    }
    cJSON *payload = s.payload[0] != '\0' ? cJSON_Parse(s.payload) : nullptr;
    // Every field that the JSON writer reads is set here.
    g_event.pid = kAnnotationProcessLane;
    g_event.tid = s.tid;
    g_event.ts = s.ts;
    g_event.dur = s.dur;
    copy_text_field(g_event.ph, "X");
    copy_text_field(g_event.name, s.name);
    g_event.cat[0] = '\0';
    To_JsonFile(out.f_w, g_event, args, payload);
}

// Push and pop take the same steps: a record on the lane of the open range
// on top closes it, any other is opened.
void pair_on_stack(const Output &out)
{
    if (Qvtx_Stack.empty() || Qvtx_Stack.top().tid != g_record.tid) {
        Qvtx_Stack.push(open_range());
        return;
    }
    const QvtxOpenRange &top = Qvtx_Stack.top();
    write_slice(out, {top.name.c_str(), top.ts, g_record.ts - top.ts, top.tid + kPushLaneBase,
                      top.args.c_str(), top.payload.c_str(), SliceKind::PushPop});
    Qvtx_Stack.pop();
}

// A range that starts while the last one is still running goes one lane
// further; one that starts after the last end reuses its lane, or lane 1
// once every key up to the last ended one has ended.
uint32_t start_lane(uint64_t ts)
{
    if (ts < pre_endts)
        return QVTX_START_COUNT == 1 ? pre_tid : pre_tid + 1u;
    return ts < max_endts ? pre_tid : 1u;
}

void start_range()
{
    ++QVTX_START_COUNT;
    if (Qvtx_Map.count(qvtx_map_key) != 0) {
        log_log(LOG_ERROR, "QVTX qvtxRangeStartA nums error!");
        return;
    }
    const uint64_t ts = g_record.ts;
    if (ts >= pre_ts) {
        g_record.tid = start_lane(ts);
        pre_tid = static_cast<uint16_t>(g_record.tid);
        pre_ts = ts;
        pre_endts = UINT64_MAX;
    }
    Qvtx_Map.emplace(qvtx_map_key, open_range());
}

// max_endts keeps the end time only while every key from 1 up to this one
// has ended. A key without a flag (20480 or more) cannot show that.
void note_ended(uint32_t key)
{
    max_endts = pre_endts;
    if (key >= QVTX_MAX_KEYS) {
        max_endts = UINT64_MAX;
        return;
    }
    MAX_ARR[key] = 1;
    for (uint32_t k = key; k >= 1; --k) {
        if (MAX_ARR[k] != 1) {
            max_endts = UINT64_MAX;
            break;
        }
    }
}

void end_range(const Output &out)
{
    auto found = Qvtx_Map.find(qvtx_map_key);
    if (found == Qvtx_Map.end()) {
        log_log(LOG_ERROR, "QVTX qvtxRangeStartA/qvtxRangeEnd nums error!");
        return;
    }
    const QvtxOpenRange &e = found->second;
    pre_endts = g_record.ts;
    pre_ts = e.ts;
    note_ended(qvtx_map_key);
    pre_tid = static_cast<uint16_t>(e.tid);
    write_slice(out, {e.name.c_str(), e.ts, g_record.ts - e.ts, e.tid + kStartLaneBase,
                      e.args.c_str(), e.payload.c_str(), SliceKind::StartEnd});
}

// A mark is an instant on its own lane; its payload is not shown.
void write_mark(const Output &out)
{
    write_slice(out, {g_record.name, g_record.ts, 0, kMarkLane, g_record.args, "", SliceKind::Mark});
}

}  // namespace

template <class View>
void Parse_Qvtx(const View &view, typename View::Item item, SliceSink slices, TraceOut &f_w)
{
    const Output out{f_w, slices};
    ApiKind kind = ApiKind::Unknown;
    if (!read_record(view, item, kind))
        return;
    switch (kind) {
    case ApiKind::Push:
    case ApiKind::Pop:
        pair_on_stack(out);
        break;
    case ApiKind::Start:
        start_range();
        break;
    case ApiKind::End:
        end_range(out);
        break;
    case ApiKind::Mark:
        write_mark(out);
        break;
    case ApiKind::Unknown:
        break;
    }
}

template void Parse_Qvtx(const TreeView &, TreeView::Item, SliceSink, TraceOut &);
template void Parse_Qvtx(const FlatView &, FlatView::Item, SliceSink, TraceOut &);
