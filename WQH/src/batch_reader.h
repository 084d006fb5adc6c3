// A reader of batch texts into a flat list of values: one pass, no tree,
// no allocation per value. It reads the shapes whose conversion the tree
// would not change: a top array of objects, arrays, strings without a
// backslash, plain integers (no leading zero, no "-0", inside 64 bits) and
// the three literals, nested at most 64 deep. Any other text (escapes the
// tree would decode and encode again, numbers it would read in another
// form, a byte order mark, a text that is no JSON or no array) is not read:
// the tree takes that batch whole.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "event_printer.h"
#include "record_view.h"

// One value of the batch. Texts point into the batch text itself, where each
// closing quote was replaced by a NUL.
struct Value {
    ValueKind kind;
    // The key or the string prints as its own bytes: none of them is below
    // ' ' (a quote or a backslash ends the text or leaves it to the tree).
    bool key_plain;
    bool text_plain;
    uint32_t key_size;
    const char *key;   // null for the elements of an array
    const char *text;  // a string's text; a number's digits, as in the batch
    long long number;
    uint32_t child;    // first member or element, 0 for none
    uint32_t next;     // next member or element, 0 for none
    uint32_t begin;    // the value's bytes in the batch text
    uint32_t end;
};

class BatchReader {
public:
    // Reads the batch where it lies, ending each string with a NUL in place
    // of its closing quote: the values' texts live as long as the batch. False
    // when the tree must take it; the batch is then as it was. The text after
    // the array is not read, as the tree parser does not read it either.
    bool read(std::string &batch);
    const std::vector<Value> &values() const { return values_; }

private:
    std::vector<Value> values_;
};

// The bytes of [begin, end) of a batch read in place, as they were before
// (the tree conversion parses a record from its own text).
std::string original_text(const std::string &batch, uint32_t begin, uint32_t end);

// The view of the values a BatchReader read: items are their indices, 0 for
// none (value 0 is the batch array, no member of anything).
struct FlatView {
    using Item = uint32_t;

    const Value *v;

    // The records of the batch.
    Item records() const { return v[0].child; }
    Item find(Item object, const char *name) const { return find(object, name, std::strlen(name)); }
    // `size` is strlen(name): keys equal but for case are as long as each other.
    Item find(Item object, const char *name, std::size_t size) const
    {
        for (Item i = v[object].child; i != 0; i = v[i].next)
            if (v[i].key_size == size && keys_match(name, v[i].key))
                return i;
        return 0;
    }
    ValueKind kind(Item item) const { return v[item].kind; }
    Item first(Item item) const { return v[item].child; }
    Item next(Item item) const { return v[item].next; }
    const char *key(Item item) const { return v[item].key; }
    const char *text(Item item) const { return v[item].kind == ValueKind::String ? v[item].text : nullptr; }
    // False for any member but a number: the tree reads those in ways of its
    // own, so such a record goes to the tree.
    bool number(Item item, long long &exact, int &clamped) const
    {
        if (v[item].kind != ValueKind::Number)
            return false;
        exact = v[item].number;
        clamped = clamp_to_int(exact);
        return true;
    }
    // The reader reads only the integers that print as they are written.
    void print_number(EventText &out, Item item) const { out.put(v[item].text, v[item].end - v[item].begin); }
    void print_text(EventText &out, Item item) const
    {
        const Value &value = v[item];
        if (value.text_plain)
            out.put_quoted(value.text, value.end - value.begin - 2);
        else
            out.put_quoted(value.text);
    }
    bool plain_member(Item item, PlainMember &member) const
    {
        const Value &value = v[item];
        if (!value.key_plain)
            return false;
        member.key = value.key;
        member.key_size = value.key_size;
        member.quoted = false;
        switch (value.kind) {
        case ValueKind::Number:
            member.value = value.text;
            member.value_size = value.end - value.begin;
            return true;
        case ValueKind::String:
            member.value = value.text;
            member.value_size = value.end - value.begin - 2;
            member.quoted = true;
            return value.text_plain;
        case ValueKind::True:
            member.value = "true";
            member.value_size = 4;
            return true;
        case ValueKind::False:
            member.value = "false";
            member.value_size = 5;
            return true;
        case ValueKind::Null:
            member.value = "null";
            member.value_size = 4;
            return true;
        default:
            return false;
        }
    }
    void print_key(EventText &out, Item item) const
    {
        const Value &value = v[item];
        if (value.key_plain)
            out.put_quoted(value.key, value.key_size);
        else
            out.put_quoted(value.key);
    }
};
