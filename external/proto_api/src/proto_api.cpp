// Perfetto trace writer: framed packets streamed into a protobuf coded stream,
// thread/process/counter tracks each on a packet sequence of its own, names
// interned per track, slices with debug annotations and flows, counters.
#include "proto_api.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/stubs/common.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "perfetto_trace.pb.h"
#include "slice_packet.h"
#include "wire_writer.h"

namespace pb = perfetto::protos;
using namespace qv_slice_packet;
using google::protobuf::io::CodedOutputStream;
using google::protobuf::io::FileOutputStream;
using google::protobuf::io::OstreamOutputStream;
using google::protobuf::io::ZeroCopyOutputStream;

namespace {

using name_table = std::unordered_map<std::string, uint32_t>;

enum stream_state { STREAM_CLOSED, STREAM_OPEN, STREAM_SHUT_DOWN };

// The three interning tables of a thread track, also the three lists of an
// InternedData message.
enum intern_list { EVENT_NAMES = 0, EVENT_CATS = 1, ARGS_NAMES = 2, INTERN_LISTS = 3 };

// One interning table of a thread track as the writer keeps it. It is looked
// up with views of the callers' texts, so that a lookup builds no string: the
// views point into `names_`, whose elements never move. The largest iid is
// cached so that interning a new name needs no scan of the table.
class intern_table {
public:
    intern_table() = default;
    intern_table(const intern_table &) = delete;
    intern_table &operator=(const intern_table &) = delete;

    const uint32_t *find(std::string_view name) const
    {
        const auto found = iids_.find(name);
        return found == iids_.end() ? nullptr : &found->second;
    }
    // Adds the name unless the table has it already.
    void insert(std::string_view name, uint32_t iid)
    {
        if (find(name) != nullptr)
            return;
        names_.emplace_back(name);
        iids_.emplace(names_.back(), iid);
        max_iid_ = std::max(max_iid_, iid);
    }
    uint32_t max_iid() const { return max_iid_; }

private:
    std::unordered_map<std::string_view, uint32_t> iids_;
    std::deque<std::string> names_;
    uint32_t max_iid_ = 0;
};

// A thread track as the writer keeps it: its interning tables.
struct stored_track {
    intern_table tables[INTERN_LISTS];
};

struct counter_owner {
    name_table *table; // null when the owner's track cannot exist
    int parent;        // parent_uuid of the owner's counter tracks
};

struct data_type_setup {
    uint32_t type;
    const char *sysname;
    const char *device_name; // null: no device process
};

constexpr uint32_t maxpt = 4097;
constexpr uint8_t TPtag = 0x0A;
// Thread tracks take 1..4096, counter tracks 4097..8193, process tracks 8194
// upwards. The ranges must not meet: one id would then name two tracks.
constexpr uint32_t kMaxThreadTracks = maxpt - 1;
constexpr uint32_t kMaxCounterTracks = maxpt;
constexpr uint32_t kFirstProcessUuid = 2 * maxpt;
constexpr uint32_t kSystemInfoSequence = 1;
constexpr uint32_t kDevicePid = 2;
constexpr uint32_t kLargestIid = UINT32_MAX;
constexpr const char *kTtThreadName = "ZAZ";
constexpr data_type_setup kDataTypeSetups[] = {
    {TK7_tracer, "TK7T", "TK7"},
    {RB5_tracer, "RB5_TRACER", "RB5"},
    {RB5_TT, "RB5KD", nullptr},
};

} // namespace

// Process-wide writer state: built before main, never reset.
static uint32_t dataType = 0;
// Element n-1: sequence n. A deque: the tables must not move.
static std::deque<stored_track> track_data_vector;
static std::unordered_map<uint64_t, uint32_t> pt_id;
static std::unordered_map<uint32_t, uint32_t> p_id;
static std::unordered_map<uint64_t, name_table> pt_cnt;
static std::unordered_map<uint32_t, name_table> p_cnt;
static name_table g_cnt;
static uint32_t cntnum = 0;
// Every process uuid ever handed out, with its pid: a uuid is never shared by
// two processes.
static std::unordered_map<uint32_t, uint32_t> proc_uuid_owner;
// Plain owned pointers, not smart ones: a process that ends without the
// shut-down must not flush into a descriptor the caller may have closed and
// reused.
static ZeroCopyOutputStream *raw_output = nullptr;
static CodedOutputStream *coded_output = nullptr;
static stream_state streamState = STREAM_CLOSED;
// Once a write has failed every later packet fails too: the failure is said
// once per trace, not once per packet.
static bool write_failure_said = false;

// ---------------------------------------------------------------------------
// Packet stream

static bool stream_open()
{
    return streamState == STREAM_OPEN;
}

static void note(const char *text)
{
    fputs(text, stderr);
    fflush(stderr);
}

static void note_once(bool &said, const char *text)
{
    if (!said) {
        said = true;
        note(text);
    }
}

static bool TP_to_output(const pb::TracePacket *TP)
{
    if (!stream_open())
        return false;
    coded_output->WriteRaw(&TPtag, 1);
    // The size computed for the length prefix is cached in the packet and
    // reused by the serializer, so the packet is walked once for its size.
    coded_output->WriteVarint32(static_cast<uint32_t>(TP->ByteSizeLong()));
    TP->SerializeWithCachedSizes(coded_output);
    if (coded_output->HadError()) {
        note_once(write_failure_said, "FAILED\n");
        return false;
    }
    return true;
}

static void open_stream(ZeroCopyOutputStream *raw)
{
    raw_output = raw;
    coded_output = new CodedOutputStream(raw_output);
    streamState = STREAM_OPEN;
    write_failure_said = false;
}

void init_output_c(int fd)
{
    if (streamState != STREAM_CLOSED)
        return;
    open_stream(new FileOutputStream(fd, -1));
}

void init_output_api(std::ostream *output)
{
    if (streamState != STREAM_CLOSED || output == nullptr)
        return;
    open_stream(new OstreamOutputStream(output, -1));
}

void shut_down_proto_before_close(void)
{
    if (streamState == STREAM_SHUT_DOWN)
        return;
    // The coded stream goes first: it hands its unused buffer back, and the
    // raw stream then writes what remains.
    delete coded_output;
    coded_output = nullptr;
    delete raw_output;
    raw_output = nullptr;
    streamState = STREAM_SHUT_DOWN;
    google::protobuf::ShutdownProtobufLibrary();
}

void init_sys_info(const char *name)
{
    if (!stream_open() || name == nullptr)
        return;
    pb::TracePacket TP;
    TP.set_trusted_packet_sequence_id(kSystemInfoSequence);
    TP.mutable_system_info()->mutable_utsname()->set_sysname(name);
    TP_to_output(&TP);
}

// ---------------------------------------------------------------------------
// Tracks and interned names

static uint64_t thread_key(uint32_t pid, uint32_t tid)
{
    return (static_cast<uint64_t>(pid) << 32) | tid;
}

static name_table &table_of(track_data_t &track, intern_list list)
{
    switch (list) {
    case EVENT_NAMES:
        return track.event_names;
    case EVENT_CATS:
        return track.event_cats;
    default:
        return track.args_names;
    }
}

static const name_table &table_of(const track_data_t &track, intern_list list)
{
    return table_of(const_cast<track_data_t &>(track), list);
}

static void add_interned(pb::InternedData *data, intern_list list, uint32_t iid,
                         const std::string &name)
{
    switch (list) {
    case EVENT_NAMES: {
        pb::EventName *entry = data->add_event_names();
        entry->set_iid(iid);
        entry->set_name(name);
        break;
    }
    case EVENT_CATS: {
        pb::EventCategory *entry = data->add_event_categories();
        entry->set_iid(iid);
        entry->set_name(name);
        break;
    }
    default: {
        pb::DebugAnnotationName *entry = data->add_debug_annotation_names();
        entry->set_iid(iid);
        entry->set_name(name);
        break;
    }
    }
}

// The first packet of every track's sequence: clears the incremental state
// and names the track that the sequence's events belong to.
static void set_sequence_defaults(pb::TracePacket *TP, uint32_t uuid)
{
    TP->set_trusted_packet_sequence_id(uuid);
    TP->set_sequence_flags(pb::TracePacket::SEQ_INCREMENTAL_STATE_CLEARED);
    TP->mutable_trace_packet_defaults()->mutable_track_event_defaults()->set_track_uuid(uuid);
}

static void set_track_id(pb::TracePacket *TP, uint32_t SQID)
{
    set_sequence_defaults(TP, SQID);
}

static void set_track_des(pb::TracePacket *TP, uint32_t SQID, uint32_t pid, uint32_t tid)
{
    TP->set_trusted_packet_sequence_id(SQID);
    pb::TrackDescriptor *descriptor = TP->mutable_track_descriptor();
    descriptor->set_uuid(SQID);
    pb::ThreadDescriptor *thread = descriptor->mutable_thread();
    thread->set_pid(static_cast<int32_t>(pid));
    thread->set_tid(static_cast<int32_t>(tid));
    if (dataType == RB5_TT)
        thread->set_thread_name(kTtThreadName);
}

// Fills the interned-data packet of a whole track; false when there is nothing to intern.
static bool set_track_data(pb::TracePacket *TP, uint32_t SQID, const track_data_t &track)
{
    TP->set_trusted_packet_sequence_id(SQID);
    bool any = false;
    for (int list = 0; list < INTERN_LISTS; ++list) {
        for (const auto &entry : table_of(track, static_cast<intern_list>(list))) {
            add_interned(TP->mutable_interned_data(), static_cast<intern_list>(list),
                         entry.second, entry.first);
            any = true;
        }
    }
    return any;
}

// Creates the thread track of trackData's pair; 0 when no id is left for it.
static uint32_t init_track(const track_data_t &trackData)
{
    static bool said = false;
    if (track_data_vector.size() >= kMaxThreadTracks) {
        note_once(said, "proto_api: thread track limit reached, events of further threads are dropped\n");
        return 0;
    }
    stored_track &track = track_data_vector.emplace_back();
    for (int list = 0; list < INTERN_LISTS; ++list)
        for (const auto &entry : table_of(trackData, static_cast<intern_list>(list)))
            track.tables[list].insert(entry.first, entry.second);
    const uint32_t SQID = static_cast<uint32_t>(track_data_vector.size());
    pt_id[thread_key(trackData.pid, trackData.tid)] = SQID;

    pb::TracePacket TP;
    set_track_id(&TP, SQID);
    TP_to_output(&TP);
    TP.Clear();
    set_track_des(&TP, SQID, trackData.pid, trackData.tid);
    TP_to_output(&TP);
    TP.Clear();
    if (set_track_data(&TP, SQID, trackData))
        TP_to_output(&TP);
    return SQID;
}

static uint32_t find_thread_track(uint32_t pid, uint32_t tid)
{
    const auto found = pt_id.find(thread_key(pid, tid));
    return found == pt_id.end() ? 0 : found->second;
}

// The uuid rule counts the known processes; when that count lands on a uuid
// already given to another process, the next free one is taken instead.
static uint32_t init_proc(pb::TracePacket *TP, uint32_t pid)
{
    uint32_t uuid = kFirstProcessUuid + static_cast<uint32_t>(p_id.size());
    for (auto owner = proc_uuid_owner.find(uuid);
         owner != proc_uuid_owner.end() && owner->second != pid;
         owner = proc_uuid_owner.find(uuid))
        ++uuid;
    proc_uuid_owner[uuid] = pid;
    p_id[pid] = uuid;

    set_sequence_defaults(TP, uuid);
    pb::TrackDescriptor *descriptor = TP->mutable_track_descriptor();
    descriptor->set_uuid(uuid);
    descriptor->mutable_process()->set_pid(static_cast<int32_t>(pid));
    return uuid;
}

static bool set_proc_name(pb::TracePacket *TP, uint32_t pid, const char *name)
{
    const uint32_t uuid = p_id.emplace(pid, 0).first->second;
    if (uuid == 0)
        return false;
    TP->set_trusted_packet_sequence_id(uuid);
    pb::TrackDescriptor *descriptor = TP->mutable_track_descriptor();
    descriptor->set_uuid(uuid);
    pb::ProcessDescriptor *process = descriptor->mutable_process();
    process->set_pid(static_cast<int32_t>(pid));
    process->set_process_name(name);
    return true;
}

// The iid of name in one table of track SQID, interned there with a packet
// of its own when new. Empty when the table has handed out the largest iid:
// the next one would wrap to 0, which stands for "no name".
static std::optional<uint32_t> intern_name(uint32_t SQID, intern_list list, const char *name)
{
    intern_table &table = track_data_vector[SQID - 1].tables[list];
    const std::string_view text(name);
    if (const uint32_t *found = table.find(text))
        return *found;
    static bool said = false;
    if (table.max_iid() == kLargestIid) {
        note_once(said, "proto_api: no interned id left on a track, names are written without one\n");
        return std::nullopt;
    }
    const uint32_t iid = table.max_iid() + 1;
    pb::TracePacket TP;
    TP.set_trusted_packet_sequence_id(SQID);
    add_interned(TP.mutable_interned_data(), list, iid, name);
    TP_to_output(&TP);
    table.insert(text, iid);
    return iid;
}

static std::optional<uint32_t> debugDataNameID(const char *name, uint32_t SQID)
{
    return intern_name(SQID, ARGS_NAMES, name);
}

// Existing track: describe it again and add the caller's names to its tables.
static void set_track(uint32_t SQID, const track_data_t &caller)
{
    stored_track &track = track_data_vector[SQID - 1];
    pb::TracePacket TP;
    set_track_des(&TP, SQID, caller.pid, caller.tid);
    TP_to_output(&TP);
    TP.Clear();
    TP.set_trusted_packet_sequence_id(SQID);
    pb::InternedData *data = TP.mutable_interned_data();
    for (int index = 0; index < INTERN_LISTS; ++index) {
        const intern_list list = static_cast<intern_list>(index);
        for (const auto &entry : table_of(caller, list)) {
            track.tables[list].insert(entry.first, entry.second);
            // The caller's iid is written even where the track keeps another.
            add_interned(data, list, entry.second, entry.first);
        }
    }
    TP_to_output(&TP);
}

void init_track_api(track_data_t &trackData)
{
    if (!stream_open())
        return;
    const uint32_t SQID = find_thread_track(trackData.pid, trackData.tid);
    if (SQID == 0)
        init_track(trackData);
    else
        set_track(SQID, trackData);
}

static void name_process(uint32_t pid, const char *name)
{
    pb::TracePacket TP;
    if (p_id.emplace(pid, 0).first->second == 0) {
        init_proc(&TP, pid);
        TP_to_output(&TP);
        TP.Clear();
    }
    if (set_proc_name(&TP, pid, name))
        TP_to_output(&TP);
}

static void set_thrd_name(uint32_t SQID, uint32_t pid, uint32_t tid, const char *name)
{
    pb::TracePacket TP;
    TP.set_trusted_packet_sequence_id(SQID);
    pb::TrackDescriptor *descriptor = TP.mutable_track_descriptor();
    descriptor->set_uuid(SQID);
    pb::ThreadDescriptor *thread = descriptor->mutable_thread();
    thread->set_pid(static_cast<int32_t>(pid));
    thread->set_tid(static_cast<int32_t>(tid));
    thread->set_thread_name(name);
    TP_to_output(&TP);
}

static void name_thread(uint32_t pid, uint32_t tid, const char *name)
{
    uint32_t SQID = find_thread_track(pid, tid);
    if (SQID == 0) {
        const uint32_t id = init_track(track_data_t{pid, tid, {}, {}, {}});
        if (id == 0)
            return;
        SQID = find_thread_track(pid, tid);
        if (id != SQID) {
            fprintf(stderr, "ERR: id = %u SQID = %u\n", id, SQID);
            fflush(stderr);
        }
    }
    set_thrd_name(SQID, pid, tid, name);
}

void set_track_name_api(track_name_t *trackName)
{
    if (!stream_open() || trackName == nullptr)
        return;
    if (trackName->process_name != nullptr)
        name_process(trackName->pid, trackName->process_name);
    if (trackName->thread_name != nullptr)
        name_thread(trackName->pid, trackName->tid, trackName->thread_name);
}

// ---------------------------------------------------------------------------
// Data type

void set_data_type_api(uint32_t type)
{
    if (!stream_open())
        return;
    dataType = type;
    for (const data_type_setup &setup : kDataTypeSetups) {
        if (setup.type != type)
            continue;
        init_sys_info(setup.sysname);
        if (setup.device_name == nullptr)
            return;
        pb::TracePacket TP;
        init_proc(&TP, kDevicePid);
        TP_to_output(&TP);
        TP.Clear();
        if (set_proc_name(&TP, kDevicePid, setup.device_name))
            TP_to_output(&TP);
        return;
    }
}

// ---------------------------------------------------------------------------
// Slice packet encoding: by hand (slice_packet.h) into a reused buffer.

// Reused for every slice: only one thread uses the library.
static wire_writer &slice_writer()
{
    static wire_writer writer;
    return writer;
}

// Writes a framed packet encoded by the caller.
static bool framed_to_output(const wire_writer &framed)
{
    if (!stream_open())
        return false;
    coded_output->WriteRaw(framed.data(), static_cast<int>(framed.size()));
    if (coded_output->HadError()) {
        note_once(write_failure_said, "FAILED\n");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Slices

// The thread track of a slice, created with the slice's event name under iid 1
// when the pair has none; 0 when it cannot be created.
static uint32_t slice_track(const slice_data_t &slice)
{
    const uint32_t SQID = find_thread_track(slice.pid, slice.tid);
    if (SQID != 0)
        return SQID;
    track_data_t fresh{slice.pid, slice.tid, {}, {}, {}};
    if (slice.event_name != nullptr)
        fresh.event_names.emplace(slice.event_name, 1);
    return init_track(fresh);
}

// A caller-given iid wins; otherwise the text is interned; neither gives 0.
static uint32_t slice_iid(uint32_t given, const char *text, uint32_t SQID, intern_list list)
{
    if (given != 0)
        return given;
    if (text == nullptr)
        return 0;
    return intern_name(SQID, list, text).value_or(0);
}

// The writer's side of a slice's encoding: argument names interned on the
// slice's track.
struct track_names {
    uint32_t SQID;
    std::optional<uint32_t> arg_name_iid(const char *name) { return debugDataNameID(name, SQID); }
    void note_once(bool &said, const char *text) { ::note_once(said, text); }
};

// Writes the track and interning packets the slice needs, then its event
// packet; nothing when the slice has no track. The names are interned in the
// order the event's fields are written: event name, category, arguments.
template <typename Contents>
static void add_slice(const slice_data_t &slice, const Contents *args, odd_value_rule iid_rule)
{
    const uint32_t SQID = slice_track(slice);
    if (SQID == 0)
        return;
    const uint32_t name_iid = slice_iid(slice.name_id, slice.event_name, SQID, EVENT_NAMES);
    const uint32_t cat_iid = slice_iid(slice.cat_id, slice.event_cat, SQID, EVENT_CATS);

    wire_writer &out = slice_writer();
    out.clear();
    track_names names{SQID};
    put_slice_packet(out, slice, slice_ids{SQID, name_iid, cat_iid}, args, iid_rule, names);
    framed_to_output(out);
}

void add_slice_c(slice_data_t *slice, debug_data_c_t *args)
{
    if (!stream_open() || slice == nullptr)
        return;
    add_slice(*slice, args, ODD_VALUE_OMITTED);
}

void add_slice_api(slice_data_t &slice, debug_data_t &args)
{
    if (!stream_open())
        return;
    add_slice(slice, &args, ODD_VALUE_AS_UINT);
}

// ---------------------------------------------------------------------------
// Counters

static void add_count_track(const char *name, int parent_id)
{
    const uint32_t uuid = maxpt + cntnum;
    pb::TracePacket TP;
    set_sequence_defaults(&TP, uuid);
    TP_to_output(&TP);
    TP.Clear();
    TP.set_trusted_packet_sequence_id(uuid);
    TP.set_sequence_flags(pb::TracePacket::SEQ_NEEDS_INCREMENTAL_STATE);
    pb::TrackDescriptor *descriptor = TP.mutable_track_descriptor();
    descriptor->set_uuid(uuid);
    descriptor->set_name(name);
    descriptor->set_parent_uuid(static_cast<uint64_t>(static_cast<int64_t>(parent_id)));
    descriptor->mutable_counter()->set_unit(pb::CounterDescriptor::UNIT_COUNT);
    TP_to_output(&TP);
    ++cntnum;
}

static void add_counter(pb::TracePacket *TP, uint32_t id, uint64_t ts, int64_t value)
{
    TP->set_trusted_packet_sequence_id(id);
    TP->set_timestamp(ts);
    pb::TrackEvent *event = TP->mutable_track_event();
    event->set_type(pb::TrackEvent::TYPE_COUNTER);
    event->set_counter_value(value);
}

// The owner's counter table, creating the owner's process or thread track
// when it has none yet.
static counter_owner counter_owner_of(const counter_data_t &data)
{
    if (data.pid < 0)
        return {&g_cnt, 0};
    const uint32_t pid = static_cast<uint32_t>(data.pid);
    if (data.tid < 0) {
        if (p_id.emplace(pid, 0).first->second == 0) {
            pb::TracePacket TP;
            init_proc(&TP, pid);
            TP_to_output(&TP);
        }
        return {&p_cnt[pid], static_cast<int>(p_id[pid])};
    }
    const uint32_t tid = static_cast<uint32_t>(data.tid);
    uint32_t SQID = find_thread_track(pid, tid);
    if (SQID == 0)
        SQID = init_track(track_data_t{pid, tid, {}, {}, {}});
    if (SQID == 0)
        return {nullptr, 0};
    return {&pt_cnt[thread_key(pid, tid)], static_cast<int>(SQID)};
}

static void add_counter_entry(const counter_owner &owner, uint64_t ts, const counter_value_t &entry)
{
    static bool said_unnamed = false;
    static bool said_full = false;
    if (entry.name == nullptr) {
        note_once(said_unnamed, "proto_api: counter values without a name are skipped\n");
        return;
    }
    uint32_t uuid;
    const auto found = owner.table->find(entry.name);
    if (found != owner.table->end()) {
        uuid = found->second;
    } else {
        if (cntnum >= kMaxCounterTracks) {
            note_once(said_full, "proto_api: counter track limit reached, values of further counters are dropped\n");
            return;
        }
        uuid = maxpt + cntnum;
        owner.table->emplace(entry.name, uuid);
        add_count_track(entry.name, owner.parent);
    }
    pb::TracePacket TP;
    add_counter(&TP, uuid, ts, entry.value);
    TP_to_output(&TP);
}

void add_counter_api(counter_data_t *counterData)
{
    if (!stream_open() || counterData == nullptr || counterData->counter_size == 0)
        return;
    const counter_owner owner = counter_owner_of(*counterData);
    if (owner.table == nullptr)
        return;
    const uint32_t count = std::min<uint32_t>(counterData->counter_size, COUNTER_DATA_CAPACITY);
    for (uint32_t i = 0; i < count; ++i)
        add_counter_entry(owner, counterData->ts, counterData->counters[i]);
}
