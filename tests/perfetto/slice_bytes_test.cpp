// The writer's slice packets against the reference writer's, byte for byte:
// seeded sequences of slices (with tracks, names, counters and caller-given
// iids in between) run through each writer in a child process of its own.
#include <climits>
#include <deque>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "proto_api.h"
#include "proto_api_reference.h"
#include "trace_file.h"

namespace {

// One writer's entry points.
struct Writer {
    // Init and shut-down calls handed to write_trace_in_child, so each writer sets up and closes
    // its own output.
    WriterStream stream;
    void (*set_data_type)(uint32_t);
    void (*set_track_name)(track_name_t *);
    void (*add_slice_plain)(slice_data_t *, debug_data_c_t *);
    void (*add_counter)(counter_data_t *);
    void (*init_track)(track_data_t &);
    void (*add_slice_containers)(slice_data_t &, debug_data_t &);
};

// The writer under test, from proto_api.h.
const Writer kPresent{{init_output_c, shut_down_proto_before_close},
                      set_data_type_api,
                      set_track_name_api,
                      add_slice_c,
                      add_counter_api,
                      init_track_api,
                      add_slice_api};
// The same entry points from the reference writer, with the ref_ prefix.
const Writer kReference{{ref_init_output_c, ref_shut_down_proto_before_close},
                        ref_set_data_type_api,
                        ref_set_track_name_api,
                        ref_add_slice_c,
                        ref_add_counter_api,
                        ref_init_track_api,
                        ref_add_slice_api};

// Sizes one test: the seeds run from first_seed to first_seed + seeds - 1, and each seed drives
// that many calls.
struct Profile {
    const char *what;
    uint64_t first_seed;
    int seeds;
    int calls;
    uint32_t threads;      // distinct tids per process
    uint32_t first_iid;    // caller-given iids start here (UINT32_MAX - n: the last iids)
    size_t long_text;      // length of the longest texts
};

// Draws one call sequence from a seed; the same seed gives the same calls in
// both children. Every text and group lives as long as the generator.
class Generator {
public:
    // Only the seed drives rng_, so two generators built from one profile and seed make the same
    // calls.
    Generator(const Profile &profile, uint64_t seed) : p_(profile), rng_(seed) {}

    void run(const Writer &w)
    {
        // Three times in four, a type from 0 to 3 is set first; otherwise none is set.
        if (pick(4) != 0)
            w.set_data_type(static_cast<uint32_t>(pick(4)));
        for (int i = 0; i < p_.calls; ++i) {
            // Weights out of 100: 70 plain slices, 12 container slices, 6 tracks, 6 track names
            // and 6 counters.
            const uint64_t kind = pick(100);
            // A plain slice is null one time in 50, and its args are null one time in 8.
            if (kind < 70)
                w.add_slice_plain(pick(50) == 0 ? nullptr : slice(), pick(8) == 0 ? nullptr : group(0));
            else if (kind < 82)
                w.add_slice_containers(*slice(), containers(0));
            else if (kind < 88)
                w.init_track(track());
            else if (kind < 94)
                w.set_track_name(track_name());
            else
                w.add_counter(counter());
        }
    }

private:
    // Uniform in 0 to n - 1. n must be at least 1, since n = 0 makes the bound wrap to UINT64_MAX.
    uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
    uint64_t any() { return rng_(); }
    // The deque keeps each stored string in place, so the returned pointer stays valid for the
    // generator's life.
    const char *keep(std::string text)
    {
        texts_.push_back(std::move(text));
        return texts_.back().c_str();
    }
    template <size_t N>
    uint64_t one_of(const uint64_t (&values)[N])
    {
        return values[pick(N)];
    }

    // Short texts repeat (interned once), a few are new, some long.
    const char *text(const char *prefix, uint64_t repeating)
    {
        // Out of 20: one long run of 1 to long_text 'x's before the prefix, one never-repeated
        // name from fresh_, one with a fixed byte suffix, one empty literal, and 16 of the prefix
        // plus a number below repeating, e.g. name0 to name9 for repeating 10.
        switch (pick(20)) {
        case 0:
            return keep(std::string(static_cast<size_t>(pick(p_.long_text) + 1), 'x') + prefix);
        case 1:
            return keep(std::string(prefix) + "_new" + std::to_string(fresh_++));
        case 2:
            return keep(std::string(prefix) + "\xC3\xA9\xFF\x01");
        case 3:
            return "";
        default:
            return keep(std::string(prefix) + std::to_string(pick(repeating)));
        }
    }
    const char *maybe_text(const char *prefix, uint64_t repeating)
    {
        // One time in 12, no text at all.
        return pick(12) == 0 ? nullptr : text(prefix, repeating);
    }
    // Fixed values, with 65535 and UINT32_MAX as edges.
    uint32_t pid() { return static_cast<uint32_t>(one_of({1, 2, 3, 100, 65535, UINT32_MAX})); }
    // One time in 12, a full 64-bit draw cut to 32 bits; otherwise 1 to threads.
    uint32_t tid() { return static_cast<uint32_t>(pick(12) == 0 ? any() : pick(p_.threads) + 1); }
    // Mostly a few iids above the profile's first; now and then any.
    uint32_t iid()
    {
        // any() % UINT32_MAX + 1 lies in 1 to UINT32_MAX and is never 0. The usual branch spans 40
        // values, e.g. UINT32_MAX - 40 to UINT32_MAX - 1 for the last-iids profile.
        return static_cast<uint32_t>(pick(8) == 0 ? any() % UINT32_MAX + 1 : p_.first_iid + pick(40));
    }

    // Every field mixes boundary values with random draws. name_id and cat_id are 0 five times in
    // six and an iid otherwise.
    slice_data_t *slice()
    {
        slices_.emplace_back();
        slice_data_t &s = slices_.back();
        s.pid = pid();
        s.tid = tid();
        s.ts = one_of({0, 1, 1000, 1733990000000001000ULL, UINT64_MAX, any(), pick(1u << 20)});
        s.dur = one_of({0, 1, 999, 1000, 1001, 5100, 123456789, UINT64_MAX, any(), pick(5000)});
        // X is listed twice, so it is drawn two times in six; a zero char is also drawn.
        s.ph = static_cast<char>(one_of({'X', 'X', 'A', 'i', 'B', 0}));
        s.event_name = maybe_text("name", 10);
        s.name_id = pick(6) == 0 ? iid() : 0;
        s.event_cat = maybe_text("cat", 4);
        s.cat_id = pick(6) == 0 ? iid() : 0;
        // Depth and flow id include values with the top bit set, -1, INT64_MIN and INT64_MAX.
        s.depth = static_cast<uint32_t>(one_of({0, 0, 0, 1, 2, 3, 0x80000000u, 0x80000001u, UINT32_MAX, any()}));
        s.flow_id = static_cast<int64_t>(one_of({0, 0, 1, static_cast<uint64_t>(-1), 16777217,
                                                 static_cast<uint64_t>(INT64_MIN),
                                                 static_cast<uint64_t>(INT64_MAX), any()}));
        return &s;
    }

    args_value_t value()
    {
        args_value_t v{};
        // Out of 9: two ints, two uints, three strings (null one time in 12) and two of another
        // type with a random cell.
        switch (pick(9)) {
        case 0:
        case 1:
            args_set_int(&v, static_cast<int64_t>(one_of({0, 1, static_cast<uint64_t>(-1), 127, 128,
                                                          static_cast<uint64_t>(INT64_MIN), any()})));
            break;
        case 2:
        case 3:
            args_set_uint(&v, one_of({0, 1, 127, 128, UINT64_MAX, any()}));
            break;
        case 4:
        case 5:
        case 6:
            args_set_str(&v, maybe_text("value", 30));
            break;
        default: // neither int, uint nor string: the cell is whatever was stored
            v.type = static_cast<int32_t>(one_of({3, 99, static_cast<uint64_t>(-1)}));
            v.uint_value = any();
            break;
        }
        return v;
    }
    uint32_t count(uint64_t usual)
    {
        // Counts past the capacity are read as the capacity.
        return static_cast<uint32_t>(pick(30) == 0 ? one_of({DEBUG_DATA_CAPACITY, DEBUG_DATA_CAPACITY + 1, UINT32_MAX})
                                                   : pick(usual + 1));
    }

    debug_data_c_t *group(int depth)
    {
        groups_.emplace_back();
        debug_data_c_t *g = &groups_.back();
        // Every slot of iid_values and name_values is filled, not just the first size ones, so the
        // slots past each count hold values too.
        g->iid_size = count(3);
        for (iid_value_t &entry : g->iid_values)
            entry = {static_cast<uint32_t>(pick(4) == 0 ? any() : pick(40)), value()};
        g->name_size = count(8);
        for (name_value_t &entry : g->name_values)
            entry = {maybe_text("arg", 25), value()};
        // Children come only below depth 4 and one time in three, so a tree is at most five levels
        // deep, apart from links back up.
        g->nested_size = depth < 4 && pick(3) == 0 ? count(3) : 0;
        // The bound is capped at the capacity, since nested_size may exceed it.
        for (uint32_t i = 0; i < std::min<uint32_t>(g->nested_size, DEBUG_DATA_CAPACITY); ++i) {
            debug_data_c_t *child = nullptr; // no contents
            // Out of 10: no group, the group itself, an ancestor (the group itself at the root,
            // where path_ is empty), or seven times a new subgroup.
            switch (pick(10)) {
            case 0:
                break;
            case 1: // contains itself
                child = g;
                break;
            case 2: // contains an ancestor
                child = path_.empty() ? g : path_[pick(path_.size())];
                break;
            default:
                // path_ holds the ancestors of the group being built, pushed before and popped
                // after the recursion.
                path_.push_back(g);
                child = group(depth + 1);
                path_.pop_back();
                break;
            }
            g->nested[i] = {maybe_text("group", 6), child};
        }
        return g;
    }

    // Groups of the containers are ordered by the address of their name, so
    // the names are texts of the program, at the same address in both children.
    const char *group_key()
    {
        static const char *const kKeys[] = {nullptr, "group0", "group1", "group2", "group3", "group4"};
        return kKeys[pick(sizeof kKeys / sizeof kKeys[0])];
    }

    // Container trees stop above depth 3. Keys come from group_key, so a null key or one drawn
    // twice is possible.
    debug_data_t &containers(int depth)
    {
        containers_.emplace_back();
        debug_data_t &g = containers_.back();
        for (uint64_t i = pick(4); i > 0; --i)
            g.iid_values.push_back({static_cast<uint32_t>(pick(40)), value()});
        for (uint64_t i = pick(8); i > 0; --i)
            g.name_values.push_back({maybe_text("arg", 25), value()});
        // Assigning under a key drawn twice leaves only the later group there.
        for (uint64_t i = depth < 3 && pick(3) == 0 ? pick(4) : 0; i > 0; --i)
            g.nested[group_key()] = containers(depth + 1);
        return g;
    }

    track_data_t &track()
    {
        tracks_.emplace_back();
        track_data_t &t = tracks_.back();
        t.pid = pid();
        t.tid = tid();
        // Each of the three tables gets 0 to 3 entries; args_names uses the arg prefix, so its
        // texts can match argument names drawn for groups.
        for (auto *table : {&t.event_names, &t.event_cats, &t.args_names})
            for (uint64_t i = pick(4); i > 0; --i)
                table->emplace(text(table == &t.args_names ? "arg" : "name", 25), iid());
        return t;
    }

    track_name_t *track_name()
    {
        names_.push_back({pid(), tid(), maybe_text("process", 3), maybe_text("thread", 3)});
        return &names_.back();
    }

    counter_data_t *counter()
    {
        counters_.emplace_back();
        counter_data_t &c = counters_.back();
        // pid and tid include -1, and tid is -1 one time in three.
        c.pid = static_cast<int64_t>(one_of({static_cast<uint64_t>(-1), 1, 2, 100}));
        c.tid = static_cast<int64_t>(pick(3) == 0 ? static_cast<uint64_t>(-1) : tid());
        c.ts = any();
        c.counter_size = static_cast<uint32_t>(pick(4));
        // All counter slots get a name and value, past counter_size too.
        for (counter_value_t &entry : c.counters)
            entry = {maybe_text("counter", 5), static_cast<int64_t>(any())};
        return &c;
    }

    // Each deque keeps its elements in place, so every pointer and reference handed to a writer
    // stays valid until the generator is destroyed.
    const Profile &p_;
    std::mt19937_64 rng_;
    uint64_t fresh_ = 0;
    std::deque<std::string> texts_;
    std::deque<slice_data_t> slices_;
    std::deque<debug_data_c_t> groups_;
    std::vector<debug_data_c_t *> path_;
    std::deque<debug_data_t> containers_;
    std::deque<track_data_t> tracks_;
    std::deque<track_name_t> names_;
    std::deque<counter_data_t> counters_;
};

// The generator is built inside the lambda, so its texts and groups live through the whole run.
std::string trace_of(const Writer &w, const Profile &profile, uint64_t seed)
{
    return write_trace_in_child(
        [&] {
            Generator generator(profile, seed);
            generator.run(w);
        },
        w.stream);
}

// Where two files first differ, for a readable failure.
std::string first_difference(const std::string &a, const std::string &b)
{
    // at ends at the first unequal byte or at the shorter size. The window starts 16 bytes before
    // it, e.g. a difference at byte 100 shows bytes 84 to 131 of each file.
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at])
        ++at;
    const size_t from = at < 16 ? 0 : at - 16;
    return "sizes " + std::to_string(a.size()) + " / " + std::to_string(b.size()) +
           ", first difference at byte " + std::to_string(at) + ":\n  present   " +
           hex(a.substr(from, 48)) + "\n  reference " + hex(b.substr(from, 48));
}

void expect_same_bytes(const Profile &profile)
{
    // The first failing seed stops the test.
    for (uint64_t seed = profile.first_seed; seed < profile.first_seed + profile.seeds; ++seed) {
        const std::string present = trace_of(kPresent, profile, seed);
        const std::string reference = trace_of(kReference, profile, seed);
        // A non-empty reference rules out two empty traces passing as equal.
        ASSERT_FALSE(reference.empty()) << profile.what << ", seed " << seed;
        // The message gives both sizes and a 48-byte window where the files part.
        ASSERT_TRUE(present == reference) << profile.what << ", seed " << seed << ": "
                                          << first_difference(present, reference);
    }
}

// what, first seed, seeds, calls, threads, first caller iid, longest text
TEST(SliceBytes, MixedSequences) { expect_same_bytes({"mixed", 1, 40, 400, 6, 1, 300}); }
// Few calls, but texts of up to 70000 'x's plus a prefix.
TEST(SliceBytes, LongTexts) { expect_same_bytes({"long texts", 1000, 6, 60, 3, 1, 70000}); }
// Caller-given iids run from UINT32_MAX - 40 up to UINT32_MAX - 1.
TEST(SliceBytes, LastIidsOfATable) { expect_same_bytes({"last iids", 2000, 20, 300, 3, UINT32_MAX - 40, 40}); }
// 5000 tids per process and 12000 calls, on two seeds.
TEST(SliceBytes, PastTheThreadTrackLimit) { expect_same_bytes({"many threads", 3000, 2, 12000, 5000, 1, 20}); }

} // namespace
