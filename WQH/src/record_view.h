// A read-only view of the records of a batch, as the conversion reads them:
// a member's kind, a key found as the JSON tree finds it, the members in
// order, a number's exact and clamped value, a text. Two inputs give one:
// the JSON tree (TreeView, here) and the flat value list of the batch reader
// (FlatView, batch_reader.h). The conversion is written once against it.
//
// The rules the flat reader takes over from the tree are these two, kept
// here where both sides see them:
// - a key is found as cJSON_GetObjectItem finds it: the first member whose
//   key is equal but for case (keys_match);
// - a number's int is the tree's valueint: its value as a double, clamped to
//   the int range (clamp_to_int).
#pragma once

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "cJSON.h"

class EventText;

// An object member whose key and value print as their own bytes: the
// printer writes it in one piece.
struct PlainMember {
    const char *key;
    std::size_t key_size;
    const char *value;
    std::size_t value_size;
    bool quoted;  // a string's text
};

enum class ValueKind : uint8_t { Null, False, True, Number, String, Array, Object };

// cJSON_GetObjectItem's key rule; a member without a key (an element of an
// array) matches nothing.
inline bool keys_match(const char *name, const char *key)
{
    if (key == nullptr)
        return false;
    const unsigned char *a = reinterpret_cast<const unsigned char *>(name);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(key);
    // Bytes equal but for case differ in their 0x20 bit alone: only those
    // need tolower.
    while (*a != '\0' && (*a == *b || ((*a ^ *b) == 0x20 && std::tolower(*a) == std::tolower(*b)))) {
        ++a;
        ++b;
    }
    return *a == '\0' && *b == '\0';
}

// strstr for the short keys and names of a record, false for no text: a
// plain loop costs a fraction of the library's set-up for texts this short.
inline bool text_contains(const char *text, const char *part)
{
    if (text == nullptr)
        return false;
    if (part[0] == '\0')
        return true;
    for (; *text != '\0'; ++text) {
        if (*text != part[0])
            continue;
        std::size_t i = 1;
        while (part[i] != '\0' && text[i] == part[i])
            ++i;
        if (part[i] == '\0')
            return true;
    }
    return false;
}

// The tree's valueint of a number.
inline int clamp_to_int(long long value)
{
    const double d = static_cast<double>(value);
    if (d >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (d <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(d);
}

// The view of a parsed tree: every record a batch reader leaves to the tree.
struct TreeView {
    using Item = const cJSON *;

    Item find(Item object, const char *key) const { return cJSON_GetObjectItem(object, key); }
    Item find(Item object, const char *key, std::size_t) const { return find(object, key); }
    ValueKind kind(Item item) const
    {
        if (cJSON_IsNumber(item))
            return ValueKind::Number;
        if (cJSON_IsString(item))
            return ValueKind::String;
        if (cJSON_IsObject(item))
            return ValueKind::Object;
        if (cJSON_IsArray(item))
            return ValueKind::Array;
        if (cJSON_IsTrue(item))
            return ValueKind::True;
        if (cJSON_IsFalse(item))
            return ValueKind::False;
        return ValueKind::Null;
    }
    Item first(Item item) const { return item->child; }
    Item next(Item item) const { return item->next; }
    const char *key(Item item) const { return item->string; }
    // Null for any member but a string.
    const char *text(Item item) const { return cJSON_IsString(item) ? item->valuestring : nullptr; }
    // The tree reads the numbers of members of any kind (0 for most, 1 for
    // true): always true here.
    bool number(Item item, long long &exact, int &clamped) const
    {
        exact = item->valuelonglong;
        clamped = item->valueint;
        return true;
    }
    // The tree's own number text (integers exactly, other numbers in its form).
    void print_number(EventText &out, Item item) const;
    void print_text(EventText &out, Item item) const;
    void print_key(EventText &out, Item item) const;
    // The tree's texts may need escapes: its members are printed piece by piece.
    bool plain_member(Item, PlainMember &) const { return false; }
};
