/*
 * Decodes a binary Perfetto trace file into DecodedSlice values, one per track-event packet, in
 * packet order. Each packet's trusted sequence id selects a Sequence that collects thread identity
 * and interned strings. learn runs on every packet before its event is decoded, so an event can
 * use names interned in the same packet.
 */
#include "pftrace_reader.h"

#include <fstream>
#include <map>
#include <sstream>

#include "perfetto_trace.pb.h"

namespace tracer_test {

namespace {

// State kept per packet sequence: pid and tid from the last thread track descriptor, and maps from
// interned ids to event names, categories and annotation names.
struct Sequence {
    unsigned pid = 0;
    unsigned tid = 0;
    std::map<unsigned long long, std::string> names, cats, arg_names;
};

std::string annotation_text(const perfetto::protos::DebugAnnotation &a, const Sequence &seq)
{
    // An annotation name id never interned gives "?"; any value kind other than int, uint or
    // string leaves the bare name.
    auto it = seq.arg_names.find(a.name_iid());
    std::string text = it == seq.arg_names.end() ? "?" : it->second;
    if (a.has_int_value())
        text += "=" + std::to_string(a.int_value());
    else if (a.has_uint_value())
        text += "=" + std::to_string(a.uint_value());
    else if (a.has_string_value())
        text += "=\"" + a.string_value() + "\"";
    return text;
}

void learn(const perfetto::protos::TracePacket &p, Sequence &seq)
{
    // A later packet that reuses an iid overwrites the earlier string.
    if (p.has_track_descriptor() && p.track_descriptor().has_thread()) {
        seq.pid = static_cast<unsigned>(p.track_descriptor().thread().pid());
        seq.tid = static_cast<unsigned>(p.track_descriptor().thread().tid());
    }
    if (p.has_interned_data()) {
        for (const auto &n : p.interned_data().event_names())
            seq.names[n.iid()] = n.name();
        for (const auto &c : p.interned_data().event_categories())
            seq.cats[c.iid()] = c.name();
        for (const auto &a : p.interned_data().debug_annotation_names())
            seq.arg_names[a.iid()] = a.name();
    }
}

}  // namespace

std::string DecodedSlice::str() const
{
    std::ostringstream out;
    out << pid << "/" << tid << " " << name << " [" << cat << "] " << phase << " ts=" << ts << " dur=" << dur
        << " flows=";
    for (auto f : flows)
        out << f << ";";
    out << " args=";
    for (const auto &a : args)
        out << a << ";";
    return out.str();
}

bool read_pftrace(const std::string &path, std::vector<DecodedSlice> &slices)
{
    std::ifstream in(path, std::ios::binary);
    perfetto::protos::Trace trace;
    // On success, slices are appended to what the vector already holds; it is not cleared.
    if (!trace.ParseFromIstream(&in))
        return false;
    std::map<unsigned, Sequence> sequences;
    for (const auto &p : trace.packet()) {
        // operator[] creates an empty Sequence for a new id, so events seen before any descriptor
        // get pid and tid 0.
        Sequence &seq = sequences[p.trusted_packet_sequence_id()];
        learn(p, seq);
        if (!p.has_track_event())
            continue;
        const auto &e = p.track_event();
        DecodedSlice s;
        s.pid = seq.pid;
        s.tid = seq.tid;
        // An unknown iid inserts and yields an empty name instead of failing.
        s.name = seq.names[e.name_iid()];
        // Only the first category is kept.
        if (e.category_iids_size() > 0)
            s.cat = seq.cats[e.category_iids(0)];
        s.phase = static_cast<char>(e.legacy_event().phase());
        s.dur = e.legacy_event().duration_us();
        s.ts = p.timestamp();
        for (auto f : e.flow_ids())
            s.flows.push_back(f);
        for (const auto &a : e.debug_annotations())
            s.args.push_back(annotation_text(a, seq));
        slices.push_back(s);
    }
    return true;
}

}  // namespace tracer_test
