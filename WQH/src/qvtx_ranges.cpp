#include "qvtx_ranges.h"

#include <cstring>

#include "log.h"
#include "proto_api.h"
#include "work_thread.h"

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

bool contains(const char *text, const char *part)
{
    return text != nullptr && std::strstr(text, part) != nullptr;
}

ApiKind classify(const char *name)
{
    for (const ApiRow &row : kApiRows)
        for (const char *api : row.names)
            if (api != nullptr && contains(name, api))
                return row.kind;
    return ApiKind::Unknown;
}

// Prints `value` without whitespace into `field`. A text that cannot be
// printed or does not fit is left out whole: a cut JSON text would either not
// parse or, worse, parse as another value.
bool keep_json_text(char (&field)[SLICE_TEXT_SIZE], const cJSON *value)
{
    char *text = cJSON_PrintUnformatted(value);
    bool fits = text != nullptr && std::strlen(text) < SLICE_TEXT_SIZE;
    if (fits)
        copy_text_field(field, text);
    cJSON_free(text);
    return fits;
}

// "args" that is missing, is no object (its members would have no keys) or
// cannot be kept as text: the record goes on with empty arguments, so that
// its pairing and its slice stay intact.
cJSON *read_args(cJSON *item)
{
    cJSON *args = cJSON_GetObjectItem(item, "args");
    if (!cJSON_IsObject(args) || !keep_json_text(g_record.args, args)) {
        log_log(LOG_ERROR, "QVTX json args error");
        copy_text_field(g_record.args, kEmptyArgs);
    }
    return cJSON_IsObject(args) ? args : nullptr;
}

void read_payload(cJSON *item)
{
    cJSON *payload = cJSON_GetObjectItem(item, "payload");
    if (payload != nullptr && !keep_json_text(g_record.payload, payload)) {
        log_log(LOG_ERROR, "QVTX json payload error");
        g_record.payload[0] = '\0';
    }
}

// The last number whose key contains "id" gives the lane (pushes and pops
// count from 1) and the range key; the last string whose key contains
// "name" gives the display name.
uint16_t scan_args(const cJSON *args, ApiKind kind)
{
    const bool stacked = kind == ApiKind::Push || kind == ApiKind::Pop;
    uint16_t lane = 0;
    for (const cJSON *m = args != nullptr ? args->child : nullptr; m != nullptr; m = m->next) {
        if (cJSON_IsNumber(m) && contains(m->string, "id")) {
            lane = static_cast<uint16_t>(static_cast<uint64_t>(m->valuelonglong));
            if (stacked)
                lane = static_cast<uint16_t>(lane + 1);
            qvtx_map_key = lane;
        } else if (cJSON_IsString(m) && contains(m->string, "name")) {
            copy_text_field(g_record.name, m->valuestring);
        }
    }
    return lane;
}

uint64_t read_ts(cJSON *item)
{
    cJSON *ts = cJSON_GetObjectItem(item, "ts");
    if (ts == nullptr) {
        log_log(LOG_ERROR, "QVTX json ts error");
        return 0;
    }
    return cJSON_IsNumber(ts) ? static_cast<uint64_t>(ts->valuelonglong) : 0;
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
bool read_record(cJSON *item, ApiKind &kind)
{
    clear_record();
    cJSON *name = cJSON_GetObjectItem(item, "name");
    if (cJSON_IsString(name)) {
        kind = classify(name->valuestring);
        if (kind == ApiKind::Unknown)
            return false;
        copy_text_field(g_record.name, name->valuestring);
    } else {
        log_log(LOG_ERROR, "QVTX json name error!");
        kind = ApiKind::Mark;
    }
    cJSON *args = read_args(item);
    read_payload(item);
    g_record.tid = scan_args(args, kind);
    g_record.ts = read_ts(item);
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

void write_proto_slice(const Slice &s)
{
    slice_data_t slice{};
    slice.pid = kAnnotationProcessLane;
    slice.tid = s.tid;
    slice.ts = s.ts;
    slice.dur = s.dur;
    slice.ph = 'X';
    slice.event_name = s.name;
    add_slice_c(&slice, &g_no_args);
}

// The Perfetto slice comes first and does not depend on the arguments text.
void write_slice(std::fstream &f_w, const Slice &s)
{
    if (PROTO_ENABLE)
        write_proto_slice(s);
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
    To_JsonFile(f_w, g_event, args, payload);
}

// Push and pop take the same steps: a record on the lane of the open range
// on top closes it, any other is opened.
void pair_on_stack(std::fstream &f_w)
{
    if (Qvtx_Stack.empty() || Qvtx_Stack.top().tid != g_record.tid) {
        Qvtx_Stack.push(open_range());
        return;
    }
    const QvtxOpenRange &top = Qvtx_Stack.top();
    write_slice(f_w, {top.name.c_str(), top.ts, g_record.ts - top.ts, top.tid + kPushLaneBase,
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

void end_range(std::fstream &f_w)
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
    write_slice(f_w, {e.name.c_str(), e.ts, g_record.ts - e.ts, e.tid + kStartLaneBase,
                      e.args.c_str(), e.payload.c_str(), SliceKind::StartEnd});
}

// A mark is an instant on its own lane; its payload is not shown.
void write_mark(std::fstream &f_w)
{
    write_slice(f_w, {g_record.name, g_record.ts, 0, kMarkLane, g_record.args, "", SliceKind::Mark});
}

}  // namespace

void Parse_Qvtx(cJSON *item, uint16_t pid, std::fstream &f_w)
{
    (void)pid;  // always 5; the slices use lane 5 in any case
    ApiKind kind = ApiKind::Unknown;
    if (!read_record(item, kind))
        return;
    switch (kind) {
    case ApiKind::Push:
    case ApiKind::Pop:
        pair_on_stack(f_w);
        break;
    case ApiKind::Start:
        start_range();
        break;
    case ApiKind::End:
        end_range(f_w);
        break;
    case ApiKind::Mark:
        write_mark(f_w);
        break;
    case ApiKind::Unknown:
        break;
    }
}
