// The hand encoder of the slice packets (slice_packet.h over wire_writer.h)
// against the generated message classes: seeded sequences of slices with
// plain and container arguments are encoded by both, through the same
// encoding steps, and the bytes must be the same. The generated side builds
// the messages by field number through reflection, so a wrong field number,
// wire type, field order or length shows as a difference.
#include <climits>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slice_packet.h"
#include "trace_file.h"
#include "wire_writer.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using qv_slice_packet::odd_value_rule;
using qv_slice_packet::slice_ids;

// wire_writer's calls, made on generated messages found by field number.
class message_encoder {
public:
    void uint_field(uint32_t field, uint64_t value) { set_number(field, value); }
    void int_field(uint32_t field, int64_t value) { set_number(field, static_cast<uint64_t>(value)); }
    void fixed64_field(uint32_t field, uint64_t value) { set_number(field, value); }
    void string_field(uint32_t field, const char *text)
    {
        Message &m = *open_.back();
        const FieldDescriptor *fd = find(m, field);
        if (fd->is_repeated())
            m.GetReflection()->AddString(&m, fd, text);
        else
            m.GetReflection()->SetString(&m, fd, text);
    }
    size_t open(uint32_t field)
    {
        Message &m = *open_.back();
        const FieldDescriptor *fd = find(m, field);
        const Reflection *r = m.GetReflection();
        open_.push_back(fd->is_repeated() ? r->AddMessage(&m, fd) : r->MutableMessage(&m, fd));
        return open_.size();
    }
    void close(size_t) { open_.pop_back(); }
    std::string bytes() const { return trace_.SerializeAsString(); }

private:
    static const FieldDescriptor *find(const Message &m, uint32_t field)
    {
        const FieldDescriptor *fd = m.GetDescriptor()->FindFieldByNumber(static_cast<int>(field));
        if (fd == nullptr)
            throw std::runtime_error(m.GetDescriptor()->name() + " has no field " + std::to_string(field));
        return fd;
    }
    // The value as the hand encoder hands it over, converted to the field's type.
    void set_number(uint32_t field, uint64_t value)
    {
        Message &m = *open_.back();
        const FieldDescriptor *fd = find(m, field);
        const Reflection *r = m.GetReflection();
        const bool many = fd->is_repeated();
        switch (fd->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            many ? r->AddInt32(&m, fd, static_cast<int32_t>(value)) : r->SetInt32(&m, fd, static_cast<int32_t>(value));
            break;
        case FieldDescriptor::CPPTYPE_INT64:
            many ? r->AddInt64(&m, fd, static_cast<int64_t>(value)) : r->SetInt64(&m, fd, static_cast<int64_t>(value));
            break;
        case FieldDescriptor::CPPTYPE_UINT32:
            many ? r->AddUInt32(&m, fd, static_cast<uint32_t>(value)) : r->SetUInt32(&m, fd, static_cast<uint32_t>(value));
            break;
        case FieldDescriptor::CPPTYPE_UINT64:
            many ? r->AddUInt64(&m, fd, value) : r->SetUInt64(&m, fd, value);
            break;
        default:
            throw std::runtime_error("field " + std::string(fd->full_name()) + " is no number");
        }
    }

    pb::Trace trace_;
    std::vector<Message *> open_{&trace_};
};

struct Profile {
    const char *what;
    uint64_t first_seed;
    int seeds;
    int calls;
    uint32_t threads;      // distinct tids, which are also the sequence ids here
    uint32_t first_iid;    // caller-given and interned iids start here (UINT32_MAX - n: the last iids)
    size_t long_text;      // length of the longest texts
};

// Argument names as a track's table interns them: the same name keeps its
// iid, a new one takes the next; once the largest iid is handed out, names
// are written as text.
class fake_names {
public:
    explicit fake_names(uint32_t first_iid) : next_(first_iid) {}
    std::optional<uint32_t> arg_name_iid(const char *name)
    {
        auto found = iids_.find(name);
        if (found != iids_.end())
            return found->second;
        if (next_ == 0)
            return std::nullopt;
        const uint32_t iid = next_++;  // wraps to 0 after UINT32_MAX
        iids_.emplace(name, iid);
        return iid;
    }
    void note_once(bool &said, const char *) { said = true; }

private:
    std::map<std::string, uint32_t> iids_;
    uint32_t next_;
};

// Draws one sequence of slices from a seed and encodes each slice with both
// encoders. Every text and group lives as long as the generator.
class Generator {
public:
    Generator(const Profile &profile, uint64_t seed) : p_(profile), rng_(seed) {}

    // The first slice whose bytes differ, "" when none.
    std::string run()
    {
        fake_names hand_names(p_.first_iid);
        fake_names message_names(p_.first_iid);
        for (int i = 0; i < p_.calls; ++i) {
            const bool plain = pick(100) < 85;
            const slice_data_t &s = *slice();
            const slice_ids ids{static_cast<uint32_t>(s.tid % p_.threads) + 1, iid_or_zero(s.name_id),
                                iid_or_zero(s.cat_id)};
            const debug_data_c_t *group_args = plain && pick(8) != 0 ? group(0) : nullptr;
            const debug_data_t *container_args = plain ? nullptr : &containers(0);
            wire_writer hand;
            message_encoder messages;
            if (plain) {
                put(hand, s, ids, group_args, qv_slice_packet::ODD_VALUE_OMITTED, hand_names);
                put(messages, s, ids, group_args, qv_slice_packet::ODD_VALUE_OMITTED, message_names);
            } else {
                put(hand, s, ids, container_args, qv_slice_packet::ODD_VALUE_AS_UINT, hand_names);
                put(messages, s, ids, container_args, qv_slice_packet::ODD_VALUE_AS_UINT, message_names);
            }
            const std::string by_hand(hand.data(), hand.size());
            const std::string by_messages = messages.bytes();
            if (by_hand != by_messages)
                return "call " + std::to_string(i) + ": " + first_difference(by_hand, by_messages);
        }
        return "";
    }

private:
    template <typename Out, typename Contents>
    static void put(Out &out, const slice_data_t &s, const slice_ids &ids, const Contents *args,
                    odd_value_rule rule, fake_names &names)
    {
        qv_slice_packet::put_slice_packet(out, s, ids, args, rule, names);
    }

    static std::string first_difference(const std::string &a, const std::string &b)
    {
        size_t at = 0;
        while (at < a.size() && at < b.size() && a[at] == b[at])
            ++at;
        const size_t from = at < 16 ? 0 : at - 16;
        return "sizes " + std::to_string(a.size()) + " / " + std::to_string(b.size()) +
               ", first difference at byte " + std::to_string(at) + ":\n  by hand     " +
               hex(a.substr(from, 48)) + "\n  by messages " + hex(b.substr(from, 48));
    }

    // The iid the writer would have found for a text: a caller-given one, or
    // now and then none.
    uint32_t iid_or_zero(uint32_t given) { return given != 0 ? given : (pick(10) == 0 ? 0 : iid()); }

    uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
    uint64_t any() { return rng_(); }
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
        return pick(12) == 0 ? nullptr : text(prefix, repeating);
    }
    uint32_t pid() { return static_cast<uint32_t>(one_of({1, 2, 3, 100, 65535, UINT32_MAX})); }
    uint32_t tid() { return static_cast<uint32_t>(pick(12) == 0 ? any() : pick(p_.threads) + 1); }
    // Mostly a few iids above the profile's first; now and then any.
    uint32_t iid()
    {
        return static_cast<uint32_t>(pick(8) == 0 ? any() % UINT32_MAX + 1 : p_.first_iid + pick(40));
    }

    slice_data_t *slice()
    {
        slices_.emplace_back();
        slice_data_t &s = slices_.back();
        s.pid = pid();
        s.tid = tid();
        s.ts = one_of({0, 1, 1000, 1733990000000001000ULL, UINT64_MAX, any(), pick(1u << 20)});
        s.dur = one_of({0, 1, 999, 1000, 1001, 5100, 123456789, UINT64_MAX, any(), pick(5000)});
        s.ph = static_cast<char>(one_of({'X', 'X', 'A', 'i', 'B', 0}));
        s.event_name = maybe_text("name", 10);
        s.name_id = pick(6) == 0 ? iid() : 0;
        s.event_cat = maybe_text("cat", 4);
        s.cat_id = pick(6) == 0 ? iid() : 0;
        s.depth = static_cast<uint32_t>(one_of({0, 0, 0, 1, 2, 3, 0x80000000u, 0x80000001u, UINT32_MAX, any()}));
        s.flow_id = static_cast<int64_t>(one_of({0, 0, 1, static_cast<uint64_t>(-1), 16777217,
                                                 static_cast<uint64_t>(INT64_MIN),
                                                 static_cast<uint64_t>(INT64_MAX), any()}));
        return &s;
    }

    args_value_t value()
    {
        args_value_t v{};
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
        g->iid_size = count(3);
        for (iid_value_t &entry : g->iid_values)
            entry = {static_cast<uint32_t>(pick(4) == 0 ? any() : pick(40)), value()};
        g->name_size = count(8);
        for (name_value_t &entry : g->name_values)
            entry = {maybe_text("arg", 25), value()};
        g->nested_size = depth < 4 && pick(3) == 0 ? count(3) : 0;
        for (uint32_t i = 0; i < std::min<uint32_t>(g->nested_size, DEBUG_DATA_CAPACITY); ++i) {
            debug_data_c_t *child = nullptr; // no contents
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

    debug_data_t &containers(int depth)
    {
        containers_.emplace_back();
        debug_data_t &g = containers_.back();
        for (uint64_t i = pick(4); i > 0; --i)
            g.iid_values.push_back({static_cast<uint32_t>(pick(40)), value()});
        for (uint64_t i = pick(8); i > 0; --i)
            g.name_values.push_back({maybe_text("arg", 25), value()});
        for (uint64_t i = depth < 3 && pick(3) == 0 ? pick(4) : 0; i > 0; --i)
            g.nested[group_key()] = containers(depth + 1);
        return g;
    }

    const Profile &p_;
    std::mt19937_64 rng_;
    uint64_t fresh_ = 0;
    std::deque<std::string> texts_;
    std::deque<slice_data_t> slices_;
    std::deque<debug_data_c_t> groups_;
    std::vector<debug_data_c_t *> path_;
    std::deque<debug_data_t> containers_;
};

void expect_same_bytes(const Profile &profile)
{
    // Some texts are no UTF-8 on purpose: both encoders must pass their bytes
    // through as they are, and the generated classes complain of each one.
    QuietInvalidUtf8 quiet;
    for (uint64_t seed = profile.first_seed; seed < profile.first_seed + profile.seeds; ++seed) {
        Generator generator(profile, seed);
        EXPECT_EQ(generator.run(), "") << profile.what << ", seed " << seed;
    }
}

// what, first seed, seeds, calls, threads, first iid, longest text
TEST(SliceConformance, MixedSequences) { expect_same_bytes({"mixed", 1, 40, 400, 6, 1, 300}); }
TEST(SliceConformance, LongTexts) { expect_same_bytes({"long texts", 1000, 6, 60, 3, 1, 70000}); }
TEST(SliceConformance, LastIidsOfATable) { expect_same_bytes({"last iids", 2000, 20, 300, 3, UINT32_MAX - 40, 40}); }
TEST(SliceConformance, ManyThreads) { expect_same_bytes({"many threads", 3000, 2, 12000, 5000, 1, 20}); }

} // namespace
