#include "record_convert.h"

#include <cstring>
#include <memory>
#include <string>

#include "batch_reader.h"
#include "copy_names.h"
#include "log.h"
#include "run_settings.h"
#include "qvtx_ranges.h"
#include "record_view.h"

bool DIRECT_CONVERSION = true;

namespace {

// 100 days in nanoseconds, and 2100-04-09 00:00:00 UTC in nanoseconds since the epoch.
const uint64_t kMaxDur = 8640000000000000ULL;
const uint64_t kMaxTs = 4110912000000000000ULL;
const uint16_t kAnnotationClass = 5;
const uint16_t kFirstInvalidClass = 4;
const int kMaxCopyCode = 19;
const int kFlowIdProcessShift = 24;
// Names of the argument groups whose numbers get slots of their own.
const char *const kGroupWords[] = {"block", "grid", "mem"};

// A text of the record: the record's own, where it stands in the batch or
// the tree, until something replaces it.
class RecordText {
public:
    void point_at(const char *text) { text_ = text; }
    void replace(std::string text)
    {
        own_ = std::move(text);
        text_ = own_.c_str();
    }
    const char *c_str() const { return text_; }

private:
    const char *text_ = "";
    std::string own_;
};

// Working values of one record.
struct RecordValues {
    RecordText name;
    RecordText cat;
    RecordText ph;
    uint16_t pid = 0;
    uint16_t old_pid = 0;
    uint16_t card_id = 0;
    uint64_t dur = 0;
    uint64_t ts = 0;
    int32_t co_id = -1;
    bool flow_link = false;
    int32_t copy_kind = 0;
    int32_t src_kind = 0;
    int32_t dst_kind = 0;
    int32_t mem_kind = 0;
    uint32_t tid = 0;
    int inner_keys = 0;
};

// Next: the next record. Drop: the rest of the batch is dropped. Tree: the
// view cannot read the record as the tree does, before anything of it was
// written or logged; the tree converts it from its own text.
enum class Outcome { Next, Drop, Tree };

bool equals(const char *text, const char *other)
{
    return text != nullptr && std::strcmp(text, other) == 0;
}

bool is_device_class(uint16_t pid)
{
    return pid == 2 || pid == 3;
}

// Logs `fmt` with the record printed without whitespace.
template <class View>
void warn_with_record(const View &view, typename View::Item record, const char *fmt)
{
    static EventText text;
    text.clear();
    print_value<Layout::Unformatted>(text, view, record);
    text.put_char('\0');
    log_log(LOG_WARN, fmt, text.data());
}

// A member of the record by a key whose length is known here.
template <class View, std::size_t N>
typename View::Item find_member(const View &view, typename View::Item record, const char (&key)[N])
{
    return view.find(record, key, N - 1);
}

// A key that is present but holds no string counts as absent.
template <class View, std::size_t N>
bool read_text(const View &view, typename View::Item record, const char (&key)[N], RecordText &out)
{
    const typename View::Item item = find_member(view, record, key);
    const char *text = item ? view.text(item) : nullptr;
    if (text == nullptr)
        return false;
    out.point_at(text);
    return true;
}

enum class Read { Found, Missing, Unreadable };

template <class View, std::size_t N>
Read read_number(const View &view, typename View::Item record, const char (&key)[N], long long &exact,
                 int &clamped)
{
    const typename View::Item item = find_member(view, record, key);
    if (!item)
        return Read::Missing;
    return view.number(item, exact, clamped) ? Read::Found : Read::Unreadable;
}

// The next argument slot for the Perfetto slice, or null when there is none
// (no Perfetto trace, no key to name it, or all slots used).
args_value_t *next_slot(ConversionState &st, const char *name)
{
    debug_data_c_t &table = st.args_table;
    if (st.slices == nullptr || name == nullptr || table.name_size >= ARG_SLOTS)
        return nullptr;
    name_value_t &slot = table.name_values[table.name_size++];
    slot.name = name;
    return &slot.value;
}

// The words of the argument table that a number's key holds somewhere in
// it, found in one pass over the key: every argument's key is tested for
// all of them.
enum KeyWord : unsigned {
    kTid = 1u << 0,
    kThreadId = 1u << 1,
    kQueueId = 1u << 2,
    kStreamId = 1u << 3,
    kDeviceId = 1u << 4,
    kCoId = 1u << 5,
    kDstKind = 1u << 6,
    kSrcKind = 1u << 7,
};

// `flag` when the key goes on at `at` with `word`; a plain loop, as the
// words are short and most tests fail at their second byte.
template <std::size_t N>
unsigned word_at(const char *at, const char (&word)[N], unsigned flag)
{
    for (std::size_t i = 1; i < N - 1; ++i)
        if (at[i] != word[i])
            return 0;
    return flag;
}

unsigned key_words(const char *key)
{
    unsigned found = 0;
    if (key == nullptr)
        return found;
    for (const char *at = key; *at != '\0'; ++at) {
        switch (*at) {
        case 't': found |= word_at(at, "tid", kTid) | word_at(at, "thread_id", kThreadId); break;
        case 'q': found |= word_at(at, "queue_id", kQueueId); break;
        case 's': found |= word_at(at, "stream_id", kStreamId) | word_at(at, "src_kind", kSrcKind); break;
        case 'd': found |= word_at(at, "device_id", kDeviceId) | word_at(at, "dst_kind", kDstKind); break;
        case 'c': found |= word_at(at, "co_id", kCoId); break;
        default: break;
        }
    }
    return found;
}

void scan_id_number(RecordValues &r, unsigned words, long long exact, int value)
{
    const uint32_t low32 = static_cast<uint32_t>(static_cast<uint64_t>(exact));
    if (words & kTid)
        r.tid = low32;
    if (words & kThreadId) {
        r.pid = 1;
        r.tid = low32;
    }
    if ((words & (kQueueId | kStreamId)) && r.pid == 2) {
        r.cat.replace(std::to_string(value));
        r.tid = 1024;
    }
    if ((words & kDeviceId) && is_device_class(r.pid))
        r.card_id = static_cast<uint16_t>(value);
    if ((words & kCoId) && r.pid >= 1 && r.pid <= 3)
        r.co_id = value;
    if ((words & kStreamId) && r.pid == 3) {
        r.cat.replace(std::to_string(value));
        r.tid = static_cast<uint32_t>(value);
    }
}

void scan_kind_number(RecordValues &r, unsigned words, const char *key, int value)
{
    if (!is_device_class(r.pid))
        return;
    if (words & kDstKind)
        r.dst_kind = value;
    if (words & kSrcKind)
        r.src_kind = value;
    if (equals(key, "copy_kind"))
        r.copy_kind = value;
    if (equals(key, "kind"))
        r.mem_kind = value;
}

// One number argument: its slot, and the record values it sets, tested in
// the order of the argument table.
void scan_number_arg(ConversionState &st, RecordValues &r, const char *key, long long exact, int value)
{
    if (args_value_t *slot = next_slot(st, key))
        args_set_int(slot, exact);
    const unsigned words = key_words(key);
    scan_id_number(r, words, exact, value);
    scan_kind_number(r, words, key, value);
}

void scan_text_arg(ConversionState &st, RecordValues &r, const char *key, const char *text)
{
    if (args_value_t *slot = next_slot(st, key))
        args_set_str(slot, text);
    if (text_contains(key, "name") && text != nullptr)
        r.name.replace(demangle(text));
}

void scan_true_arg(ConversionState &st, RecordValues &r, const char *key)
{
    r.flow_link = true;
    // The slots are reused across the batch: without a value of its own
    // the slot would show what an earlier record left there.
    if (args_value_t *slot = next_slot(st, key))
        args_set_int(slot, 1);
}

// A number member of an argument group, flattened into the slot word + "_" + key.
void add_group_number(ConversionState &st, RecordValues &r, const char *word, const char *key, int value)
{
    if (r.inner_keys >= ARG_SLOTS)
        return;
    char *flat = st.inner_args_key[r.inner_keys];
    // Only the bytes the slot's name can take are put together: its cut looks
    // at none beyond them.
    char text[INNER_KEY_SIZE + 1];
    std::size_t used = 0;
    for (const char *part : {word, "_", key ? key : ""})
        for (; *part != '\0' && used < INNER_KEY_SIZE; ++part)
            text[used++] = *part;
    text[used] = '\0';
    copy_text_field(flat, INNER_KEY_SIZE, text);
    args_value_t *slot = next_slot(st, flat);
    if (slot == nullptr)
        return;
    ++r.inner_keys;
    args_set_int(slot, value);
}

// Flattens the number members of "block", "grid" and "mem" into slots named
// word + "_" + key. Returns false when a named group is absent: the scan stops.
template <class View>
bool scan_groups(ConversionState &st, RecordValues &r, const View &view, typename View::Item args,
                 const char *key)
{
    for (const char *word : kGroupWords) {
        if (!text_contains(key, word))
            continue;
        const typename View::Item group = view.find(args, word);
        if (!group)
            return false;
        for (auto m = view.first(group); m; m = view.next(m)) {
            long long exact = 0;
            int value = 0;
            if (view.kind(m) == ValueKind::Number && view.number(m, exact, value))
                add_group_number(st, r, word, view.key(m), value);
        }
    }
    return true;
}

template <class View>
void scan_args(ConversionState &st, RecordValues &r, const View &view, typename View::Item args)
{
    for (auto m = view.first(args); m; m = view.next(m)) {
        const char *key = view.key(m);  // null for the elements of an array
        long long exact = 0;
        int value = 0;
        switch (view.kind(m)) {
        case ValueKind::Number:
            view.number(m, exact, value);
            scan_number_arg(st, r, key, exact, value);
            break;
        case ValueKind::String:
            scan_text_arg(st, r, key, view.text(m));
            break;
        case ValueKind::True:
            scan_true_arg(st, r, key);
            break;
        default:
            if (st.slices != nullptr && r.pid == 2 && !scan_groups(st, r, view, args, key))
                return;
        }
    }
}

// Reads "name", "cat", "ph", "dur", "ts" and a kernel's "tid"; Drop (after
// its error) when one is missing.
template <class View>
Outcome read_required(const View &view, typename View::Item record, RecordValues &r)
{
    if (!read_text(view, record, "name", r.name)) {
        log_log(LOG_ERROR, "Json name error");
        return Outcome::Drop;
    }
    if (!read_text(view, record, "cat", r.cat)) {
        log_log(LOG_ERROR, "Json cat error");
        return Outcome::Drop;
    }
    if (!read_text(view, record, "ph", r.ph)) {
        log_log(LOG_ERROR, "Json ph error");
        return Outcome::Drop;
    }
    long long exact = 0;
    int value = 0;
    switch (read_number(view, record, "dur", exact, value)) {
    case Read::Missing: log_log(LOG_ERROR, "Json dur error"); return Outcome::Drop;
    case Read::Unreadable: return Outcome::Tree;
    case Read::Found: r.dur = static_cast<uint64_t>(exact); break;
    }
    switch (read_number(view, record, "ts", exact, value)) {
    case Read::Missing: log_log(LOG_ERROR, "Json ts error"); return Outcome::Drop;
    case Read::Unreadable: return Outcome::Tree;
    case Read::Found: r.ts = static_cast<uint64_t>(exact); break;
    }
    if (text_contains(r.name.c_str(), "kernel") && !text_contains(r.name.c_str(), "qvLaunchKernel")) {
        switch (read_number(view, record, "tid", exact, value)) {
        case Read::Missing: log_log(LOG_ERROR, "Json kernel name error"); return Outcome::Drop;
        case Read::Unreadable: return Outcome::Tree;
        case Read::Found: r.tid = static_cast<uint32_t>(value); break;
        }
    }
    return Outcome::Next;
}

bool is_valid_time(const RecordValues &r)
{
    return r.ts != 0 && r.dur != 0 && r.dur <= kMaxDur && r.ts <= kMaxTs;
}

// A memory copy or set is named after its direction and memory kinds.
void name_copy(RecordValues &r)
{
    if (r.mem_kind == 1 && r.copy_kind <= kMaxCopyCode && r.src_kind <= kMaxCopyCode &&
        r.dst_kind <= kMaxCopyCode && is_device_class(r.pid))
        r.name.replace(Memory_info(r.copy_kind, r.src_kind, r.dst_kind));
}

// Device records go to the process of their card.
void place_on_card(RecordValues &r)
{
    r.pid = static_cast<uint16_t>(r.pid + 256u * r.card_id);
}

bool has_flow(const RecordValues &r)
{
    return !FLOW_DISABLE && !equals(r.ph.c_str(), "A") && r.flow_link && r.old_pid != 0;
}

// The arguments as read from the batch text.
bool print_args(EventText &out, const FlatView &view, FlatView::Item args)
{
    print_value<Layout::Formatted>(out, view, args, 1);
    return true;
}

// The tree's arguments go out as the tree prints a copy parsed from their
// own printed text: a number that is no integer may print otherwise after
// that round, and the trace keeps the form it has always had.
bool print_args(EventText &out, const TreeView &view, TreeView::Item args)
{
    char *printed = cJSON_PrintUnformatted(args);
    cJSON *copy = printed ? cJSON_Parse(printed) : nullptr;
    cJSON_free(printed);
    if (copy == nullptr)
        return false;
    print_value<Layout::Formatted>(out, view, copy, 1);
    cJSON_Delete(copy);
    return true;
}

template <class View>
void write_timed_event(ConversionState &st, const RecordValues &r, const View &view, typename View::Item args)
{
    SLICE_DATA &ev = st.event;
    copy_text_field(ev.name, r.name.c_str());
    copy_text_field(ev.cat, r.cat.c_str());
    copy_text_field(ev.ph, r.ph.c_str());
    ev.ts = r.ts;
    ev.dur = r.dur;
    ev.pid = r.pid;
    ev.tid = r.tid;
    if (!print_timed_event(st.text, ev, [&](EventText &out) { return print_args(out, view, args); })) {
        log_log(LOG_ERROR, "Parse tracer args error! ");
        return;
    }
    write_event_text(*st.f_w, st.text);
}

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

void write_flow_event(ConversionState &st, const RecordValues &r)
{
    SLICE_DATA &fl = st.flow;
    const uint32_t sum = (static_cast<uint32_t>(hash_pid) << kFlowIdProcessShift) +
                         static_cast<uint32_t>(r.co_id);
    fl.id = static_cast<int64_t>(static_cast<int32_t>(sum));
    fl.pid = r.pid;
    fl.tid = r.tid;
    fl.ts = r.ts;
    copy_literal_field(fl.name, "Launch");
    copy_literal_field(fl.cat, "Launch");
    // A host call starts the arrow, the device work it launched ends it.
    if (r.old_pid == 1) {
        copy_literal_field(fl.ph, "s");
        copy_literal_field(fl.bp, "");
    } else {
        copy_literal_field(fl.ph, "f");
        copy_literal_field(fl.bp, "e");
    }
    st.slice.flow_id = r.co_id;
    print_flow_event(st.text, fl);
    write_event_text(*st.f_w, st.text);
}

void write_slice(ConversionState &st)
{
    st.slices(&st.slice, &st.args_table);
    st.slice.flow_id = 0;
    st.slice.event_cat = nullptr;
    st.slice.depth = 0;
}

template <class View>
Outcome convert_record(ConversionState &st, const View &view, typename View::Item record)
{
    RecordValues r;
    long long exact = 0;
    int value = 0;
    switch (read_number(view, record, "pid", exact, value)) {
    case Read::Missing: log_log(LOG_ERROR, "Json pid error"); return Outcome::Drop;
    case Read::Unreadable: return Outcome::Tree;
    case Read::Found: break;
    }
    r.pid = r.old_pid = static_cast<uint16_t>(value);
    if (r.pid == kAnnotationClass) {
        if (QVTX_ENABLE)
            Parse_Qvtx(view, record, st.slices, *st.f_w);
        return Outcome::Next;
    }
    if (r.pid >= kFirstInvalidClass) {
        warn_with_record(view, record,
                         "Warning! Pid invalid, Received invalid qvpti data! Tracer will ignore it! "
                         "\nInvalid qvpti message: %s");
        return Outcome::Next;
    }
    const Outcome required = read_required(view, record, r);
    if (required != Outcome::Next)
        return required;
    st.args_table.name_size = 0;
    const typename View::Item args = find_member(view, record, "args");
    if (!args) {
        log_log(LOG_ERROR, "Json args error");
        return Outcome::Drop;
    }
    scan_args(st, r, view, args);

    name_copy(r);
    if (!is_valid_time(r)) {
        warn_with_record(view, record,
                         "Warning! ts or dur invalid, ts or dur should not be zero or too big! "
                         "Tracer will ignore it! \nInvalid qvpti message: %s");
        r.ph.point_at("A");
    }
    place_on_card(r);

    write_timed_event(st, r, view, args);
    if (st.slices != nullptr)
        prepare_slice(st, r);
    if (has_flow(r)) {
        if (r.co_id == -1) {
            warn_with_record(view, record,
                             "Warning! qvpti data invalid, args.coid should not be null! Tracer will "
                             "ignore it! \nInvalid qvpti message: %s");
            return Outcome::Next;
        }
        write_flow_event(st, r);
    }
    if (st.slices != nullptr)
        write_slice(st);
    return Outcome::Next;
}

struct TreeDeleter {
    void operator()(cJSON *tree) const { cJSON_Delete(tree); }
};
using Tree = std::unique_ptr<cJSON, TreeDeleter>;

// A record the flat view cannot read goes through the tree, parsed from its
// own text.
Outcome convert_by_tree(ConversionState &st, const std::string &batch, const Value &record)
{
    const std::string text = original_text(batch, record.begin, record.end);
    Tree item(cJSON_ParseWithLength(text.c_str(), text.size()));
    if (item == nullptr)
        return Outcome::Drop;
    return convert_record(st, TreeView{}, item.get());
}

bool convert_read_batch(ConversionState &st, const std::string &text, const FlatView &view)
{
    for (FlatView::Item record = view.records(); record != 0; record = view.next(record)) {
        Outcome outcome = convert_record(st, view, record);
        if (outcome == Outcome::Tree)
            outcome = convert_by_tree(st, text, view.v[record]);
        if (outcome == Outcome::Drop)
            break;
    }
    return true;
}

bool convert_parsed_batch(ConversionState &st, const std::string &text)
{
    Tree batch(cJSON_Parse(text.c_str()));
    if (batch == nullptr) {
        log_log(LOG_ERROR, "QVPTI return json type error");
        return false;
    }
    if (!cJSON_IsArray(batch.get()))
        return true;
    const TreeView view;
    for (TreeView::Item record = batch->child; record != nullptr; record = record->next) {
        if (convert_record(st, view, record) != Outcome::Next)
            break;
    }
    return true;
}

}  // namespace

bool convert_batch_text(ConversionState &state, std::string &text)
{
    // The slots and the slice are reused across the records of a batch.
    std::memset(&state.slice, 0, sizeof state.slice);
    std::memset(&state.args_table, 0, sizeof state.args_table);
    static BatchReader reader;
    if (DIRECT_CONVERSION && reader.read(text))
        return convert_read_batch(state, text, FlatView{reader.values().data()});
    return convert_parsed_batch(state, text);
}
