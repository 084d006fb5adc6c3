#include "record_convert.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "copy_names.h"
#include "proto_api.h"
#include "qvTracer.h"
#include "qvtx_ranges.h"
#include "log.h"

// strstr for the short keys and names of a record: a plain loop costs a
// fraction of the library's set-up for texts this short.
bool text_contains(const char *text, const char *part)
{
    if (text == nullptr)
        return false;
    if (part[0] == '\0')
        return true;
    for (; *text != '\0'; ++text) {
        if (*text != part[0])
            continue;
        std::size_t i = 1;
        while (part[i] != '\0' && text[i] == part[i])
            ++i;
        if (part[i] == '\0')
            return true;
    }
    return false;
}

namespace {

// 100 days in nanoseconds, and 2100-04-09 00:00:00 UTC in nanoseconds since the epoch.
const uint64_t kMaxDur = 8640000000000000ULL;
const uint64_t kMaxTs = 4110912000000000000ULL;
const uint16_t kAnnotationClass = 5;
const uint16_t kFirstInvalidClass = 4;
const int kMaxCopyCode = 19;
const int kFlowIdProcessShift = 24;

bool equals(const char *text, const char *other)
{
    return text != nullptr && std::strcmp(text, other) == 0;
}

// Logs `fmt` with the record printed without whitespace.
void warn_with_record(const char *fmt, cJSON *record)
{
    char *text = cJSON_PrintUnformatted(record);
    log_log(LOG_WARN, fmt, text ? text : "");
    cJSON_free(text);
}

// A key that is present but holds no string counts as absent.
bool read_text(cJSON *record, const char *key, std::string &out)
{
    cJSON *item = cJSON_GetObjectItem(record, key);
    if (item == nullptr || !cJSON_IsString(item) || item->valuestring == nullptr)
        return false;
    out = item->valuestring;
    return true;
}

bool read_exact(cJSON *record, const char *key, uint64_t &out)
{
    cJSON *item = cJSON_GetObjectItem(record, key);
    if (item == nullptr)
        return false;
    out = static_cast<uint64_t>(item->valuelonglong);
    return true;
}

void scan_id_number(RecordValues &r, const char *key, long long exact, int value)
{
    const uint32_t low32 = static_cast<uint32_t>(static_cast<uint64_t>(exact));
    if (text_contains(key, "tid"))
        r.tid = low32;
    if (text_contains(key, "thread_id")) {
        r.pid = 1;
        r.tid = low32;
    }
    if ((text_contains(key, "queue_id") && r.pid == 2) || (text_contains(key, "stream_id") && r.pid == 2)) {
        r.cat = std::to_string(value);
        r.tid = 1024;
    }
    if (text_contains(key, "device_id") && is_device_class(r.pid))
        r.card_id = static_cast<uint16_t>(value);
    if (text_contains(key, "co_id") && r.pid >= 1 && r.pid <= 3)
        r.co_id = value;
    if (text_contains(key, "stream_id") && r.pid == 3) {
        r.cat = std::to_string(value);
        r.tid = static_cast<uint32_t>(value);
    }
}

void scan_kind_number(RecordValues &r, const char *key, int value)
{
    if (!is_device_class(r.pid))
        return;
    if (text_contains(key, "dst_kind"))
        r.dst_kind = value;
    if (text_contains(key, "src_kind"))
        r.src_kind = value;
    if (equals(key, "copy_kind"))
        r.copy_kind = value;
    if (equals(key, "kind"))
        r.mem_kind = value;
}

// The tests in the order of the argument table. Every key they look for
// contains "id" (the lane and flow keys) or "kind" (the copy keys), so a key
// without either skips that group whole.
void scan_number(RecordValues &r, const char *key, long long exact, int value)
{
    if (text_contains(key, "id"))
        scan_id_number(r, key, exact, value);
    if (text_contains(key, "kind"))
        scan_kind_number(r, key, value);
}

}  // namespace

const char *const kGroupWords[3] = {"block", "grid", "mem"};

bool is_device_class(uint16_t pid)
{
    return pid == 2 || pid == 3;
}

args_value_t *next_slot(ConversionState &st, const char *name)
{
    debug_data_c_t &table = st.args_table;
    if (!PROTO_ENABLE || name == nullptr || table.name_size >= ARG_SLOTS)
        return nullptr;
    name_value_t &slot = table.name_values[table.name_size++];
    slot.name = name;
    return &slot.value;
}

void scan_number_arg(ConversionState &st, RecordValues &r, const char *key, long long exact, int value)
{
    if (args_value_t *slot = next_slot(st, key))
        args_set_int(slot, exact);
    scan_number(r, key, exact, value);
}

void scan_text_arg(ConversionState &st, const char *key, const char *text)
{
    if (args_value_t *slot = next_slot(st, key))
        args_set_str(slot, text);
}

bool names_record(const char *key, const char *text)
{
    return text_contains(key, "name") && text != nullptr;
}

void scan_true_arg(ConversionState &st, RecordValues &r, const char *key)
{
    r.flow_link = true;
    // The slots are reused across the batch: without a value of its own
    // the slot would show what an earlier record left there.
    if (args_value_t *slot = next_slot(st, key))
        args_set_int(slot, 1);
}

void add_group_number(ConversionState &st, RecordValues &r, const char *word, const char *key, int value)
{
    if (r.inner_keys >= ARG_SLOTS)
        return;
    char *flat = st.inner_args_key[r.inner_keys];
    std::string text = std::string(word) + "_" + (key ? key : "");
    copy_text_field(flat, INNER_KEY_SIZE, text.c_str());
    args_value_t *slot = next_slot(st, flat);
    if (slot == nullptr)
        return;
    ++r.inner_keys;
    args_set_int(slot, value);
}

bool is_valid_time(const RecordValues &r)
{
    return r.ts != 0 && r.dur != 0 && r.dur <= kMaxDur && r.ts <= kMaxTs;
}

void name_copy(RecordValues &r)
{
    if (r.mem_kind == 1 && r.copy_kind <= kMaxCopyCode && r.src_kind <= kMaxCopyCode &&
        r.dst_kind <= kMaxCopyCode && is_device_class(r.pid))
        r.name = Memory_info(r.copy_kind, r.src_kind, r.dst_kind);
}

void place_on_card(RecordValues &r)
{
    r.pid = static_cast<uint16_t>(r.pid + 256u * r.card_id);
}

bool has_flow(const RecordValues &r)
{
    return !FLOW_DISABLE && r.ph != "A" && r.flow_link && r.old_pid != 0;
}

const char *flow_phase(const RecordValues &r)
{
    return r.old_pid == 1 ? "s" : "f";
}

void fill_timed_event(ConversionState &st, const RecordValues &r)
{
    SLICE_DATA &ev = st.event;
    copy_text_field(ev.name, r.name.c_str());
    copy_text_field(ev.cat, r.cat.c_str());
    copy_text_field(ev.ph, r.ph.c_str());
    ev.ts = r.ts;
    ev.dur = r.dur;
    ev.pid = r.pid;
    ev.tid = r.tid;
}

void write_slice(ConversionState &st)
{
    add_slice_c(&st.slice, &st.args_table);
    st.slice.flow_id = 0;
    st.slice.event_cat = nullptr;
    st.slice.depth = 0;
}

namespace {

// Flattens the number members of "block", "grid" and "mem" into slots named
// word + "_" + key. Returns false when a named group is absent: the scan stops.
bool scan_groups(ConversionState &st, RecordValues &r, cJSON *args, const char *key)
{
    for (const char *word : kGroupWords) {
        if (!text_contains(key, word))
            continue;
        cJSON *group = cJSON_GetObjectItem(args, word);
        if (group == nullptr)
            return false;
        for (cJSON *m = group->child; m != nullptr; m = m->next) {
            if (cJSON_IsNumber(m))
                add_group_number(st, r, word, m->string, m->valueint);
        }
    }
    return true;
}

void scan_args(ConversionState &st, RecordValues &r, cJSON *args)
{
    for (cJSON *m = args->child; m != nullptr; m = m->next) {
        const char *key = m->string;  // null for the elements of an array
        if (cJSON_IsNumber(m)) {
            scan_number_arg(st, r, key, m->valuelonglong, m->valueint);
        } else if (cJSON_IsString(m)) {
            scan_text_arg(st, key, m->valuestring);
            if (names_record(key, m->valuestring))
                r.name = demangle(m->valuestring);
        } else if (cJSON_IsTrue(m)) {
            scan_true_arg(st, r, key);
        } else if (PROTO_ENABLE && r.pid == 2) {
            if (!scan_groups(st, r, args, key))
                return;
        }
    }
}

void write_timed_event(ConversionState &st, const RecordValues &r, cJSON *args)
{
    fill_timed_event(st, r);
    SLICE_DATA &ev = st.event;
    char *printed = cJSON_PrintUnformatted(args);
    copy_text_field(ev.args, printed);
    // Parsed from the whole printed text, so that arguments longer than the
    // field still reach the trace intact.
    cJSON *copy = printed ? cJSON_Parse(printed) : nullptr;
    cJSON_free(printed);
    if (copy == nullptr) {
        log_log(LOG_ERROR, "Parse tracer args error! ");
        return;
    }
    To_JsonFile(*st.f_w, ev, copy, nullptr);
}

}  // namespace

void prepare_slice(ConversionState &st, const RecordValues &r)
{
    slice_data_t &s = st.slice;
    s.pid = r.pid;
    s.tid = r.tid;
    s.ts = r.ts;
    s.dur = r.dur;
    s.ph = st.event.ph[0];
    s.event_name = st.event.name;
    s.event_cat = is_device_class(r.old_pid) ? st.event.cat : nullptr;
    s.name_id = 0;
    s.cat_id = 0;
    s.depth = 0;
    s.flow_id = 0;
}

void fill_flow_event(ConversionState &st, const RecordValues &r)
{
    const char *phase = flow_phase(r);
    SLICE_DATA &fl = st.flow;
    const uint32_t sum = (static_cast<uint32_t>(hash_pid) << kFlowIdProcessShift) +
                         static_cast<uint32_t>(r.co_id);
    fl.id = static_cast<int64_t>(static_cast<int32_t>(sum));
    fl.pid = r.pid;
    fl.tid = r.tid;
    fl.ts = r.ts;
    copy_text_field(fl.name, "Launch");
    copy_text_field(fl.cat, "Launch");
    copy_text_field(fl.ph, phase);
    copy_text_field(fl.bp, std::strcmp(phase, "f") == 0 ? "e" : "");
    st.slice.flow_id = r.co_id;
}

namespace {

void write_flow_event(ConversionState &st, const RecordValues &r)
{
    fill_flow_event(st, r);
    Flow_To_JsonFile(*st.f_w, st.flow);
}

// Reads "name", "cat", "ph", "dur", "ts" and a kernel's "tid"; false (after
// its error) when one is missing.
bool read_required(cJSON *record, RecordValues &r)
{
    if (!read_text(record, "name", r.name)) {
        log_log(LOG_ERROR, "Json name error");
        return false;
    }
    if (!read_text(record, "cat", r.cat)) {
        log_log(LOG_ERROR, "Json cat error");
        return false;
    }
    if (!read_text(record, "ph", r.ph)) {
        log_log(LOG_ERROR, "Json ph error");
        return false;
    }
    if (!read_exact(record, "dur", r.dur)) {
        log_log(LOG_ERROR, "Json dur error");
        return false;
    }
    if (!read_exact(record, "ts", r.ts)) {
        log_log(LOG_ERROR, "Json ts error");
        return false;
    }
    if (text_contains(r.name.c_str(), "kernel") && !text_contains(r.name.c_str(), "qvLaunchKernel")) {
        cJSON *tid = cJSON_GetObjectItem(record, "tid");
        if (tid == nullptr) {
            log_log(LOG_ERROR, "Json kernel name error");
            return false;
        }
        r.tid = static_cast<uint32_t>(tid->valueint);
    }
    return true;
}

}  // namespace

bool convert_record(ConversionState &st, cJSON *record)
{
    RecordValues r;
    cJSON *pid = cJSON_GetObjectItem(record, "pid");
    if (pid == nullptr) {
        log_log(LOG_ERROR, "Json pid error");
        return false;
    }
    r.pid = r.old_pid = static_cast<uint16_t>(pid->valueint);
    if (r.pid == kAnnotationClass) {
        if (QVTX_ENABLE)
            Parse_Qvtx(record, r.pid, *st.f_w);
        return true;
    }
    if (r.pid >= kFirstInvalidClass) {
        warn_with_record("Warning! Pid invalid, Received invalid qvpti data! Tracer will ignore it! "
                         "\nInvalid qvpti message: %s",
                         record);
        return true;
    }
    if (!read_required(record, r))
        return false;
    st.args_table.name_size = 0;
    cJSON *args = cJSON_GetObjectItem(record, "args");
    if (args == nullptr) {
        log_log(LOG_ERROR, "Json args error");
        return false;
    }
    scan_args(st, r, args);

    name_copy(r);
    if (!is_valid_time(r)) {
        warn_with_record("Warning! ts or dur invalid, ts or dur should not be zero or too big! "
                         "Tracer will ignore it! \nInvalid qvpti message: %s",
                         record);
        r.ph = "A";
    }
    place_on_card(r);

    write_timed_event(st, r, args);
    if (PROTO_ENABLE)
        prepare_slice(st, r);
    if (has_flow(r)) {
        if (r.co_id == -1) {
            warn_with_record("Warning! qvpti data invalid, args.coid should not be null! Tracer will "
                             "ignore it! \nInvalid qvpti message: %s",
                             record);
            return true;
        }
        write_flow_event(st, r);
    }
    if (PROTO_ENABLE)
        write_slice(st);
    return true;
}

void clear_batch_state(ConversionState &state)
{
    std::memset(&state.slice, 0, sizeof state.slice);
    std::memset(&state.args_table, 0, sizeof state.args_table);
}

void convert_batch(ConversionState &state, cJSON *batch)
{
    for (cJSON *record = batch->child; record != nullptr; record = record->next) {
        if (!convert_record(state, record))
            return;
    }
}
