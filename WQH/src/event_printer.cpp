#include "event_printer.h"

#include <charconv>
#include <cstring>

namespace {

const uint16_t kAnnotationProcess = 5;

// Bytes a string prints as themselves; the others end the text (NUL) or are
// escaped.
struct PlainBytes {
    bool of[256];
    constexpr PlainBytes() : of()
    {
        for (int c = ' '; c < 256; ++c)
            of[c] = c != '"' && c != '\\';
    }
};
constexpr PlainBytes kPlain;

// The most an escaped text takes: each byte may become \u00XX.
const std::size_t kEscapedByte = 6;
const std::size_t kLongestInteger = 20;

// Writers into room made beforehand: an event's members have bounded sizes,
// so the room is made once per event instead of once per piece.
template <std::size_t N>
char *copy_literal(char *at, const char (&text)[N])
{
    std::memcpy(at, text, N - 1);
    return at + N - 1;
}

// "00" to "99".
struct DigitPairs {
    char of[200];
    constexpr DigitPairs() : of()
    {
        for (int i = 0; i < 100; ++i) {
            of[2 * i] = static_cast<char>('0' + i / 10);
            of[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr DigitPairs kPairs;

// Eight digits, leading zeros included, of a number below 10^8.
char *copy_8_digits(char *at, uint32_t value)
{
    const uint32_t high = value / 10000;
    const uint32_t low = value % 10000;
    std::memcpy(at, &kPairs.of[2 * (high / 100)], 2);
    std::memcpy(at + 2, &kPairs.of[2 * (high % 100)], 2);
    std::memcpy(at + 4, &kPairs.of[2 * (low / 100)], 2);
    std::memcpy(at + 6, &kPairs.of[2 * (low % 100)], 2);
    return at + 8;
}

// Timestamps take 19 digits: they are cut into parts of eight, which
// 32-bit arithmetic prints.
char *copy_integer(char *at, long long value)
{
    const uint64_t kEight = 100000000;
    uint64_t magnitude = static_cast<uint64_t>(value);
    if (value < 0) {
        *at++ = '-';
        magnitude = 0 - magnitude;
    }
    if (magnitude < kEight)
        return std::to_chars(at, at + kLongestInteger, static_cast<uint32_t>(magnitude)).ptr;
    const uint32_t last = static_cast<uint32_t>(magnitude % kEight);
    magnitude /= kEight;
    if (magnitude < kEight) {
        at = std::to_chars(at, at + kLongestInteger, static_cast<uint32_t>(magnitude)).ptr;
    } else {
        at = std::to_chars(at, at + kLongestInteger, static_cast<uint32_t>(magnitude / kEight)).ptr;
        at = copy_8_digits(at, static_cast<uint32_t>(magnitude % kEight));
    }
    return copy_8_digits(at, last);
}

// The text quoted, escaped as the JSON printer escapes it: at most
// kEscapedByte * strlen(text) + 2 bytes.
char *copy_quoted(char *at, const char *text)
{
    static const char hex[] = "0123456789abcdef";
    *at++ = '"';
    for (;;) {
        const unsigned char byte = static_cast<unsigned char>(*text++);
        if (kPlain.of[byte]) {
            *at++ = static_cast<char>(byte);
            continue;
        }
        if (byte == '\0')
            break;
        *at++ = '\\';
        switch (byte) {
        case '"': *at++ = '"'; break;
        case '\\': *at++ = '\\'; break;
        case '\b': *at++ = 'b'; break;
        case '\f': *at++ = 'f'; break;
        case '\n': *at++ = 'n'; break;
        case '\r': *at++ = 'r'; break;
        case '\t': *at++ = 't'; break;
        default:
            at = copy_literal(at, "u00");
            *at++ = hex[byte >> 4];
            *at++ = hex[byte & 0xF];
        }
    }
    *at++ = '"';
    return at;
}

template <std::size_t N>
constexpr std::size_t quoted_size(const char (&)[N])
{
    return kEscapedByte * N + 2;
}

// An event's member names, separators and numbers: together well below this.
const std::size_t kEventMembers = 512;

}  // namespace

void EventText::put_integer(long long value)
{
    keep(copy_integer(room(kLongestInteger), value));
}

void EventText::put_quoted(const char *text)
{
    keep(copy_quoted(room(kEscapedByte * std::strlen(text) + 2), text));
}

void print_timed_event_tail(EventText &out, const SLICE_DATA &ev)
{
    char *at = out.room(quoted_size(ev.ph) + quoted_size(ev.name) + quoted_size(ev.cat) + kEventMembers);
    at = copy_literal(at, "\t\"ph\":\t");
    at = copy_quoted(at, ev.ph);
    at = copy_literal(at, ",\n\t\"ts\":\t");
    at = copy_integer(at, static_cast<long long>(ev.ts));
    at = copy_literal(at, ",\n\t\"dur\":\t");
    at = copy_integer(at, static_cast<long long>(ev.dur));
    at = copy_literal(at, ",\n\t\"name\":\t");
    at = copy_quoted(at, ev.name);
    at = copy_literal(at, ",\n\t\"pid\":\t");
    at = copy_integer(at, ev.pid);
    // Host threads and annotations have no category lane.
    if (ev.pid != 1 && ev.pid != kAnnotationProcess) {
        at = copy_literal(at, ",\n\t\"cat\":\t");
        at = copy_quoted(at, ev.cat);
    }
    at = copy_literal(at, ",\n\t\"tid\":\t");
    at = copy_integer(at, ev.tid);
    at = copy_literal(at, "\n}\n");
    out.keep(at);
}

void print_flow_event(EventText &out, const SLICE_DATA &fl)
{
    out.clear();
    char *at = out.room(quoted_size(fl.ph) + quoted_size(fl.name) + quoted_size(fl.bp) + quoted_size(fl.cat) +
                        kEventMembers);
    at = copy_literal(at, ",{\n\t\"ph\":\t");
    at = copy_quoted(at, fl.ph);
    at = copy_literal(at, ",\n\t\"id\":\t");
    at = copy_integer(at, fl.id);
    at = copy_literal(at, ",\n\t\"ts\":\t");
    at = copy_integer(at, static_cast<long long>(fl.ts));
    at = copy_literal(at, ",\n\t\"name\":\t");
    at = copy_quoted(at, fl.name);
    at = copy_literal(at, ",\n\t\"pid\":\t");
    at = copy_integer(at, fl.pid);
    if (std::strcmp(fl.ph, "f") == 0) {
        at = copy_literal(at, ",\n\t\"bp\":\t");
        at = copy_quoted(at, fl.bp);
    }
    at = copy_literal(at, ",\n\t\"cat\":\t");
    at = copy_quoted(at, fl.cat);
    at = copy_literal(at, ",\n\t\"tid\":\t");
    at = copy_integer(at, fl.tid);
    at = copy_literal(at, "\n}\n");
    out.keep(at);
}

void TreeView::print_number(EventText &out, Item item) const
{
    // The tree's own number text is at most 24 bytes.
    char text[64];
    if (cJSON_PrintPreallocated(const_cast<cJSON *>(item), text, sizeof text, 0))
        out.put(text, std::strlen(text));
}

void TreeView::print_text(EventText &out, Item item) const
{
    out.put_quoted(item->valuestring);
}

void TreeView::print_key(EventText &out, Item item) const
{
    out.put_quoted(item->string);
}

void write_event_text(TraceOut &f_w, const EventText &out)
{
    write_all(f_w, out.data(), out.size());
}
