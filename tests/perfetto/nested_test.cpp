// Nested argument groups: each group below a root becomes a top-level
// annotation repeating the path from the root as single-entry dictionaries.
#include <deque>

#include <gtest/gtest.h>

#include "proto_api.h"
#include "trace_file.h"

namespace {

// Fixed-capacity groups with stable addresses.
struct GroupStore {
    // A deque keeps earlier elements in place when it grows, so each pointer from make stays valid
    // while later groups are added and linked.
    std::deque<debug_data_c_t> groups;
    debug_data_c_t *make()
    {
        groups.emplace_back();
        return &groups.back();
    }
};

// Writes the next free slot and bumps name_size; the caller keeps the count within the group's
// fixed arrays.
void add_int(debug_data_c_t *group, const char *name, int64_t value)
{
    name_value_t &entry = group->name_values[group->name_size++];
    entry.name = name;
    args_set_int(&entry.value, value);
}

// Links child under name in the next nested slot; the shapes test passes null children, null names
// and children linked twice.
void add_child(debug_data_c_t *parent, const char *name, debug_data_c_t *child)
{
    parent->nested[parent->nested_size++] = {name, child};
}

// Container form: the entry is appended, so no count is kept by hand.
void add_int(debug_data_t &group, const char *name, int64_t value)
{
    name_value_t entry{name, {}};
    args_set_int(&entry.value, value);
    group.name_values.push_back(entry);
}

// An annotation with no int, uint or string value renders as just its name, as pure dictionaries
// do.
std::string value_of(const pb::DebugAnnotation &annotation)
{
    if (annotation.has_int_value())
        return "=int " + std::to_string(annotation.int_value());
    if (annotation.has_uint_value())
        return "=uint " + std::to_string(annotation.uint_value());
    if (annotation.has_string_value())
        return "=str " + annotation.string_value();
    return "";
}

// "R[S[#2=int 2]]": a name or #iid, the value, then the dictionary entries.
std::string render(const pb::DebugAnnotation &annotation)
{
    // Annotations without a literal name show their interned id, so an argument interned as iid 1
    // renders as #1.
    std::string text = annotation.has_name() ? annotation.name() : "#" + std::to_string(annotation.name_iid());
    text += value_of(annotation);
    if (annotation.dict_entries_size() > 0) {
        text += "[";
        for (int i = 0; i < annotation.dict_entries_size(); ++i)
            text += (i ? "," : "") + render(annotation.dict_entries(i));
        text += "]";
    }
    return text;
}

// Only the last packet is rendered, and it must be the slice's track event. An empty trace is
// reported as a failure and gives an empty list.
std::vector<std::string> rendered_annotations(const std::string &file)
{
    const pb::Trace trace = decode(file);
    std::vector<std::string> rendered;
    if (trace.packet_size() == 0) {
        ADD_FAILURE() << "no packets";
        return rendered;
    }
    const pb::TracePacket &last = trace.packet(trace.packet_size() - 1);
    EXPECT_TRUE(last.has_track_event());
    for (const pb::DebugAnnotation &annotation : last.track_event().debug_annotations())
        rendered.push_back(render(annotation));
    return rendered;
}

// R (a = 1) with children S (s = 2) and T (t = 3), T with child U (u = 4);
// the names at ascending addresses, so that both trees order S before T.
const char kNames[] = "R\0S\0T\0U";
// One-character strings at offsets 0, 2, 4 and 6 of one array, so S's address is below T's.
const char *const R = kNames, *const S = kNames + 2, *const T = kNames + 4, *const U = kNames + 6;

// Hex of the framed packets expected from index 3 on; both trees below must give exactly these.
const char *const kWorkedExample[] = {
    "0A 0B 50 01 62 07 1A 05 08 01 12 01 61",
    "0A 0B 50 01 62 07 1A 05 08 02 12 01 73",
    "0A 0B 50 01 62 07 1A 05 08 03 12 01 74",
    "0A 0B 50 01 62 07 1A 05 08 04 12 01 75",
    "0A 4D 40 E8 07 50 01 5A 46 "
    "22 09 52 01 52 5A 04 08 01 20 01 "
    "22 0E 52 01 52 5A 09 52 01 53 5A 04 08 02 20 02 "
    "22 0E 52 01 52 5A 09 52 01 54 5A 04 08 03 20 03 "
    "22 13 52 01 52 5A 0E 52 01 54 5A 09 52 01 55 5A 04 08 04 20 04 "
    "32 02 10 69 50 01",
};

std::vector<std::string> packets_after_track(const std::string &file)
{
    std::vector<std::string> packets;
    const std::vector<std::string> framed = framed_packets(file);
    // Packets 0 to 2 are dropped, so a file with three or fewer packets gives an empty list.
    for (size_t i = 3; i < framed.size(); ++i)
        packets.push_back(hex(framed[i]));
    return packets;
}

} // namespace

// Builds the same R, S, T, U tree once with fixed-capacity groups and once with containers, and
// both must yield the worked example's bytes.
TEST(PerfettoNested, WorkedExampleBytesThroughBothTrees)
{
    std::vector<std::string> expected;
    for (const char *packet : kWorkedExample)
        expected.push_back(hex(unhex(packet)));

    const std::string plain = write_trace_in_child([] {
        // The store lives inside the lambda, so every group outlives the add_slice_c call that
        // reads it.
        GroupStore store;
        debug_data_c_t *args = store.make(), *r = store.make(), *s = store.make(), *t = store.make(),
                       *u = store.make();
        add_int(r, "a", 1);
        add_int(s, "s", 2);
        add_int(t, "t", 3);
        add_int(u, "u", 4);
        // Links are made bottom-up, with S linked before T; the container tree below inserts them
        // the other way round.
        add_child(t, U, u);
        add_child(r, S, s);
        add_child(r, T, t);
        add_child(args, R, r);
        slice_data_t slice = named_slice(7, "K");
        add_slice_c(&slice, args);
    });
    EXPECT_EQ(packets_after_track(plain), expected);

    const std::string containers = write_trace_in_child([] {
        debug_data_t args;
        // Indexing by R creates the group under that name pointer on first use.
        debug_data_t &r = args.nested[R];
        add_int(r, "a", 1);
        // Inserted T first: the order comes from the name addresses.
        debug_data_t &t = r.nested[T];
        add_int(t, "t", 3);
        add_int(t.nested[U], "u", 4);
        add_int(r.nested[S], "s", 2);
        slice_data_t slice = named_slice(7, "K");
        add_slice_api(slice, args);
    });
    EXPECT_EQ(packets_after_track(containers), expected);
}

// Each case builds a tree under the slice's args and lists the annotations expected, in order.
// Argument names come back as interned ids numbered from 1 in first-seen order.
TEST(PerfettoNested, ShapesOfFixedCapacityTrees)
{
    struct Case {
        const char *what;
        std::function<void(GroupStore &, debug_data_c_t *)> build;
        std::vector<std::string> annotations;
    };
    const Case cases[] = {
        {"empty top-level group", [](GroupStore &store, debug_data_c_t *args) { add_child(args, "E", store.make()); },
         {"E"}},
        {"empty child group",
         [](GroupStore &store, debug_data_c_t *args) {
             // An empty root still appears on its own, then once more as the path to its empty
             // child.
             debug_data_c_t *r = store.make();
             add_child(r, "C", store.make());
             add_child(args, "R", r);
         },
         {"R", "R[C]"}},
        {"siblings are separate annotations",
         [](GroupStore &store, debug_data_c_t *args) {
             debug_data_c_t *r = store.make(), *s = store.make(), *t = store.make();
             add_int(s, "s", 1);
             add_int(t, "t", 2);
             add_child(r, "S", s);
             add_child(r, "T", t);
             add_child(args, "R", r);
         },
         {"R", "R[S[#1=int 1]]", "R[T[#2=int 2]]"}},
        {"a sibling after a deep subtree starts from the root again",
         [](GroupStore &store, debug_data_c_t *args) {
             // V hangs three levels down. W, linked after T, is expected as R[W], rebuilt from the
             // root rather than nested in T's path.
             debug_data_c_t *r = store.make(), *t = store.make(), *u = store.make(), *w = store.make();
             add_child(u, "V", store.make());
             add_child(t, "U", u);
             add_child(r, "T", t);
             add_child(r, "W", w);
             add_child(args, "R", r);
         },
         {"R", "R[T]", "R[T[U]]", "R[T[U[V]]]", "R[W]"}},
        {"two roots of one name",
         [](GroupStore &store, debug_data_c_t *args) {
             // Two roots named R stay two annotations, and the repeated argument name x reuses iid
             // 1 in both.
             debug_data_c_t *first = store.make(), *second = store.make();
             add_int(first, "x", 1);
             add_int(second, "x", 2);
             add_child(args, "R", first);
             add_child(args, "R", second);
         },
         {"R[#1=int 1]", "R[#1=int 2]"}},
        {"group values: iid-keyed first, odd values as unsigned",
         [](GroupStore &store, debug_data_c_t *args) {
             debug_data_c_t *r = store.make();
             add_int(r, "n", -3);
             // A null string is expected as uint 0.
             name_value_t &null_text = r->name_values[r->name_size++];
             null_text.name = "z";
             args_set_str(&null_text.value, nullptr);
             name_value_t &odd = r->name_values[r->name_size++];
             odd.name = "o";
             // Type 9 is none of the setters' types, so its cell is rendered as unsigned and -1
             // reads as 18446744073709551615.
             odd.value.type = 9;
             odd.value.int_value = -1;
             name_value_t &text = r->name_values[r->name_size++];
             text.name = "t";
             args_set_str(&text.value, "v");
             // The iid-keyed entry, added last, is expected first: #40 before #1 to #4.
             iid_value_t &by_iid = r->iid_values[r->iid_size++];
             by_iid.iid = 40;
             args_set_uint(&by_iid.value, 7);
             add_child(args, "R", r);
         },
         {"R[#40=uint 7,#1=int -3,#2=uint 0,#3=uint 18446744073709551615,#4=str v]"}},
        {"the slice's own arguments come first",
         [](GroupStore &store, debug_data_c_t *args) {
             // The top-level argument precedes the group annotation even though both sit in args.
             add_int(args, "top", 1);
             add_child(args, "R", store.make());
         },
         {"#1=int 1", "R"}},
        {"a group that contains itself is entered once",
         [](GroupStore &store, debug_data_c_t *args) {
             // R holds S and S holds R again. The expected list enters R once yet still reaches X,
             // S's second child.
             debug_data_c_t *r = store.make(), *s = store.make();
             add_child(r, "S", s);
             add_child(s, "R", r);
             add_child(s, "X", store.make());
             add_child(args, "R", r);
         },
         {"R", "R[S]", "R[S[X]]"}},
        {"groups without a name or contents are skipped",
         [](GroupStore &store, debug_data_c_t *args) {
             // A null name or a null group drops that link; only E, with both a name and a group,
             // shows.
             add_child(args, nullptr, store.make());
             add_child(args, "N", nullptr);
             add_child(args, "E", store.make());
         },
         {"E"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case writes its own trace, so interned ids restart at 1 in every case.
        const std::string file = write_trace_in_child([&] {
            GroupStore store;
            debug_data_c_t *args = store.make();
            c.build(store, args);
            slice_data_t slice = named_slice(7, "K");
            add_slice_c(&slice, args);
        });
        EXPECT_EQ(rendered_annotations(file), c.annotations);
    }
}

// Container-based groups are ordered by the addresses of their names, and
// equal names at different addresses are different groups.
TEST(PerfettoNested, ContainerGroupsFollowNameAddresses)
{
    // B, A and A sit at offsets 0, 2 and 4. B sorts first, and the two A strings are equal in text
    // but distinct keys.
    static const char names[] = "B\0A\0A";
    const std::string file = write_trace_in_child([] {
        debug_data_t args;
        // The A at offset 4 is added first yet is expected last, after the A at offset 2.
        add_int(args.nested[names + 4], "x", 3);
        add_int(args.nested[names], "x", 1);
        add_int(args.nested[names + 2], "x", 2);
        // B's child is keyed by the A at offset 2, and its null string under iid 9 is expected as
        // uint 0.
        debug_data_t &child_of_b = args.nested[names].nested[names + 2];
        iid_value_t odd{9, {}};
        args_set_str(&odd.value, nullptr);
        child_of_b.iid_values.push_back(odd);
        slice_data_t slice = named_slice(7, "K");
        add_slice_api(slice, args);
    });
    const std::vector<std::string> expected = {"B[#1=int 1]", "B[A[#9=uint 0]]", "A[#1=int 2]", "A[#1=int 3]"};
    EXPECT_EQ(rendered_annotations(file), expected);
}
