// JSON document tree: nodes, parser, printer, editing, copying, comparison.
// Integers keep their exact signed 64-bit value (numbertype 2) from parse to
// print, because trace time stamps do not fit a double.
#include "cJSON.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct internal_hooks {
    void* (*allocate)(size_t size);
    void (*deallocate)(void* pointer);
    void* (*reallocate)(void* pointer, size_t size);
};

// Process-wide and read by every node, parse and print call; cJSON_InitHooks replaces it. A parse
// or print copies it when it starts, but cJSON_Delete and cJSON_free always release through the
// current value, so nodes outlive a change of hooks only if the new deallocator can free them.
internal_hooks global_hooks = {malloc, free, realloc};

// Where the most recent failed parse stopped: the start of its input and a byte offset into it.
struct error {
    const unsigned char* json;
    size_t position;
};

// Shared by all threads and reset by every parse, so cJSON_GetErrorPtr only ever describes the
// latest parse on any thread.
error global_error = {nullptr, 0};
// Length in bytes, without the NUL, of the text produced by the last successful cJSON_Print or
// cJSON_PrintUnformatted; the buffered and preallocated prints leave it unchanged.
size_t print_len = 0;
// Backing store for the text cJSON_Version builds; every call rewrites it and returns the same
// pointer.
char version[15];

// Deepest nesting of arrays and objects the parser enters; one level more makes the parse fail
// instead of recursing further.
constexpr size_t kNestingLimit = 1000;
// At most this many number characters are collected for one number; the digit buffer has one byte
// more for the NUL.
constexpr size_t kNumberChars = 63;
// Largest single request and largest buffer the printer allows, the largest int value.
constexpr size_t kMaxPiece = 2147483647;
// Half of kMaxPiece rounded down: a need up to this doubles, a larger one goes straight to
// kMaxPiece, so the doubled size never passes the cap.
constexpr size_t kDoublingLimit = 1073741823;
// Starting size of the buffer print() grows, enough for small documents without any reallocation.
constexpr size_t kDefaultBufferSize = 256;
// Longest number text print_number accepts; a longer one fails the whole print.
constexpr size_t kMaxNumberText = 25;
// Most fraction digits format_fraction writes before it stops.
constexpr int kMaxFractionDigits = 14;
// Added to the fraction of a negative double before its digits are taken in format_double.
constexpr double kNegativeNudge = 1e-14;
// 2^63: doubles at or beyond it have no signed 64-bit integer part.
constexpr double kTwoPow63 = 9223372036854775808.0;

}  // namespace

/* ---------------------------------------------------------------- nodes */

static cJSON* cJSON_New_Item(const internal_hooks* hooks) {
    cJSON* node = static_cast<cJSON*>(hooks->allocate(sizeof(cJSON)));
    // Zeroing leaves every pointer null and every number zero, so a fresh node has no child,
    // siblings, key or text.
    if (node) memset(node, 0, sizeof(cJSON));
    return node;
}

static char* cJSON_strdup(const char* text, const internal_hooks* hooks) {
    if (!text) return nullptr;
    // The length counts the NUL, so the memcpy copies the terminator along with the text.
    size_t length = strlen(text) + 1;
    char* copy = static_cast<char*>(hooks->allocate(length));
    if (copy) memcpy(copy, text, length);
    return copy;
}

// Saturating conversion used for valueint: NaN gives 0, values at or past the int limits give the
// limit (3e9 gives INT_MAX), and others truncate toward zero, so -7.9 gives -7.
static int clamp_to_int(double d) {
    if (std::isnan(d)) return 0;
    if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(d);
}

// A null argument restores the standard functions; a null member of hooks falls back to the
// standard function for that member alone.
void cJSON_InitHooks(cJSON_Hooks* hooks) {
    if (!hooks) {
        global_hooks = {malloc, free, realloc};
        return;
    }
    global_hooks.allocate = hooks->malloc_fn ? hooks->malloc_fn : malloc;
    global_hooks.deallocate = hooks->free_fn ? hooks->free_fn : free;
    // realloc is kept only when allocate and free are both the standard ones, because realloc on a
    // block from a custom allocator would mix allocators; with custom hooks ensure and print
    // allocate, copy and free instead.
    bool standard = global_hooks.allocate == malloc && global_hooks.deallocate == free;
    global_hooks.reallocate = standard ? realloc : nullptr;
}

void* cJSON_malloc(size_t size) { return global_hooks.allocate(size); }

// The release for blocks this code hands out, such as the text returned by cJSON_Print.
void cJSON_free(void* object) { global_hooks.deallocate(object); }

// Frees item together with every sibling after it, recursing into children. A reference node frees
// neither its child nor its valuestring, which belong to another tree, and a constant key is never
// freed. To delete one node of a list, detach it first so its next is null, or its following
// siblings go too.
void cJSON_Delete(cJSON* item) {
    while (item) {
        // next is read before the node is freed, as the node cannot be touched afterwards.
        cJSON* next = item->next;
        if (!(item->type & cJSON_FlagReference)) {
            if (item->child) cJSON_Delete(item->child);
            if (item->valuestring) global_hooks.deallocate(item->valuestring);
        }
        if (!(item->type & cJSON_FlagConstKey) && item->string) {
            global_hooks.deallocate(item->string);
        }
        global_hooks.deallocate(item);
        item = next;
    }
}

const char* cJSON_Version(void) {
    // Rewrites the shared static buffer on each call; callers must not free the returned pointer.
    snprintf(version, sizeof(version), "%i.%i.%i", 1, 7, 15);
    return version;
}

/* --------------------------------------------------------- constructors */

static cJSON* new_typed(int type) {
    // Null when allocation fails; every constructor below passes that null on to its caller.
    cJSON* item = cJSON_New_Item(&global_hooks);
    if (item) item->type = type;
    return item;
}

cJSON* cJSON_CreateNull(void) { return new_typed(cJSON_TypeNull); }
cJSON* cJSON_CreateTrue(void) { return new_typed(cJSON_TypeTrue); }
cJSON* cJSON_CreateFalse(void) { return new_typed(cJSON_TypeFalse); }
cJSON* cJSON_CreateBool(cJSON_bool boolean) {
    return new_typed(boolean ? cJSON_TypeTrue : cJSON_TypeFalse);
}
cJSON* cJSON_CreateArray(void) { return new_typed(cJSON_TypeArray); }
cJSON* cJSON_CreateObject(void) { return new_typed(cJSON_TypeObject); }

// numbertype stays 0, so print_number formats valuedouble instead of treating the node as an exact
// integer.
cJSON* cJSON_CreateNumber(double num) {
    cJSON* item = new_typed(cJSON_TypeNumber);
    if (item) {
        item->valuedouble = num;
        item->valueint = clamp_to_int(num);
    }
    return item;
}

// numbertype 2 marks an exact integer node whose printed text comes from valuelonglong.
// valuedouble may be rounded: 9007199254740993 keeps that value in valuelonglong while valuedouble
// becomes 9007199254740992.0.
cJSON* cJSON_CreateLongLong(long long num) {
    cJSON* item = new_typed(cJSON_TypeNumber);
    if (item) {
        item->valuelonglong = num;
        item->numbertype = 2;
        item->valuedouble = static_cast<double>(num);
        item->valueint = clamp_to_int(item->valuedouble);
    }
    return item;
}

// A null text gives no node at all, and a failed copy frees the node again, so the caller receives
// null with nothing left allocated.
static cJSON* new_text_node(int type, const char* text) {
    if (!text) return nullptr;
    cJSON* item = new_typed(type);
    if (!item) return nullptr;
    item->valuestring = cJSON_strdup(text, &global_hooks);
    if (!item->valuestring) {
        cJSON_Delete(item);
        return nullptr;
    }
    return item;
}

cJSON* cJSON_CreateString(const char* string) { return new_text_node(cJSON_TypeString, string); }
cJSON* cJSON_CreateRaw(const char* raw) { return new_text_node(cJSON_TypeRaw, raw); }

// The node points at the caller's text without copying it; the reference flag makes cJSON_Delete
// and cJSON_SetValuestring leave that text alone, so it must outlive the node.
cJSON* cJSON_CreateStringReference(const char* string) {
    cJSON* item = new_typed(cJSON_TypeString | cJSON_FlagReference);
    if (item) item->valuestring = const_cast<char*>(string);
    return item;
}

// The node shares the given member list; deleting this node frees only the node itself and leaves
// that list intact.
cJSON* cJSON_CreateObjectReference(const cJSON* child) {
    cJSON* item = new_typed(cJSON_TypeObject | cJSON_FlagReference);
    if (item) item->child = const_cast<cJSON*>(child);
    return item;
}

// Like the object reference, the array node borrows the element list and never frees it.
cJSON* cJSON_CreateArrayReference(const cJSON* child) {
    cJSON* item = new_typed(cJSON_TypeArray | cJSON_FlagReference);
    if (item) item->child = const_cast<cJSON*>(child);
    return item;
}

// Shared body of the four array constructors: make_element builds element i.
template <typename MakeElement>
static cJSON* create_array_of(int count, bool source_present, MakeElement make_element) {
    // A negative count or null source gives null; a count of 0 gives an empty array. If any
    // element cannot be made, the array is deleted along with the elements already linked into it.
    if (count < 0 || !source_present) return nullptr;
    cJSON* array = cJSON_CreateArray();
    if (!array) return nullptr;
    cJSON* last = nullptr;
    for (int i = 0; i < count; ++i) {
        cJSON* element = make_element(i);
        if (!element) {
            cJSON_Delete(array);
            return nullptr;
        }
        if (last) {
            last->next = element;
            element->prev = last;
        } else {
            array->child = element;
        }
        last = element;
    }
    // Restores the list invariant: the first child's prev points at the last child, which
    // add_item_to_array relies on for constant-time appends.
    if (array->child) array->child->prev = last;
    return array;
}

// Each int becomes a double node through cJSON_CreateNumber, so these elements carry numbertype 0.
cJSON* cJSON_CreateIntArray(const int* numbers, int count) {
    return create_array_of(count, numbers != nullptr,
                           [&](int i) { return cJSON_CreateNumber(numbers[i]); });
}

cJSON* cJSON_CreateFloatArray(const float* numbers, int count) {
    return create_array_of(count, numbers != nullptr, [&](int i) {
        return cJSON_CreateNumber(static_cast<double>(numbers[i]));
    });
}

cJSON* cJSON_CreateDoubleArray(const double* numbers, int count) {
    return create_array_of(count, numbers != nullptr,
                           [&](int i) { return cJSON_CreateNumber(numbers[i]); });
}

// A null pointer among the strings makes cJSON_CreateString return null, which fails the whole
// call.
cJSON* cJSON_CreateStringArray(const char* const* strings, int count) {
    return create_array_of(count, strings != nullptr,
                           [&](int i) { return cJSON_CreateString(strings[i]); });
}

/* --------------------------------------------------------------- adding */

static cJSON_bool add_item_to_array(cJSON* array, cJSON* item) {
    // Appends in constant time through first->prev, which always points at the last child; only
    // the first child's prev wraps around, and the last child's next stays null. Returns 0 for
    // null arguments or when adding a container to itself.
    if (!item || !array || array == item) return 0;
    cJSON* first = array->child;
    if (!first) {
        array->child = item;
        item->prev = item;
        item->next = nullptr;
        return 1;
    }
    // With children A and B, A->prev is B, so a new C is linked after B and A->prev becomes C.
    cJSON* last = first->prev;
    last->next = item;
    item->prev = last;
    item->next = nullptr;
    first->prev = item;
    return 1;
}

// With constant_key the caller's pointer is stored and the const-key flag set, so cJSON_Delete
// never frees it; otherwise the node gets its own copy of the key.
static cJSON_bool add_item_to_object(cJSON* object, const char* string, cJSON* item,
                                     const internal_hooks* hooks, bool constant_key) {
    if (!object || !string || !item || object == item) return 0;
    char* new_key;
    int new_type;
    if (constant_key) {
        new_key = const_cast<char*>(string);
        new_type = item->type | cJSON_FlagConstKey;
    } else {
        new_key = cJSON_strdup(string, hooks);
        // A failed key copy returns 0 with item untouched, and the caller still owns item.
        if (!new_key) return 0;
        new_type = item->type & ~cJSON_FlagConstKey;
    }
    // The old key is freed only after the new one is secured, and only when the node owned it.
    if (!(item->type & cJSON_FlagConstKey) && item->string) hooks->deallocate(item->string);
    item->string = new_key;
    item->type = new_type;
    return add_item_to_array(object, item);
}

// Shallow copy: child, valuestring and numbers are shared with item, and the reference flag makes
// cJSON_Delete skip the shared child and text. The key is dropped and its flag cleared so the copy
// never frees item's key, and the links are cleared so it can enter another list.
static cJSON* create_reference(const cJSON* item, const internal_hooks* hooks) {
    if (!item) return nullptr;
    cJSON* reference = cJSON_New_Item(hooks);
    if (!reference) return nullptr;
    memcpy(reference, item, sizeof(cJSON));
    reference->string = nullptr;
    reference->type |= cJSON_FlagReference;
    reference->type &= ~cJSON_FlagConstKey;
    reference->next = nullptr;
    reference->prev = nullptr;
    return reference;
}

cJSON_bool cJSON_AddItemToArray(cJSON* array, cJSON* item) { return add_item_to_array(array, item); }

cJSON_bool cJSON_AddItemToObject(cJSON* object, const char* string, cJSON* item) {
    return add_item_to_object(object, string, item, &global_hooks, false);
}

cJSON_bool cJSON_AddItemToObjectCS(cJSON* object, const char* string, cJSON* item) {
    return add_item_to_object(object, string, item, &global_hooks, true);
}

// On failure only the reference node is deleted; being a reference, its deletion leaves item's
// data untouched. A null item makes create_reference return null, and the add then fails.
cJSON_bool cJSON_AddItemReferenceToArray(cJSON* array, cJSON* item) {
    if (!array) return 0;
    cJSON* reference = create_reference(item, &global_hooks);
    if (!add_item_to_array(array, reference)) {
        cJSON_Delete(reference);
        return 0;
    }
    return 1;
}

// The reference receives its own copy of the key, so the key text may be freed by the caller
// afterwards.
cJSON_bool cJSON_AddItemReferenceToObject(cJSON* object, const char* string, cJSON* item) {
    if (!object || !string) return 0;
    cJSON* reference = create_reference(item, &global_hooks);
    if (!add_item_to_object(object, string, reference, &global_hooks, false)) {
        cJSON_Delete(reference);
        return 0;
    }
    return 1;
}

// Shared tail of the create-and-add operations: the node is deleted again
// when it cannot be added, so a failed call leaks nothing.
static cJSON* add_new_to_object(cJSON* object, const char* name, cJSON* item) {
    // add_item_to_object fails on a null object, null name or null item, so a failed constructor
    // also lands here and the delete receives null.
    if (add_item_to_object(object, name, item, &global_hooks, false)) return item;
    cJSON_Delete(item);
    return nullptr;
}

cJSON* cJSON_AddNullToObject(cJSON* object, const char* name) {
    return add_new_to_object(object, name, cJSON_CreateNull());
}
cJSON* cJSON_AddTrueToObject(cJSON* object, const char* name) {
    return add_new_to_object(object, name, cJSON_CreateTrue());
}
cJSON* cJSON_AddFalseToObject(cJSON* object, const char* name) {
    return add_new_to_object(object, name, cJSON_CreateFalse());
}
cJSON* cJSON_AddBoolToObject(cJSON* object, const char* name, cJSON_bool boolean) {
    return add_new_to_object(object, name, cJSON_CreateBool(boolean));
}
cJSON* cJSON_AddNumberToObject(cJSON* object, const char* name, double number) {
    return add_new_to_object(object, name, cJSON_CreateNumber(number));
}
cJSON* cJSON_AddLongLongToObject(cJSON* object, const char* name, long long valuell) {
    return add_new_to_object(object, name, cJSON_CreateLongLong(valuell));
}
cJSON* cJSON_AddStringToObject(cJSON* object, const char* name, const char* string) {
    return add_new_to_object(object, name, cJSON_CreateString(string));
}
cJSON* cJSON_AddRawToObject(cJSON* object, const char* name, const char* raw) {
    return add_new_to_object(object, name, cJSON_CreateRaw(raw));
}
cJSON* cJSON_AddObjectToObject(cJSON* object, const char* name) {
    return add_new_to_object(object, name, cJSON_CreateObject());
}
cJSON* cJSON_AddArrayToObject(cJSON* object, const char* name) {
    return add_new_to_object(object, name, cJSON_CreateArray());
}

/* -------------------------------------------------------------- reading */

int cJSON_GetArraySize(const cJSON* array) {
    // Counts by walking the list, so the cost grows with the number of children.
    if (!array) return 0;
    int size = 0;
    for (const cJSON* child = array->child; child; child = child->next) ++size;
    return size;
}

// Steps index times along next; an index at or past the end gives null, e.g. index 3 of two
// children.
static cJSON* get_array_item(const cJSON* array, size_t index) {
    if (!array) return nullptr;
    cJSON* current = array->child;
    while (current && index > 0) {
        --index;
        current = current->next;
    }
    return current;
}

cJSON* cJSON_GetArrayItem(const cJSON* array, int index) {
    // Negative indexes are rejected before the conversion to size_t, where they would turn into
    // huge step counts.
    if (index < 0) return nullptr;
    return get_array_item(array, static_cast<size_t>(index));
}

// Returns negative, zero or positive as strcmp does, after lowering each differing byte with
// tolower; "Key" and "kEY" compare equal.
static int case_insensitive_strcmp(const unsigned char* a, const unsigned char* b) {
    for (;; ++a, ++b) {
        // Equal bytes are equal in any case; only the others need tolower.
        if (*a == *b) {
            if (*a == '\0') return 0;
            continue;
        }
        int ca = tolower(*a);
        int cb = tolower(*b);
        if (ca != cb) return ca - cb;
        if (*a == '\0') return 0;
    }
}

// Returns the first member whose key matches, so a later member with a duplicate key is never
// found. The case-sensitive walk stops at the first child without a key, such as an array element,
// and reports not found; the case-insensitive walk skips such children.
static cJSON* get_object_item(const cJSON* object, const char* name, bool case_sensitive) {
    if (!object || !name) return nullptr;
    cJSON* current = object->child;
    if (case_sensitive) {
        while (current && current->string && strcmp(name, current->string) != 0) {
            current = current->next;
        }
    } else {
        while (current &&
               (!current->string ||
                case_insensitive_strcmp(reinterpret_cast<const unsigned char*>(name),
                                        reinterpret_cast<const unsigned char*>(current->string)) != 0)) {
            current = current->next;
        }
    }
    if (!current || !current->string) return nullptr;
    return current;
}

cJSON* cJSON_GetObjectItem(const cJSON* object, const char* string) {
    return get_object_item(object, string, false);
}

cJSON* cJSON_GetObjectItemCaseSensitive(const cJSON* object, const char* string) {
    return get_object_item(object, string, true);
}

// True when a member matches without regard to case, the same lookup cJSON_GetObjectItem uses.
cJSON_bool cJSON_HasObjectItem(const cJSON* object, const char* string) {
    return cJSON_GetObjectItem(object, string) ? 1 : 0;
}

char* cJSON_GetStringValue(const cJSON* item) {
    // Null for anything but a string node, raw nodes included.
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

double cJSON_GetNumberValue(const cJSON* item) {
    // NaN for a null or non-number item, so a caller can tell a missing number apart with isnan.
    return cJSON_IsNumber(item) ? item->valuedouble : NAN;
}

int cJSON_Get_LongLong(const cJSON* object, const char* key, long long* out) {
    const cJSON* item = cJSON_GetObjectItem(object, key);
    // -1 when out is null, the key is missing, or the member is not an exact integer node: a
    // number parsed from "1.5" or made by cJSON_CreateNumber gives -1 even when whole.
    if (!out || !item || item->numbertype != 2) return -1;
    *out = item->valuelonglong;
    return 0;
}

/* ----------------------------------------------------------- predicates */

static int type_byte(const cJSON* item) { return item->type & 0xFF; }

cJSON_bool cJSON_IsInvalid(const cJSON* item) { return item && type_byte(item) == cJSON_TypeInvalid; }
cJSON_bool cJSON_IsFalse(const cJSON* item) { return item && type_byte(item) == cJSON_TypeFalse; }
cJSON_bool cJSON_IsTrue(const cJSON* item) { return item && type_byte(item) == cJSON_TypeTrue; }
cJSON_bool cJSON_IsBool(const cJSON* item) {
    // A bit test rather than an equality test, so it is true for either boolean type.
    return item && (type_byte(item) & (cJSON_TypeTrue | cJSON_TypeFalse)) != 0;
}
cJSON_bool cJSON_IsNull(const cJSON* item) { return item && type_byte(item) == cJSON_TypeNull; }
cJSON_bool cJSON_IsNumber(const cJSON* item) { return item && type_byte(item) == cJSON_TypeNumber; }
cJSON_bool cJSON_IsString(const cJSON* item) { return item && type_byte(item) == cJSON_TypeString; }
cJSON_bool cJSON_IsArray(const cJSON* item) { return item && type_byte(item) == cJSON_TypeArray; }
cJSON_bool cJSON_IsObject(const cJSON* item) { return item && type_byte(item) == cJSON_TypeObject; }
cJSON_bool cJSON_IsRaw(const cJSON* item) { return item && type_byte(item) == cJSON_TypeRaw; }

/* --------------------------------------------------------------- parser */

namespace {
// content and length bound the input (with its NUL for cJSON_ParseWithOpts), offset is the next
// byte to read, depth the current nesting, and hooks the allocator copy used for nodes and
// strings.
struct parse_buffer {
    const unsigned char* content;
    size_t length;
    size_t offset;
    size_t depth;
    internal_hooks hooks;
};
}  // namespace

static bool can_read(const parse_buffer* buffer, size_t size) {
    // True when size more bytes starting at offset lie inside the input.
    return buffer->offset + size <= buffer->length;
}

static bool at(const parse_buffer* buffer, unsigned char c) {
    // Bounded peek: false at the end of the input instead of reading past it.
    return buffer->offset < buffer->length && buffer->content[buffer->offset] == c;
}

static bool starts_with(const parse_buffer* buffer, const char* literal) {
    size_t size = strlen(literal);
    // Matches only when the whole literal lies inside the input, so a truncated "nul" fails
    // instead of reading beyond length.
    return can_read(buffer, size) && memcmp(buffer->content + buffer->offset, literal, size) == 0;
}

static void buffer_skip_whitespace(parse_buffer* buffer) {
    // Every byte up to 32 counts as whitespace, control bytes and NUL included. When the skip runs
    // off the end, offset steps back to the last byte so it stays inside the input; with the NUL
    // included that byte is the NUL, e.g. "1 " of length 3 ends at offset 2, where the terminator
    // check finds it.
    if (buffer->offset >= buffer->length) return;
    while (buffer->offset < buffer->length && buffer->content[buffer->offset] <= 32) {
        ++buffer->offset;
    }
    if (buffer->offset == buffer->length) --buffer->offset;
}

static void skip_utf8_bom(parse_buffer* buffer) {
    // The three BOM bytes are skipped only at the very start and only when more than four bytes
    // are given.
    if (buffer->offset == 0 && buffer->offset + 4 < buffer->length &&
        memcmp(buffer->content, "\xEF\xBB\xBF", 3) == 0) {
        buffer->offset += 3;
    }
}

static unsigned char get_decimal_point(void) { return '.'; }

static bool is_number_char(unsigned char c) {
    // Any byte that may appear in a number; the grammar is not checked here, the conversion
    // decides where the number ends.
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'e' || c == 'E' || c == '.';
}

// An exponent form without '.' (2E3) becomes an exact integer node when its
// value is a whole number inside the signed 64-bit range, so that it prints
// back as its value; any other value stays a double node.
static void set_exponent_number(cJSON* item, double value) {
    if (std::isfinite(value) && value == std::trunc(value) && value >= -kTwoPow63 &&
        value < kTwoPow63) {
        item->numbertype = 2;
        item->valuelonglong = static_cast<long long>(value);
    } else {
        item->numbertype = 1;
    }
}

// The common case of a plain integer text (optional '-', digits, no '.' and
// no exponent after them, inside the signed 64-bit range) read exactly, as
// strtod and strtoll would read it: the double of an integer that fits 64 bits
// is the nearest double of the text, and "-0" keeps its negative zero. False
// for every other text, which the general conversion reads instead.
static bool parse_plain_integer(cJSON* item, const char* text, size_t count, size_t* converted) {
    // from_chars reads an optional '-' and digits and stops at the first other byte; no digits or
    // a value outside the 64-bit range give an error and the general path. "123e4" reads 123, sees
    // 'e' and returns false, so strtod reads 1230000.
    long long integer = 0;
    std::from_chars_result read = std::from_chars(text, text + count, integer);
    if (read.ec != std::errc()) return false;
    if (read.ptr < text + count && (*read.ptr == 'e' || *read.ptr == 'E')) return false;
    // Integer 0 parsed from "-0" keeps its sign in the double, as strtod would give it.
    item->valuedouble = (integer == 0 && text[0] == '-') ? -0.0 : static_cast<double>(integer);
    item->valuelonglong = integer;
    item->numbertype = 2;
    *converted = static_cast<size_t>(read.ptr - text);
    return true;
}

static cJSON_bool parse_number(cJSON* item, parse_buffer* buffer) {
    // Collects up to 63 number characters, reads them as an exact integer when possible and
    // through strtod otherwise; text with '.' becomes a double node (numbertype 1), exponent text
    // is exact when whole and in range, and offset moves only past the converted bytes.
    unsigned char digits[kNumberChars + 1];
    size_t count = 0;
    bool has_point = false;
    while (count < kNumberChars && buffer->offset + count < buffer->length &&
           is_number_char(buffer->content[buffer->offset + count])) {
        unsigned char c = buffer->content[buffer->offset + count];
        if (c == '.') {
            c = get_decimal_point();
            has_point = true;
        }
        digits[count++] = c;
    }
    // The NUL lets from_chars, strtod and strtoll stop inside the local buffer.
    digits[count] = '\0';

    char* text = reinterpret_cast<char*>(digits);
    size_t converted = 0;
    // Text with '.' skips the integer path, where from_chars would stop at the point and read
    // "1.5" as 1.
    if (has_point || !parse_plain_integer(item, text, count, &converted)) {
        char* end = nullptr;
        double value = strtod(text, &end);
        // Nothing convertible, e.g. a lone "-", fails without moving offset.
        if (end == text) return 0;
        converted = static_cast<size_t>(end - text);

        item->valuedouble = value;
        if (has_point) {
            item->numbertype = 1;
        } else if (memchr(text, 'e', converted) || memchr(text, 'E', converted)) {
            set_exponent_number(item, value);
        } else {
            item->valuelonglong = strtoll(text, nullptr, 10);
            item->numbertype = 2;
        }
    }
    // valueint is derived from valuedouble after whichever path set it.
    item->valueint = clamp_to_int(item->valuedouble);
    item->type = cJSON_TypeNumber;
    // Only the converted bytes are consumed; collected characters past them stay for the caller's
    // next check.
    buffer->offset += converted;
    return 1;
}

// Reads exactly four hex digits, most significant first: "00e9" gives 0xE9. The caller checks that
// the four bytes exist.
static unsigned parse_hex4(const unsigned char* input) {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        unsigned char c = input[i];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            return 0;
        }
        value = (value << 4) | digit;
    }
    return value;
}

// Writes one to four UTF-8 bytes: continuation bytes are filled from the end with 6 bits each and
// the rest goes into the lead byte. U+00E9: byte 1 is 0x80|0x29 = 0xA9, the remaining 3 gives lead
// 0xC0|3 = 0xC3.
static size_t encode_utf8(unsigned long codepoint, unsigned char* output) {
    if (codepoint < 0x80) {
        output[0] = static_cast<unsigned char>(codepoint);
        return 1;
    }
    size_t length;
    unsigned char lead;
    if (codepoint < 0x800) {
        length = 2;
        lead = 0xC0;
    } else if (codepoint < 0x10000) {
        length = 3;
        lead = 0xE0;
    } else {
        length = 4;
        lead = 0xF0;
    }
    for (size_t i = length - 1; i > 0; --i) {
        output[i] = static_cast<unsigned char>(0x80 | (codepoint & 0x3F));
        codepoint >>= 6;
    }
    output[0] = static_cast<unsigned char>(lead | codepoint);
    return length;
}

// Decodes one \u escape (or a surrogate pair) at `input`, which lies before
// `end` (the closing quote). Returns the bytes consumed, 0 on failure.
static size_t utf16_literal_to_utf8(const unsigned char* input, const unsigned char* end,
                                    unsigned char** output) {
    if (end - input < 6) return 0;
    unsigned long first = parse_hex4(input + 2);
    // A low surrogate cannot start a character, so one standing alone fails.
    if (first >= 0xDC00 && first <= 0xDFFF) return 0;
    unsigned long codepoint = first;
    size_t consumed = 6;
    if (first >= 0xD800 && first <= 0xDBFF) {
        const unsigned char* second = input + 6;
        if (end - second < 6 || second[0] != '\\' || second[1] != 'u') return 0;
        unsigned long low = parse_hex4(second + 2);
        if (low < 0xDC00 || low > 0xDFFF) return 0;
        codepoint = 0x10000 + (((first & 0x3FF) << 10) | (low & 0x3FF));
        consumed = 12;
    }
    *output += encode_utf8(codepoint, *output);
    return consumed;
}

static bool simple_escape(unsigned char c, unsigned char* decoded) {
    switch (c) {
        case '"': *decoded = '"'; return true;
        case '\\': *decoded = '\\'; return true;
        case '/': *decoded = '/'; return true;
        case 'b': *decoded = '\b'; return true;
        case 'f': *decoded = '\f'; return true;
        case 'n': *decoded = '\n'; return true;
        case 'r': *decoded = '\r'; return true;
        case 't': *decoded = '\t'; return true;
        default: return false;
    }
}

// Finds the closing quote from `start`; a backslash always takes the next
// byte along. Returns false when the buffer ends first.
static bool find_string_end(const parse_buffer* buffer, size_t start, size_t* end,
                            size_t* backslashes) {
    size_t position = start;
    *backslashes = 0;
    while (position < buffer->length && buffer->content[position] != '"') {
        if (buffer->content[position] == '\\') {
            if (position + 1 >= buffer->length) return false;
            // Backslashes are counted because each escape decodes to fewer bytes than its text,
            // which lets parse_string size its allocation from the raw span.
            ++*backslashes;
            ++position;
        }
        ++position;
    }
    if (position >= buffer->length) return false;
    *end = position;
    return true;
}

// Decodes [input, end) into output; on failure *failed_at is the backslash
// of the escape that failed.
static bool decode_string(const unsigned char* input, const unsigned char* end,
                          unsigned char* output, const unsigned char** failed_at) {
    // input[1] always exists before end, because find_string_end stepped over the byte after every
    // backslash.
    while (input < end) {
        if (*input != '\\') {
            *output++ = *input++;
            continue;
        }
        unsigned char decoded;
        if (simple_escape(input[1], &decoded)) {
            *output++ = decoded;
            input += 2;
        } else if (input[1] == 'u') {
            size_t consumed = utf16_literal_to_utf8(input, end, &output);
            if (consumed == 0) {
                *failed_at = input;
                return false;
            }
            input += consumed;
        } else {
            *failed_at = input;
            return false;
        }
    }
    *output = '\0';
    return true;
}

// On success the item owns NUL-terminated decoded text and offset lies just past the closing
// quote; on failure offset marks the spot record_failure reports.
static cJSON_bool parse_string(cJSON* item, parse_buffer* buffer) {
    if (!at(buffer, '"')) {
        ++buffer->offset;
        return 0;
    }
    size_t start = buffer->offset + 1;
    size_t end = 0;
    size_t backslashes = 0;
    if (!find_string_end(buffer, start, &end, &backslashes)) {
        buffer->offset = start;
        return 0;
    }
    size_t allocation = end - start - backslashes + 1;
    unsigned char* text = static_cast<unsigned char*>(buffer->hooks.allocate(allocation));
    if (!text) {
        buffer->offset = start;
        return 0;
    }
    const unsigned char* failed_at = nullptr;
    if (!decode_string(buffer->content + start, buffer->content + end, text, &failed_at)) {
        buffer->hooks.deallocate(text);
        // failed_at is the backslash of the bad escape, so the error position points at it.
        buffer->offset = static_cast<size_t>(failed_at - buffer->content);
        return 0;
    }
    item->type = cJSON_TypeString;
    item->valuestring = reinterpret_cast<char*>(text);
    buffer->offset = end + 1;
    return 1;
}

// Declared ahead because arrays and objects recurse back into values.
static cJSON_bool parse_value(cJSON* item, parse_buffer* buffer);

// Appends a fresh node to the list that starts at *head and ends at *tail.
static cJSON* append_new_node(cJSON** head, cJSON** tail, const internal_hooks* hooks) {
    // The node is linked before it is filled, so when its parse fails the container frees it with
    // the others through head.
    cJSON* node = cJSON_New_Item(hooks);
    if (!node) return nullptr;
    if (*tail) {
        (*tail)->next = node;
        node->prev = *tail;
    } else {
        *head = node;
    }
    *tail = node;
    return node;
}

// The key is read by parse_string into valuestring and then moved to string, and the value is
// parsed into the same node. The trailing skip lets the container loop see ',' or the closing byte
// next.
static cJSON_bool parse_member(cJSON* node, parse_buffer* buffer) {
    buffer_skip_whitespace(buffer);
    if (!parse_string(node, buffer)) return 0;
    node->string = node->valuestring;
    node->valuestring = nullptr;
    buffer_skip_whitespace(buffer);
    if (!at(buffer, ':')) return 0;
    ++buffer->offset;
    buffer_skip_whitespace(buffer);
    if (!parse_value(node, buffer)) return 0;
    buffer_skip_whitespace(buffer);
    return 1;
}

static cJSON_bool parse_element(cJSON* node, parse_buffer* buffer) {
    buffer_skip_whitespace(buffer);
    if (!parse_value(node, buffer)) return 0;
    buffer_skip_whitespace(buffer);
    return 1;
}

// Common body of arrays and objects: `parse_one` reads an element or member.
static cJSON_bool parse_container(cJSON* item, parse_buffer* buffer, unsigned char close,
                                  int type, cJSON_bool (*parse_one)(cJSON*, parse_buffer*)) {
    // Checked before entering, so nesting stops at 1000 levels.
    if (buffer->depth >= kNestingLimit) return 0;
    ++buffer->depth;
    ++buffer->offset;
    buffer_skip_whitespace(buffer);
    cJSON* head = nullptr;
    cJSON* tail = nullptr;
    // An immediately closed container leaves child null.
    if (!at(buffer, close)) {
        for (;;) {
            cJSON* node = append_new_node(&head, &tail, &buffer->hooks);
            if (!node || !parse_one(node, buffer)) {
                cJSON_Delete(head);
                return 0;
            }
            // The loop continues only after a comma; a comma directly before the closing byte
            // makes the next element fail, since that byte starts no value.
            if (!at(buffer, ',')) break;
            ++buffer->offset;
        }
        if (!at(buffer, close)) {
            cJSON_Delete(head);
            return 0;
        }
    }
    --buffer->depth;
    // Sets the first-child prev invariant for the finished list.
    if (head) head->prev = tail;
    item->type = type;
    item->child = head;
    // Steps past the closing byte.
    ++buffer->offset;
    return 1;
}

static cJSON_bool parse_array(cJSON* item, parse_buffer* buffer) {
    return parse_container(item, buffer, ']', cJSON_TypeArray, parse_element);
}

static cJSON_bool parse_object(cJSON* item, parse_buffer* buffer) {
    return parse_container(item, buffer, '}', cJSON_TypeObject, parse_member);
}

static cJSON_bool parse_value(cJSON* item, parse_buffer* buffer) {
    // Literals are tested first with bounded starts_with; any other leading byte, such as '+' or
    // '.', starts no value.
    if (starts_with(buffer, "null")) {
        item->type = cJSON_TypeNull;
        buffer->offset += 4;
        return 1;
    }
    if (starts_with(buffer, "false")) {
        item->type = cJSON_TypeFalse;
        buffer->offset += 5;
        return 1;
    }
    if (starts_with(buffer, "true")) {
        item->type = cJSON_TypeTrue;
        // Only true sets valueint; false keeps the 0 the zeroed node already holds.
        item->valueint = 1;
        buffer->offset += 4;
        return 1;
    }
    if (buffer->offset >= buffer->length) return 0;
    unsigned char c = buffer->content[buffer->offset];
    if (c == '"') return parse_string(item, buffer);
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number(item, buffer);
    if (c == '[') return parse_array(item, buffer);
    if (c == '{') return parse_object(item, buffer);
    return 0;
}

// The reported position is offset while it lies inside the input, else the last byte, else 0 for
// empty input; it goes both to return_parse_end and to the shared error state.
static void record_failure(const char* value, const parse_buffer* buffer,
                           const char** return_parse_end) {
    size_t position = 0;
    if (buffer->offset < buffer->length) {
        position = buffer->offset;
    } else if (buffer->length > 0) {
        position = buffer->length - 1;
    }
    if (return_parse_end) *return_parse_end = value + position;
    global_error.json = reinterpret_cast<const unsigned char*>(value);
    global_error.position = position;
}

// Resets the error, makes the root, skips a BOM and whitespace, parses one value and, when asked,
// requires only whitespace and then a NUL after it. The caller owns the returned tree and frees it
// with cJSON_Delete.
cJSON* cJSON_ParseWithLengthOpts(const char* value, size_t buffer_length,
                                 const char** return_parse_end,
                                 cJSON_bool require_null_terminated) {
    global_error = {nullptr, 0};
    if (!value) return nullptr;

    parse_buffer buffer = {reinterpret_cast<const unsigned char*>(value), buffer_length, 0, 0,
                           global_hooks};
    // A length of 0 makes no root, so the parse fails at position 0.
    cJSON* root = buffer_length == 0 ? nullptr : cJSON_New_Item(&global_hooks);
    if (!root) {
        record_failure(value, &buffer, return_parse_end);
        return nullptr;
    }

    skip_utf8_bom(&buffer);
    buffer_skip_whitespace(&buffer);
    bool ok = parse_value(root, &buffer);
    if (ok && require_null_terminated) {
        buffer_skip_whitespace(&buffer);
        // "[1] x" fails at x, while "[1]  " succeeds because the whitespace skip stops on the NUL.
        ok = at(&buffer, '\0');
    }
    if (!ok) {
        cJSON_Delete(root);
        record_failure(value, &buffer, return_parse_end);
        return nullptr;
    }
    // Without the terminator requirement trailing text is allowed; return_parse_end shows where
    // the value ended.
    if (return_parse_end) *return_parse_end = value + buffer.offset;
    return root;
}

cJSON* cJSON_ParseWithOpts(const char* value, const char** return_parse_end,
                           cJSON_bool require_null_terminated) {
    if (!value) return nullptr;
    // strlen + 1 puts the NUL inside the buffer, so the terminator check and the whitespace
    // step-back can reach it.
    return cJSON_ParseWithLengthOpts(value, strlen(value) + 1, return_parse_end,
                                     require_null_terminated);
}

cJSON* cJSON_Parse(const char* value) { return cJSON_ParseWithOpts(value, nullptr, 0); }

cJSON* cJSON_ParseWithLength(const char* value, size_t buffer_length) {
    return cJSON_ParseWithLengthOpts(value, buffer_length, nullptr, 0);
}

const char* cJSON_GetErrorPtr(void) {
    // Null after a successful parse, since every parse resets the error first.
    if (!global_error.json) return nullptr;
    return reinterpret_cast<const char*>(global_error.json + global_error.position);
}

/* ------------------------------------------------------------- minifier */

static char* skip_oneline_comment(char* input) {
    // Steps past "//" and returns just after the newline, or at the NUL when there is none.
    input += 2;
    while (*input != '\0') {
        if (*input++ == '\n') break;
    }
    return input;
}

static char* skip_multiline_comment(char* input) {
    input += 2;
    while (*input != '\0') {
        if (input[0] == '*' && input[1] == '/') return input + 2;
        ++input;
    }
    return input;
}

// Copies a string from *input to *output up to and including its closing quote.
static void minify_string(char** input, char** output) {
    // A backslash copies the next byte along, so \" does not end the string; an unclosed string is
    // copied up to the NUL.
    char* in = *input;
    char* out = *output;
    *out++ = *in++;
    while (*in != '\0') {
        char c = *in++;
        *out++ = c;
        if (c == '\\') {
            if (*in != '\0') *out++ = *in++;
        } else if (c == '"') {
            break;
        }
    }
    *input = in;
    *output = out;
}

// Rewrites the text in place: bytes are only dropped or copied forward, so output never passes
// input. Whitespace, both comment forms and stray slashes outside strings are removed while
// strings are kept as they are, so {"a" : 1 } // x becomes {"a":1}.
void cJSON_Minify(char* json) {
    if (!json) return;
    char* input = json;
    char* output = json;
    while (*input != '\0') {
        char c = *input;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++input;
        } else if (c == '/' && input[1] == '/') {
            input = skip_oneline_comment(input);
        } else if (c == '/' && input[1] == '*') {
            input = skip_multiline_comment(input);
        } else if (c == '/') {
            ++input;
        } else if (c == '"') {
            minify_string(&input, &output);
        } else {
            *output++ = *input++;
        }
    }
    *output = '\0';
}

/* -------------------------------------------------------------- printer */

namespace {
// buffer and length describe the current block, offset is where the next byte goes (a NUL is kept
// there), depth drives tab indentation, noalloc marks caller memory that must not grow, and format
// selects indented output.
struct printbuffer {
    unsigned char* buffer;
    size_t length;
    size_t offset;
    size_t depth;
    cJSON_bool noalloc;
    cJSON_bool format;
    internal_hooks hooks;
};
}  // namespace

// Room for a piece of `piece` bytes plus a NUL at buffer + offset. Growth is
// capped at the largest int; a need beyond it fails instead of writing past
// the buffer.
static unsigned char* ensure(printbuffer* p, size_t piece) {
    // A buffer freed by a failed growth stays null, so every later request fails too.
    if (!p->buffer) return nullptr;
    if (p->length != 0 && p->offset >= p->length) return nullptr;
    if (piece > kMaxPiece) return nullptr;
    size_t needed = p->offset + piece + 1;
    if (needed <= p->length) return p->buffer + p->offset;
    if (p->noalloc) return nullptr;
    if (needed > kMaxPiece) return nullptr;
    // For example offset 250, a 10-byte piece and length 256 need 261 bytes, so the buffer grows
    // to 522.
    size_t newsize = needed <= kDoublingLimit ? needed * 2 : kMaxPiece;

    unsigned char* grown;
    if (p->hooks.reallocate) {
        grown = static_cast<unsigned char*>(p->hooks.reallocate(p->buffer, newsize));
        // When realloc fails the old block is still allocated, so it is freed here before the
        // buffer is set to null below.
        if (!grown) p->hooks.deallocate(p->buffer);
    } else {
        grown = static_cast<unsigned char*>(p->hooks.allocate(newsize));
        if (grown) {
            // The old buffer may be shorter than offset + 1 (a 0-byte prebuffer).
            size_t keep = p->offset + 1 < p->length ? p->offset + 1 : p->length;
            memcpy(grown, p->buffer, keep);
        }
        p->hooks.deallocate(p->buffer);
    }
    if (!grown) {
        p->buffer = nullptr;
        p->length = 0;
        return nullptr;
    }
    p->buffer = grown;
    p->length = newsize;
    return p->buffer + p->offset;
}

// Moves offset past any text already written at offset, up to its NUL and never beyond length.
static void update_offset(printbuffer* p) {
    if (!p->buffer || p->offset >= p->length) return;
    p->offset += strnlen(reinterpret_cast<const char*>(p->buffer + p->offset),
                         p->length - p->offset);
}

// Writes `size` bytes and a NUL, and moves past the bytes.
static cJSON_bool append(printbuffer* p, const void* bytes, size_t size) {
    // Asks ensure for size + 1, so a piece fits in place only while size + 2 bytes remain;
    // room_in_place uses that same bound.
    unsigned char* out = ensure(p, size + 1);
    if (!out) return 0;
    memcpy(out, bytes, size);
    out[size] = '\0';
    p->offset += size;
    return 1;
}

static cJSON_bool append_tabs(printbuffer* p, size_t count) {
    // Used by the piece-by-piece fallbacks for indentation when the combined request does not fit.
    unsigned char* out = ensure(p, count + 1);
    if (!out) return 0;
    memset(out, '\t', count);
    out[count] = '\0';
    p->offset += count;
    return 1;
}

// Appends the decimal digits of a fraction in [0, 1) (or nudged just above),
// cut after 14 digits; a digit is capped at 9 so that a fraction that rounds
// up to 1 still yields decimal digits only.
static size_t format_fraction(double f, char* out) {
    // For 0.25: 2.5 gives digit 2 and leaves 0.5, then 5.0 gives digit 5 and leaves 0, which ends
    // the loop with "25". Trailing zeros are trimmed, so digits never end in 0.
    size_t length = 0;
    for (int i = 0; i < kMaxFractionDigits && f > 0; ++i) {
        f *= 10;
        int digit = f >= 9 ? 9 : static_cast<int>(f);
        out[length++] = static_cast<char>('0' + digit);
        f -= digit;
    }
    while (length > 0 && out[length - 1] == '0') --length;
    return length;
}

// Decimal text of `integer` (the bytes of "%lld", without its cost). `work`
// has room for any 64-bit value. Returns its length.
static size_t format_integer(long long integer, char* work, size_t size) {
    // to_chars cannot run out of room here: a 64-bit value needs at most 20 characters and callers
    // pass 64 bytes.
    std::to_chars_result written = std::to_chars(work, work + size, integer);
    return static_cast<size_t>(written.ptr - work);
}

// Number text of a node that is no exact integer node. Returns its length.
static size_t format_double(double d, char* work, size_t size) {
    if (d >= kTwoPow63 || d < -kTwoPow63) {
        // Beyond the signed 64-bit range every double is whole; 17
        // significant digits give back the same double in at most 24 chars.
        return static_cast<size_t>(snprintf(work, size, "%.17g", d));
    }
    // The cast truncates toward zero, giving the integer part; a whole double such as 42.0 stops
    // at the next check and prints "42" with no point.
    long long integer = static_cast<long long>(d);
    size_t length = format_integer(integer, work, size);
    if (static_cast<double>(integer) == d) return length;
    // A value such as -0.5 has integer part 0, whose text would lose the sign, so "-0" is written
    // before the fraction.
    if (d < 0 && integer == 0) {
        memcpy(work, "-0", 2);
        length = 2;
    }
    // The fraction taken is always positive: d minus the integer part for positive values, the
    // integer part minus d for negative ones. 3.5 gives "3", then ".", then "5".
    double f = d > 0 ? d - static_cast<double>(integer)
                     : static_cast<double>(integer) - d + kNegativeNudge;
    work[length++] = '.';
    return length + format_fraction(f, work + length);
}

// NaN and infinities have no JSON form and print as null; exact integer nodes print valuelonglong,
// so a nanosecond time stamp keeps every digit, and other numbers go through format_double.
static cJSON_bool print_number(const cJSON* item, printbuffer* p) {
    char work[64];
    double d = item->valuedouble;
    size_t length;
    if (std::isnan(d) || std::isinf(d)) {
        length = static_cast<size_t>(snprintf(work, sizeof(work), "null"));
    } else if (item->numbertype == 2) {
        length = format_integer(item->valuelonglong, work, sizeof(work));
    } else {
        length = format_double(d, work, sizeof(work));
    }
    // Number text longer than kMaxNumberText fails the print rather than being cut.
    if (length > kMaxNumberText) return 0;
    return append(p, work, length);
}

// Extra bytes the escaped form of each byte takes: 1 for a two-character
// escape, 5 for the \u00XX form, 0 for a byte written as itself.
struct EscapeExtra {
    unsigned char of[256];
    // Built at compile time: every control byte first gets 5, then the bytes with a two-character
    // escape are set to 1, which also covers '"' and '\\' above 31.
    constexpr EscapeExtra() : of() {
        for (int c = 0; c < 32; ++c) of[c] = 5;
        const unsigned char short_escaped[] = {'"', '\\', '\b', '\f', '\n', '\r', '\t'};
        for (unsigned char c : short_escaped) of[c] = 1;
    }
};
constexpr EscapeExtra kEscapeExtra;

// Length of a NUL-terminated text and, in `extra`, the room its escapes add,
// measured in one pass.
static size_t measure_text(const unsigned char* text, size_t* extra) {
    const unsigned char* end = text;
    size_t more = 0;
    // For a"b followed by a newline: length 4 and extra 2, one for the quote and one for the
    // newline.
    for (; *end; ++end) more += kEscapeExtra.of[*end];
    *extra = more;
    return static_cast<size_t>(end - text);
}

static unsigned char* write_escaped(const unsigned char* text, unsigned char* out) {
    static const char hex[] = "0123456789abcdef";
    for (; *text; ++text) {
        unsigned char c = *text;
        unsigned char short_form = 0;
        switch (c) {
            case '"': short_form = '"'; break;
            case '\\': short_form = '\\'; break;
            case '\b': short_form = 'b'; break;
            case '\f': short_form = 'f'; break;
            case '\n': short_form = 'n'; break;
            case '\r': short_form = 'r'; break;
            case '\t': short_form = 't'; break;
            default: break;
        }
        if (short_form) {
            *out++ = '\\';
            *out++ = short_form;
        } else if (c < 32) {
            memcpy(out, "\\u00", 4);
            out[4] = static_cast<unsigned char>(hex[c >> 4]);
            out[5] = static_cast<unsigned char>(hex[c & 0xF]);
            out += 6;
        } else {
            *out++ = c;
        }
    }
    return out;
}

// Writes the quoted text measured by the caller (`length` bytes, `extra` more
// for escapes) at `out`; returns the byte after the closing quote.
static unsigned char* write_quoted(const unsigned char* text, size_t length, size_t extra,
                                   unsigned char* out) {
    *out++ = '"';
    // extra 0 means no byte needs escaping, so the text is copied in one block.
    if (extra == 0) {
        memcpy(out, text, length);
        out += length;
    } else {
        out = write_escaped(text, out);
    }
    *out++ = '"';
    return out;
}

static cJSON_bool print_string_ptr(const unsigned char* text, printbuffer* p) {
    // A null text prints as "". Room is asked for the text, its escapes, two quotes and a NUL;
    // offset then moves past the quoted text only, so the next piece overwrites the NUL.
    if (!text) return append(p, "\"\"", 2);
    size_t extra;
    size_t length = measure_text(text, &extra);
    unsigned char* out = ensure(p, length + extra + 3);
    if (!out) return 0;
    out = write_quoted(text, length, extra, out);
    *out = '\0';
    p->offset += length + extra + 2;
    return 1;
}

static cJSON_bool print_string(const cJSON* item, printbuffer* p) {
    return print_string_ptr(reinterpret_cast<const unsigned char*>(item->valuestring), p);
}

static cJSON_bool print_value(const cJSON* item, printbuffer* p);

static cJSON_bool print_array(const cJSON* item, printbuffer* p) {
    // Elements are joined by ", " when formatted and by "," otherwise, as only the first byte of
    // ", " is appended. depth rises so that objects nested inside indent one level deeper.
    if (!append(p, "[", 1)) return 0;
    ++p->depth;
    for (const cJSON* child = item->child; child; child = child->next) {
        if (!print_value(child, p)) return 0;
        if (child->next && !append(p, ", ", p->format ? 2 : 1)) return 0;
    }
    if (!append(p, "]", 1)) return 0;
    --p->depth;
    return 1;
}

// The place for `size` bytes and a NUL when the buffer holds them as it
// stands, else null. Where this grants a run of pieces at once, `ensure` would
// have granted each of them without growth, so writing them together gives the
// same bytes, growth and failures as writing them one by one.
static unsigned char* room_in_place(const printbuffer* p, size_t size) {
    if (!p->buffer || p->offset >= p->length) return nullptr;
    // The strict comparison accepts exactly the sizes for which append would succeed without
    // growing the buffer.
    if (size >= p->length - p->offset - 1) return nullptr;
    return p->buffer + p->offset;
}

// A member's indentation, key and separator with one request for room when
// they fit, else piece by piece (which may grow the buffer or fail).
static cJSON_bool print_member_head(const cJSON* member, printbuffer* p) {
    const unsigned char* key = reinterpret_cast<const unsigned char*>(member->string);
    // For key "a" at depth 1, formatted: 1 tab, 1 byte of key, 2 quotes and the 2-byte ":\t" make
    // a 6-byte head.
    size_t tabs = p->format ? p->depth : 0;
    size_t extra = 0;
    size_t length = key ? measure_text(key, &extra) : 0;
    size_t separator = p->format ? 2 : 1;
    size_t head = tabs + length + extra + 2 + separator;
    unsigned char* out = room_in_place(p, head);
    if (out) {
        memset(out, '\t', tabs);
        out = write_quoted(key ? key : reinterpret_cast<const unsigned char*>(""), length, extra,
                           out + tabs);
        // An unformatted separator of 1 copies only ':'.
        memcpy(out, ":\t", separator);
        out[separator] = '\0';
        p->offset += head;
        return 1;
    }
    // Fallback when the head does not fit in place: the same bytes written piece by piece, growing
    // the buffer as needed.
    if (p->format && !append_tabs(p, p->depth)) return 0;
    if (!print_string_ptr(key, p)) return 0;
    return append(p, ":\t", separator);
}

static cJSON_bool print_member(const cJSON* member, printbuffer* p) {
    if (!print_member_head(member, p)) return 0;
    if (!print_value(member, p)) return 0;
    char after[2];
    size_t count = 0;
    // The member is followed by "," only when another member comes and by "\n" only when
    // formatted; with neither, append writes just the NUL.
    if (member->next) after[count++] = ',';
    if (p->format) after[count++] = '\n';
    return append(p, after, count);
}

// The closing indentation and '}' with one request for room when they fit.
static cJSON_bool print_object_close(printbuffer* p) {
    // depth still counts this object, so the closing brace is indented one level less than its
    // members.
    size_t tabs = p->format ? p->depth - 1 : 0;
    unsigned char* out = room_in_place(p, tabs + 1);
    if (out) {
        memset(out, '\t', tabs);
        out[tabs] = '}';
        out[tabs + 1] = '\0';
        p->offset += tabs + 1;
        return 1;
    }
    if (p->format && !append_tabs(p, tabs)) return 0;
    return append(p, "}", 1);
}

static cJSON_bool print_object(const cJSON* item, printbuffer* p) {
    // Unformatted output keeps only the '{'. Formatted, {"a":1} prints as a brace, a newline, a
    // tab, "a" with its quotes, ':', a tab, 1, a newline and the closing brace.
    if (!append(p, "{\n", p->format ? 2 : 1)) return 0;
    ++p->depth;
    for (const cJSON* member = item->child; member; member = member->next) {
        if (!print_member(member, p)) return 0;
    }
    if (!print_object_close(p)) return 0;
    --p->depth;
    return 1;
}

static cJSON_bool print_value(const cJSON* item, printbuffer* p) {
    // A null buffer here means an earlier growth failed, so the print stops.
    if (!item || !p->buffer) return 0;
    switch (type_byte(item)) {
        case cJSON_TypeNull: return append(p, "null", 4);
        case cJSON_TypeFalse: return append(p, "false", 5);
        case cJSON_TypeTrue: return append(p, "true", 4);
        case cJSON_TypeNumber: return print_number(item, p);
        case cJSON_TypeString: return print_string(item, p);
        case cJSON_TypeArray: return print_array(item, p);
        case cJSON_TypeObject: return print_object(item, p);
        case cJSON_TypeRaw:
            // Raw text is written as it stands, without escaping or checks; a raw node without
            // text fails the print.
            if (!item->valuestring) return 0;
            return append(p, item->valuestring, strlen(item->valuestring));
        // Any other type byte, invalid included, fails the print.
        default: return 0;
    }
}

static char* print(const cJSON* item, cJSON_bool format, const internal_hooks* hooks) {
    // Starts with a 256-byte buffer grown by ensure; on success the result is cut to exact size
    // and print_len records its length. The caller owns the result and frees it with cJSON_free.
    printbuffer p = {nullptr, kDefaultBufferSize, 0, 0, 0, format, *hooks};
    p.buffer = static_cast<unsigned char*>(hooks->allocate(kDefaultBufferSize));
    if (!p.buffer) return nullptr;
    if (!print_value(item, &p)) {
        if (p.buffer) hooks->deallocate(p.buffer);
        return nullptr;
    }
    update_offset(&p);
    print_len = p.offset;

    if (hooks->reallocate) {
        void* exact = hooks->reallocate(p.buffer, p.offset + 1);
        // When the shrinking realloc fails, the buffer is freed and null returned.
        if (!exact) hooks->deallocate(p.buffer);
        return static_cast<char*>(exact);
    }
    unsigned char* exact = static_cast<unsigned char*>(hooks->allocate(p.offset + 1));
    if (exact) {
        memcpy(exact, p.buffer, p.offset);
        exact[p.offset] = '\0';
    }
    hooks->deallocate(p.buffer);
    return reinterpret_cast<char*>(exact);
}

char* cJSON_Print(const cJSON* item) { return print(item, 1, &global_hooks); }

char* cJSON_PrintUnformatted(const cJSON* item) { return print(item, 0, &global_hooks); }

char* cJSON_PrintBuffered(const cJSON* item, int prebuffer, cJSON_bool fmt) {
    // Starts with prebuffer bytes, which may be 0; the returned buffer keeps whatever size growth
    // left it and print_len is not updated. The caller frees it with cJSON_free.
    if (prebuffer < 0) return nullptr;
    printbuffer p = {nullptr, static_cast<size_t>(prebuffer), 0, 0, 0, fmt, global_hooks};
    p.buffer = static_cast<unsigned char*>(global_hooks.allocate(static_cast<size_t>(prebuffer)));
    if (!p.buffer) return nullptr;
    if (!print_value(item, &p)) {
        if (p.buffer) global_hooks.deallocate(p.buffer);
        return nullptr;
    }
    return reinterpret_cast<char*>(p.buffer);
}

cJSON_bool cJSON_PrintPreallocated(cJSON* item, char* buffer, const int length,
                                   const cJSON_bool format) {
    // With noalloc set, printing fails when the text and its NUL do not fit in length bytes; the
    // caller's buffer is never freed or replaced here.
    if (length < 0 || !buffer) return 0;
    printbuffer p = {reinterpret_cast<unsigned char*>(buffer), static_cast<size_t>(length), 0, 0,
                     1, format, global_hooks};
    return print_value(item, &p);
}

size_t cJSON_GetPrintLen(void) { return print_len; }

/* -------------------------------------------------------------- editing */

cJSON* cJSON_DetachItemViaPointer(cJSON* parent, cJSON* item) {
    // Unlinks item while keeping the first child's prev pointing at the last child; item must be a
    // child of parent. The caller owns the returned node and must delete or reinsert it.
    if (!parent || !item) return nullptr;
    // A node that is in no list (prev null) cannot be unlinked.
    if (item != parent->child && !item->prev) return nullptr;
    if (item != parent->child) item->prev->next = item->next;
    // When item was the first child, its next inherits item->prev, the last child, so the new
    // first child still points at the last.
    if (item->next) item->next->prev = item->prev;
    if (item == parent->child) {
        parent->child = item->next;
    } else if (!item->next) {
        // Removing the last child moves the first child's prev back to the new last.
        parent->child->prev = item->prev;
    }
    item->next = nullptr;
    item->prev = nullptr;
    return item;
}

cJSON* cJSON_DetachItemFromArray(cJSON* array, int which) {
    if (which < 0) return nullptr;
    return cJSON_DetachItemViaPointer(array, get_array_item(array, static_cast<size_t>(which)));
}

cJSON* cJSON_DetachItemFromObject(cJSON* object, const char* string) {
    return cJSON_DetachItemViaPointer(object, cJSON_GetObjectItem(object, string));
}

cJSON* cJSON_DetachItemFromObjectCaseSensitive(cJSON* object, const char* string) {
    return cJSON_DetachItemViaPointer(object, cJSON_GetObjectItemCaseSensitive(object, string));
}

void cJSON_DeleteItemFromArray(cJSON* array, int which) {
    // A missing index detaches nothing and cJSON_Delete of null does nothing.
    cJSON_Delete(cJSON_DetachItemFromArray(array, which));
}

void cJSON_DeleteItemFromObject(cJSON* object, const char* string) {
    cJSON_Delete(cJSON_DetachItemFromObject(object, string));
}

void cJSON_DeleteItemFromObjectCaseSensitive(cJSON* object, const char* string) {
    cJSON_Delete(cJSON_DetachItemFromObjectCaseSensitive(object, string));
}

cJSON_bool cJSON_InsertItemInArray(cJSON* array, int which, cJSON* newitem) {
    // Inserts newitem before element which; an index at or past the end appends, and index 0 makes
    // it the first child.
    if (which < 0 || !newitem) return 0;
    cJSON* after = get_array_item(array, static_cast<size_t>(which));
    if (!after) return add_item_to_array(array, newitem);
    if (after == newitem) return 0;
    newitem->next = after;
    // When after is the first child, after->prev is the last child, so newitem, the new first
    // child, inherits the pointer to the last.
    newitem->prev = after->prev;
    after->prev = newitem;
    if (after == array->child) {
        array->child = newitem;
    } else {
        newitem->prev->next = newitem;
    }
    return 1;
}

cJSON_bool cJSON_ReplaceItemViaPointer(cJSON* parent, cJSON* item, cJSON* replacement) {
    // replacement takes item's place and links, and item is deleted with its whole subtree.
    // Passing item as its own replacement returns 1 and changes nothing.
    if (!parent || !item || !replacement) return 0;
    if (item == replacement) return 1;
    // A node that is in no list (prev null) has no place to take.
    if (!item->prev) return 0;
    replacement->next = item->next;
    replacement->prev = item->prev;
    if (replacement->next) replacement->next->prev = replacement;
    if (parent->child == item) {
        // item was the only child, whose prev pointed at itself, so replacement points at itself.
        if (parent->child->prev == item) replacement->prev = replacement;
        parent->child = replacement;
    } else {
        replacement->prev->next = replacement;
        // When the last child is replaced, the first child's prev must point at the replacement.
        if (!replacement->next) parent->child->prev = replacement;
    }
    item->next = nullptr;
    item->prev = nullptr;
    cJSON_Delete(item);
    return 1;
}

cJSON_bool cJSON_ReplaceItemInArray(cJSON* array, int which, cJSON* newitem) {
    if (which < 0) return 0;
    cJSON* item = get_array_item(array, static_cast<size_t>(which));
    if (!item) return 0;
    return cJSON_ReplaceItemViaPointer(array, item, newitem);
}

static cJSON_bool replace_item_in_object(cJSON* object, const char* string, cJSON* newitem,
                                         bool case_sensitive) {
    // newitem receives its own copy of the key before the search, then the first member matching
    // string is replaced; no matching member returns 0.
    if (!newitem || !string) return 0;
    char* key = cJSON_strdup(string, &global_hooks);
    if (!key) return 0;
    if (!(newitem->type & cJSON_FlagConstKey) && newitem->string) {
        cJSON_free(newitem->string);
    }
    newitem->string = key;
    newitem->type &= ~cJSON_FlagConstKey;
    cJSON* item = get_object_item(object, string, case_sensitive);
    if (!item) return 0;
    return cJSON_ReplaceItemViaPointer(object, item, newitem);
}

cJSON_bool cJSON_ReplaceItemInObject(cJSON* object, const char* string, cJSON* newitem) {
    return replace_item_in_object(object, string, newitem, false);
}

cJSON_bool cJSON_ReplaceItemInObjectCaseSensitive(cJSON* object, const char* string,
                                                  cJSON* newitem) {
    return replace_item_in_object(object, string, newitem, true);
}

// An exact integer node is turned back into a double node, so that it prints
// the new value instead of its former integer.
double cJSON_SetNumberHelper(cJSON* object, double number) {
    object->valuedouble = number;
    object->valueint = clamp_to_int(number);
    if (object->numbertype == 2) {
        object->numbertype = 0;
        object->valuelonglong = 0;
    }
    return number;
}

char* cJSON_SetValuestring(cJSON* object, const char* valuestring) {
    // Only string nodes that own their text are changed. Text no longer than the current one is
    // copied into the existing buffer, with memmove because the new text may lie inside the old;
    // longer text gets a fresh copy and the old one is freed.
    if (!object || !valuestring) return nullptr;
    if (!(object->type & cJSON_TypeString) || (object->type & cJSON_FlagReference)) return nullptr;
    size_t new_length = strlen(valuestring);
    if (object->valuestring && new_length <= strlen(object->valuestring)) {
        memmove(object->valuestring, valuestring, new_length + 1);
        return object->valuestring;
    }
    char* copy = cJSON_strdup(valuestring, &global_hooks);
    if (!copy) return nullptr;
    if (object->valuestring) cJSON_free(object->valuestring);
    object->valuestring = copy;
    return copy;
}

/* ---------------------------------------------------- copying, comparing */

static cJSON* duplicate_node(const cJSON* item) {
    // The reference flag is cleared, so the copy owns fresh copies of its texts; a constant key is
    // shared by pointer, since no node ever frees it. child, next and prev stay null.
    cJSON* copy = cJSON_New_Item(&global_hooks);
    if (!copy) return nullptr;
    copy->type = item->type & ~cJSON_FlagReference;
    copy->valueint = item->valueint;
    copy->valuedouble = item->valuedouble;
    copy->numbertype = item->numbertype;
    copy->valuelonglong = item->valuelonglong;
    if (item->valuestring) {
        copy->valuestring = cJSON_strdup(item->valuestring, &global_hooks);
        if (!copy->valuestring) {
            cJSON_Delete(copy);
            return nullptr;
        }
    }
    if (item->string) {
        copy->string = (item->type & cJSON_FlagConstKey)
                           ? item->string
                           : cJSON_strdup(item->string, &global_hooks);
        if (!copy->string) {
            cJSON_Delete(copy);
            return nullptr;
        }
    }
    return copy;
}

cJSON* cJSON_Duplicate(const cJSON* item, cJSON_bool recurse) {
    // With recurse 0 only the node is copied and child stays null even for containers; the copy is
    // standalone and owned by the caller.
    if (!item) return nullptr;
    cJSON* copy = duplicate_node(item);
    if (!copy || !recurse) return copy;
    cJSON* tail = nullptr;
    for (const cJSON* child = item->child; child; child = child->next) {
        cJSON* child_copy = cJSON_Duplicate(child, 1);
        // On failure the copy is deleted together with the children already linked to it.
        if (!child_copy) {
            cJSON_Delete(copy);
            return nullptr;
        }
        if (tail) {
            tail->next = child_copy;
            child_copy->prev = tail;
        } else {
            copy->child = child_copy;
        }
        tail = child_copy;
    }
    if (copy->child) copy->child->prev = tail;
    return copy;
}

// Infinities are equal only to themselves: the tolerance test alone would
// call two equal infinities unequal (NaN difference) and opposite ones equal.
static bool compare_double(double a, double b) {
    // Exactly equal values, and 0 against -0, end here without the tolerance test.
    if (a == b) return true;
    if (std::isinf(a) || std::isinf(b)) return false;
    double larger = fabs(a) > fabs(b) ? fabs(a) : fabs(b);
    // Tolerance of one DBL_EPSILON of the larger magnitude: 0.1 + 0.2 and 0.3 differ by about
    // 5.6e-17, within 0.3 times 2.2e-16, about 6.7e-17, so they are equal.
    return fabs(a - b) <= larger * 2.220446049250313e-16;
}

// Every member of `a` has an equal member under the same key in `b`.
static bool object_members_found(const cJSON* a, const cJSON* b, cJSON_bool case_sensitive) {
    // Each member is matched with the first member of b under its key, so duplicate keys in b are
    // compared against the first only.
    for (const cJSON* member = a->child; member; member = member->next) {
        const cJSON* other = get_object_item(b, member->string, case_sensitive != 0);
        if (!other || !cJSON_Compare(member, other, case_sensitive)) return false;
    }
    return true;
}

cJSON_bool cJSON_Compare(const cJSON* a, const cJSON* b, cJSON_bool case_sensitive) {
    // Flag bits are ignored, so a reference compares as its plain type; an unknown type is unequal
    // even to itself.
    if (!a || !b || type_byte(a) != type_byte(b)) return 0;
    switch (type_byte(a)) {
        case cJSON_TypeFalse: case cJSON_TypeTrue: case cJSON_TypeNull: case cJSON_TypeNumber:
        case cJSON_TypeString: case cJSON_TypeRaw: case cJSON_TypeArray: case cJSON_TypeObject:
            break;
        default:
            return 0;
    }
    if (a == b) return 1;
    switch (type_byte(a)) {
        case cJSON_TypeNumber:
            // Exact integer nodes compare through valuedouble, so 9007199254740993 and
            // 9007199254740992 compare equal.
            return compare_double(a->valuedouble, b->valuedouble);
        case cJSON_TypeString:
        case cJSON_TypeRaw:
            if (!a->valuestring || !b->valuestring) return 0;
            return strcmp(a->valuestring, b->valuestring) == 0;
        case cJSON_TypeArray: {
            const cJSON* x = a->child;
            const cJSON* y = b->child;
            for (; x && y; x = x->next, y = y->next) {
                if (!cJSON_Compare(x, y, case_sensitive)) return 0;
            }
            // Equal only when both lists end together, so arrays of different length differ.
            return x == y;
        }
        case cJSON_TypeObject:
            // Checking both directions catches members of b that a lacks.
            return object_members_found(a, b, case_sensitive) &&
                   object_members_found(b, a, case_sensitive);
        default:
            // null, true and false of the same type are always equal.
            return 1;
    }
}
