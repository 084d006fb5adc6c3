// The event packet of a slice, the one packet written per event, encoded by
// hand: building it as messages on an arena and serializing those cost more
// than all the rest of a slice. Each message's fields go in field-number
// order, as the generated serializer writes them, so the bytes are those the
// message classes would give (tests/perfetto/slice_conformance_test.cpp
// holds the encoder to that).
//
// `Out` is an encoder with wire_writer's calls (wire_writer.h). `Names`
// gives the iid of an argument name (interning it on the way; empty when it
// cannot be interned) and notes the writer's once-only messages:
//   std::optional<uint32_t> arg_name_iid(const char *name);
//   void note_once(bool &said, const char *text);
#ifndef QV_PROTO_API_SLICE_PACKET_H
#define QV_PROTO_API_SLICE_PACKET_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "json_api.hpp"
#include "perfetto_trace.pb.h"
#include "proto_api.h"

namespace qv_slice_packet {

namespace pb = perfetto::protos;

constexpr uint64_t kNanosPerMicro = 1000;

// What a value that is neither int, uint nor a non-null string becomes.
enum odd_value_rule { ODD_VALUE_OMITTED, ODD_VALUE_AS_UINT };

// One group of a nested argument tree: its name and its contents.
template <typename Contents>
struct group_ref {
    const char *name;
    const Contents *data;
};

// The slice's track (its packet sequence) and the iids of its name and
// category, 0 for none.
struct slice_ids {
    uint32_t sequence;
    uint32_t name_iid;
    uint32_t cat_iid;
};

template <typename Out>
inline void put_flow(Out &out, int64_t flow_id)
{
    if (flow_id > 0)
        out.fixed64_field(pb::TrackEvent::kFlowIdsFieldNumber, static_cast<uint64_t>(flow_id));
    else if (flow_id < 0) // negated in unsigned arithmetic: INT64_MIN has no signed opposite
        out.fixed64_field(pb::TrackEvent::kTerminatingFlowIdsFieldNumber,
                          0 - static_cast<uint64_t>(flow_id));
}

template <typename Out>
inline void put_legacy_event(Out &out, const slice_data_t &slice)
{
    const bool async = slice.ph == 'A';
    const size_t legacy = out.open(pb::TrackEvent::kLegacyEventFieldNumber);
    // Packet time stamps are nanoseconds but viewers read this field in
    // microseconds. Rounding down keeps slices that do not overlap in
    // nanoseconds apart; a slice shorter than 1 us still keeps its phase and a
    // field of 0, since only a duration of 0 marks an instant.
    if (slice.dur != 0) {
        out.int_field(pb::TrackEvent::LegacyEvent::kPhaseFieldNumber, async ? 'A' : 'X');
        out.int_field(pb::TrackEvent::LegacyEvent::kDurationUsFieldNumber,
                      static_cast<int64_t>(slice.dur / kNanosPerMicro));
    } else {
        out.int_field(pb::TrackEvent::LegacyEvent::kPhaseFieldNumber, async ? 'A' : 'i');
    }
    if (slice.depth != 0)
        out.int_field(pb::TrackEvent::LegacyEvent::kTidOverrideFieldNumber,
                      static_cast<int32_t>(slice.depth - 1));
    out.close(legacy);
}

// ---------------------------------------------------------------------------
// Debug annotations

inline uint64_t cell_as_unsigned(const args_value_t &value)
{
    uint64_t cell;
    static_assert(sizeof cell == sizeof value.int_value, "one 64-bit cell");
    std::memcpy(&cell, &value.int_value, sizeof cell);
    return cell;
}

template <typename Out>
inline void put_annotation_value(Out &out, const args_value_t &value, odd_value_rule rule)
{
    switch (value.type) {
    case args_int:
        out.int_field(pb::DebugAnnotation::kIntValueFieldNumber, value.int_value);
        return;
    case args_uint:
        out.uint_field(pb::DebugAnnotation::kUintValueFieldNumber, value.uint_value);
        return;
    case args_str:
        if (value.str_value != nullptr) {
            out.string_field(pb::DebugAnnotation::kStringValueFieldNumber, value.str_value);
            return;
        }
        break;
    default:
        break;
    }
    if (rule == ODD_VALUE_AS_UINT)
        out.uint_field(pb::DebugAnnotation::kUintValueFieldNumber, cell_as_unsigned(value));
}

// Counts beyond the records' capacity are read as the capacity: entries past
// the array's end do not exist.
inline uint32_t used_entries(uint32_t count)
{
    return std::min<uint32_t>(count, DEBUG_DATA_CAPACITY);
}

template <typename Fn>
inline void for_each_iid_value(const debug_data_c_t &args, Fn fn)
{
    for (uint32_t i = 0; i < used_entries(args.iid_size); ++i)
        fn(args.iid_values[i]);
}

template <typename Fn>
inline void for_each_iid_value(const debug_data_t &args, Fn fn)
{
    for (const iid_value_t &value : args.iid_values)
        fn(value);
}

// Entries without a name are skipped: there is nothing to key them by.
template <typename Fn>
inline void for_each_name_value(const debug_data_c_t &args, Fn fn)
{
    for (uint32_t i = 0; i < used_entries(args.name_size); ++i)
        if (args.name_values[i].name != nullptr)
            fn(args.name_values[i]);
}

template <typename Fn>
inline void for_each_name_value(const debug_data_t &args, Fn fn)
{
    for (const name_value_t &value : args.name_values)
        if (value.name != nullptr)
            fn(value);
}

// Groups without a name or without contents are skipped.
template <typename Fn>
inline void for_each_child(const debug_data_c_t &args, Fn fn)
{
    for (uint32_t i = 0; i < used_entries(args.nested_size); ++i) {
        const nested_data_c_t &child = args.nested[i];
        if (child.name != nullptr && child.data != nullptr)
            fn(group_ref<debug_data_c_t>{child.name, child.data});
    }
}

template <typename Fn>
inline void for_each_child(const debug_data_t &args, Fn fn)
{
    for (const auto &child : args.nested)
        if (child.first != nullptr)
            fn(group_ref<debug_data_t>{child.first, &child.second});
}

// The values of one argument list, each as an annotation in `field` (a
// top-level annotation of the event, or an entry of a dictionary). A name that
// cannot be interned is written as text instead, after the value as its field
// number orders it.
template <typename Out, typename Contents, typename Names>
inline void put_values(Out &out, uint32_t field, const Contents &args, Names &names,
                       odd_value_rule iid_rule, odd_value_rule name_rule)
{
    for_each_iid_value(args, [&](const iid_value_t &value) {
        const size_t entry = out.open(field);
        out.uint_field(pb::DebugAnnotation::kNameIidFieldNumber, value.iid);
        put_annotation_value(out, value.value, iid_rule);
        out.close(entry);
    });
    for_each_name_value(args, [&](const name_value_t &value) {
        const std::optional<uint32_t> iid = names.arg_name_iid(value.name);
        const size_t entry = out.open(field);
        if (iid)
            out.uint_field(pb::DebugAnnotation::kNameIidFieldNumber, *iid);
        put_annotation_value(out, value.value, name_rule);
        if (!iid)
            out.string_field(pb::DebugAnnotation::kNameFieldNumber, value.name);
        out.close(entry);
    });
}

template <typename Contents>
inline bool on_path(const std::vector<group_ref<Contents>> &path, size_t level, const Contents *data)
{
    for (size_t i = 0; i < level; ++i)
        if (path[i].data == data)
            return true;
    return false;
}

// The path from the root down to path[level-1] as a chain of single-entry
// dictionaries, the last holding its group's own values.
template <typename Out, typename Contents, typename Names>
inline void put_group_chain(Out &out, uint32_t field,
                            const std::vector<group_ref<Contents>> &path, size_t index, size_t level,
                            Names &names)
{
    const size_t annotation = out.open(field);
    out.string_field(pb::DebugAnnotation::kNameFieldNumber, path[index].name);
    if (index + 1 < level)
        put_group_chain(out, pb::DebugAnnotation::kDictEntriesFieldNumber, path, index + 1, level, names);
    else
        put_values(out, pb::DebugAnnotation::kDictEntriesFieldNumber, *path[index].data, names,
                   ODD_VALUE_AS_UINT, ODD_VALUE_AS_UINT);
    out.close(annotation);
}

// One group at `level` (the root is level 1; path[0..level-1] lead to the
// group): a top-level annotation that repeats the path from the root down to
// the group, holding the group's own values; then each child, depth first. A
// group that contains itself is not entered again.
template <typename Out, typename Contents, typename Names>
inline void dubug_nested(Out &out, std::vector<group_ref<Contents>> &path, size_t level,
                         Names &names)
{
    put_group_chain(out, pb::TrackEvent::kDebugAnnotationsFieldNumber, path, 0, level, names);

    static bool said = false;
    const Contents &group = *path[level - 1].data;
    for_each_child(group, [&](const group_ref<Contents> &child) {
        if (on_path(path, level, child.data)) {
            names.note_once(said, "proto_api: an argument group contains itself, the inner copy is skipped\n");
            return;
        }
        if (path.size() == level)
            path.push_back(child);
        else
            path[level] = child;
        dubug_nested(out, path, level + 1, names);
    });
}

template <typename Out, typename Contents, typename Names>
inline void put_nested_groups(Out &out, const Contents &args, Names &names)
{
    for_each_child(args, [&](const group_ref<Contents> &root) {
        std::vector<group_ref<Contents>> path{root};
        dubug_nested(out, path, 1, names);
    });
}

// Encodes the event packet of a slice, framed as an element of Trace.packet,
// into `out`. The track and its iids are the writer's; the names of the
// arguments are interned through `names` as they are written.
template <typename Out, typename Contents, typename Names>
inline void put_slice_packet(Out &out, const slice_data_t &slice, const slice_ids &ids,
                             const Contents *args, odd_value_rule iid_rule, Names &names)
{
    const size_t packet = out.open(pb::Trace::kPacketFieldNumber);
    out.uint_field(pb::TracePacket::kTimestampFieldNumber, slice.ts);
    out.uint_field(pb::TracePacket::kTrustedPacketSequenceIdFieldNumber, ids.sequence);
    const size_t event = out.open(pb::TracePacket::kTrackEventFieldNumber);
    if (ids.cat_iid != 0)
        out.uint_field(pb::TrackEvent::kCategoryIidsFieldNumber, ids.cat_iid);
    if (args != nullptr) {
        put_values(out, pb::TrackEvent::kDebugAnnotationsFieldNumber, *args, names, iid_rule,
                   ODD_VALUE_OMITTED);
        put_nested_groups(out, *args, names);
    }
    put_legacy_event(out, slice);
    out.uint_field(pb::TrackEvent::kNameIidFieldNumber, ids.name_iid);
    put_flow(out, slice.flow_id);
    out.close(event);
    out.close(packet);
}

} // namespace qv_slice_packet

#endif
