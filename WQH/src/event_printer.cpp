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

// A member's indentation, quoted key and separator: the event's keys are
// fixed, so their printed head is a literal.
template <std::size_t N>
void put_head(EventText &out, const char (&head)[N])
{
    out.put(head, N - 1);
}

template <std::size_t N>
void put_number_member(EventText &out, const char (&head)[N], long long value, bool last = false)
{
    put_head(out, head);
    out.put_integer(value);
    out.put(last ? "\n" : ",\n", last ? 1 : 2);
}

template <std::size_t N>
void put_text_member(EventText &out, const char (&head)[N], const char *text)
{
    put_head(out, head);
    out.put_quoted(text);
    out.put(",\n", 2);
}

}  // namespace

void EventText::put_integer(long long value)
{
    // Room for the longest number, given back but for its digits.
    const std::size_t kLongest = 20;
    char *at = room_for(kLongest);
    const std::to_chars_result written = std::to_chars(at, at + kLongest, value);
    used_ -= kLongest - static_cast<std::size_t>(written.ptr - at);
}

void EventText::put_quoted(const char *text)
{
    static const char hex[] = "0123456789abcdef";
    put_char('"');
    const char *run = text;
    for (const char *c = text;; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        if (kPlain.of[byte])
            continue;
        put(run, static_cast<std::size_t>(c - run));
        run = c + 1;
        if (byte == '\0')
            break;
        char escape[6] = {'\\', 0, '0', '0', 0, 0};
        std::size_t size = 2;
        switch (byte) {
        case '"': escape[1] = '"'; break;
        case '\\': escape[1] = '\\'; break;
        case '\b': escape[1] = 'b'; break;
        case '\f': escape[1] = 'f'; break;
        case '\n': escape[1] = 'n'; break;
        case '\r': escape[1] = 'r'; break;
        case '\t': escape[1] = 't'; break;
        default:
            escape[1] = 'u';
            escape[4] = hex[byte >> 4];
            escape[5] = hex[byte & 0xF];
            size = 6;
        }
        put(escape, size);
    }
    put_char('"');
}

void print_timed_event_tail(EventText &out, const SLICE_DATA &ev)
{
    put_text_member(out, "\t\"ph\":\t", ev.ph);
    put_number_member(out, "\t\"ts\":\t", static_cast<long long>(ev.ts));
    put_number_member(out, "\t\"dur\":\t", static_cast<long long>(ev.dur));
    put_text_member(out, "\t\"name\":\t", ev.name);
    put_number_member(out, "\t\"pid\":\t", ev.pid);
    // Host threads and annotations have no category lane.
    if (ev.pid != 1 && ev.pid != kAnnotationProcess)
        put_text_member(out, "\t\"cat\":\t", ev.cat);
    put_number_member(out, "\t\"tid\":\t", ev.tid, true);
    out.put("}\n", 2);
}

void print_flow_event(EventText &out, const SLICE_DATA &fl)
{
    out.clear();
    out.put(",{\n", 3);
    put_text_member(out, "\t\"ph\":\t", fl.ph);
    put_number_member(out, "\t\"id\":\t", fl.id);
    put_number_member(out, "\t\"ts\":\t", static_cast<long long>(fl.ts));
    put_text_member(out, "\t\"name\":\t", fl.name);
    put_number_member(out, "\t\"pid\":\t", fl.pid);
    if (std::strcmp(fl.ph, "f") == 0)
        put_text_member(out, "\t\"bp\":\t", fl.bp);
    put_text_member(out, "\t\"cat\":\t", fl.cat);
    put_number_member(out, "\t\"tid\":\t", fl.tid, true);
    out.put("}\n", 2);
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
