// The JSON trace's text: the formatted layout the trace file uses for its
// events ("," + the event + LF per event), printed into a reused growing
// buffer. Values come from a record view (record_view.h), so that the
// records read from a batch text and the trees print the same bytes.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "record_view.h"
#include "trace_event.h"
#include "trace_out.h"

// `size` bytes, from W to 2 * W of them, as two copies of W that overlap.
template <std::size_t W>
inline void copy_overlapping(char *to, const char *from, std::size_t size)
{
    char head[W];
    char tail[W];
    std::memcpy(head, from, W);
    std::memcpy(tail, from + size - W, W);
    std::memcpy(to, head, W);
    std::memcpy(to + size - W, tail, W);
}

// Copies of a few bytes, the size known only when running: most keys and
// values are short, and a call to memcpy would cost more than the copy.
inline char *copy_short(char *to, const char *from, std::size_t size)
{
    if (size >= 8 && size <= 16) {
        copy_overlapping<8>(to, from, size);
    } else if (size >= 4 && size < 8) {
        copy_overlapping<4>(to, from, size);
    } else if (size < 4) {
        for (std::size_t i = 0; i < size; ++i)
            to[i] = from[i];
    } else {
        std::memcpy(to, from, size);
    }
    return to + size;
}

// `count` tabs; the room must hold 16 more bytes than that.
inline char *copy_tabs(char *at, std::size_t count)
{
    // Arguments seldom nest deeper: a copy of fixed size is a few stores.
    static const char kTabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
    if (count < sizeof kTabs)
        std::memcpy(at, kTabs, sizeof kTabs);
    else
        std::memset(at, '\t', count);
    return at + count;
}
const std::size_t kTabsRoom = 16;

class EventText {
public:
    void clear() { used_ = 0; }
    const char *data() const { return bytes_.data(); }
    std::size_t size() const { return used_; }

    void put(const char *bytes, std::size_t size) { std::memcpy(room_for(size), bytes, size); }
    void put_char(char c) { *room_for(1) = c; }
    void put_tabs(int count)
    {
        const std::size_t size = static_cast<std::size_t>(count);
        keep(copy_tabs(room(size + kTabsRoom), size));
    }
    void put_integer(long long value);
    // Room for `size` more bytes, written from the pointer returned;
    // `keep(end)` makes the text end where the writing ended.
    char *room(std::size_t size)
    {
        if (__builtin_expect(used_ + size > bytes_.size(), 0))
            bytes_.resize(2 * (used_ + size));
        return bytes_.data() + used_;
    }
    void keep(const char *end) { used_ = static_cast<std::size_t>(end - bytes_.data()); }
    // The text quoted, escaped as the JSON printer escapes it.
    void put_quoted(const char *text);
    // Quoted bytes that need no escape.
    void put_quoted(const char *text, std::size_t size)
    {
        char *at = room(size + 2);
        *at++ = '"';
        at = copy_short(at, text, size);
        *at++ = '"';
        keep(at);
    }

private:
    char *room_for(std::size_t size)
    {
        char *at = room(size);
        used_ += size;
        return at;
    }

    std::vector<char> bytes_ = std::vector<char>(16384);
    std::size_t used_ = 0;
};

// A value as the JSON printer prints it: formatted (`depth` is the depth at
// which the value starts) or without whitespace.
enum class Layout { Formatted, Unformatted };

// A member that prints as its own bytes, in one piece.
template <Layout L>
void print_plain_member(EventText &out, const PlainMember &member, int depth)
{
    constexpr bool formatted = L == Layout::Formatted;
    const std::size_t tabs = formatted ? static_cast<std::size_t>(depth) : 0;
    char *at = out.room(kTabsRoom + tabs + member.key_size + member.value_size + 6);
    if (formatted)
        at = copy_tabs(at, tabs);
    *at++ = '"';
    at = copy_short(at, member.key, member.key_size);
    *at++ = '"';
    *at++ = ':';
    if (formatted)
        *at++ = '\t';
    if (member.quoted)
        *at++ = '"';
    at = copy_short(at, member.value, member.value_size);
    if (member.quoted)
        *at++ = '"';
    out.keep(at);
}

template <Layout L, class View>
void print_value(EventText &out, const View &view, typename View::Item item, int depth = 0)
{
    constexpr bool formatted = L == Layout::Formatted;
    switch (view.kind(item)) {
    case ValueKind::Null: out.put("null", 4); break;
    case ValueKind::False: out.put("false", 5); break;
    case ValueKind::True: out.put("true", 4); break;
    case ValueKind::Number: view.print_number(out, item); break;
    case ValueKind::String: view.print_text(out, item); break;
    case ValueKind::Array:
        out.put_char('[');
        for (auto i = view.first(item); i; i = view.next(i)) {
            print_value<L>(out, view, i, depth + 1);
            if (view.next(i))
                out.put(", ", formatted ? 2 : 1);
        }
        out.put_char(']');
        break;
    case ValueKind::Object:
        out.put("{\n", formatted ? 2 : 1);
        for (auto i = view.first(item); i; i = view.next(i)) {
            PlainMember plain;
            if (view.plain_member(i, plain)) {
                print_plain_member<L>(out, plain, depth + 1);
            } else {
                if (formatted)
                    out.put_tabs(depth + 1);
                view.print_key(out, i);
                out.put(":\t", formatted ? 2 : 1);
                print_value<L>(out, view, i, depth + 1);
            }
            if (view.next(i))
                out.put(",\n", formatted ? 2 : 1);
            else if (formatted)
                out.put_char('\n');
        }
        if (formatted)
            out.put_tabs(depth);
        out.put_char('}');
        break;
    }
}

// The members of a timed event after "args", and the event's end.
void print_timed_event_tail(EventText &out, const SLICE_DATA &ev);

// "," + a timed event + LF: `print_args` prints the arguments' value at
// depth 1 and returns false when they cannot be printed (nothing is then
// written).
template <class PrintArgs>
bool print_timed_event(EventText &out, const SLICE_DATA &ev, PrintArgs print_args)
{
    out.clear();
    out.put(",{\n\t\"args\":\t", 12);
    if (!print_args(out))
        return false;
    out.put(",\n", 2);
    print_timed_event_tail(out, ev);
    return true;
}
// "," + a flow event + LF.
void print_flow_event(EventText &out, const SLICE_DATA &fl);
// Writes the printed event with one write(2): each event is in the file as
// soon as it is built.
void write_event_text(TraceOut &f_w, const EventText &out);
