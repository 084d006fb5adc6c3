#include "batch_reader.h"

#include <algorithm>
#include <cstddef>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// Deeper texts are rare enough to leave to the tree conversion, and the
// reader's stack of open objects and arrays stays small.
const int kMaxDepth = 64;
// 2^63, the magnitude of the least 64-bit integer.
const unsigned long long kMinMagnitude = 9223372036854775808ULL;
// 19 digits never overflow 64 bits; more, without a leading zero, are at
// least 10^19, beyond any 64-bit integer.
const std::ptrdiff_t kMaxDigits = 19;
// Values the list grows by when full: the new ones are zeroed only to be
// written again, so not many more than a batch needs.
const std::size_t kGrowth = 256;

// What a byte is to the loops over strings and numbers: one look-up for the
// bytes they stop at rather than a compare for each.
enum : unsigned char {
    kStringEnd = 1,   // '"'; a backslash or NUL, which leave the text to the tree
    kControl = 2,     // below ' ': the string needs escapes to print
    kNumberChar = 4,  // [0-9+-eE.]: the tree would read a longer number
};

struct ByteClasses {
    unsigned char of[256];

    constexpr ByteClasses() : of()
    {
        for (int c = 1; c < ' '; ++c)
            of[c] = kControl;
        of[0] = of['"'] = of['\\'] = kStringEnd;
        for (int c = '0'; c <= '9'; ++c)
            of[c] = kNumberChar;
        of['+'] = of['-'] = of['e'] = of['E'] = of['.'] = kNumberChar;
    }
    unsigned char operator[](char c) const { return of[static_cast<unsigned char>(c)]; }
};

constexpr ByteClasses kByte;

// Every byte from 1 to ' ' is space to the tree parser.
inline void skip_space(char *&at)
{
    while (static_cast<unsigned char>(*at - 1) < ' ')
        ++at;
}

// The first byte from `at` that is '"', '\\' or below ' '. Sixteen bytes at a
// time while they lie inside the buffer, which ends at `limit`; then one by
// one up to the terminator, which stops the scan.
inline char *string_stop(char *at, const char *limit)
{
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(' ' - 1);
    for (; limit - at >= 16; at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
        // A byte below ' ' is the least of itself and ' ' - 1.
        const __m128i stops = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
            _mm_cmpeq_epi8(_mm_min_epu8(bytes, control), bytes));
        if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops)))
            return at + __builtin_ctz(mask);
    }
#endif
    while ((kByte[*at] & (kStringEnd | kControl)) == 0)
        ++at;
    return at;
}

// The closing quote of the string whose text starts at `text`, or null when a
// backslash or the text's end comes first; `plain` when no byte is below ' '.
inline char *string_end(char *text, const char *limit, bool &plain)
{
    plain = true;
    for (char *at = text;; ++at) {
        at = string_stop(at, limit);
        if (*at == '"')
            return at;
        if (kByte[*at] != kControl)
            return nullptr;
        plain = false;
    }
}

// A plain integer: optional '-', digits without a leading zero (but "0"),
// not "-0", inside 64 bits, and no number character after it.
inline bool read_number(char *&at, long long &out)
{
    const bool negative = *at == '-';
    char *digits = at + (negative ? 1 : 0);
    char *end = digits;
    unsigned long long magnitude = 0;
    // Wraps past 19 digits, which the count then refuses.
    for (unsigned digit; (digit = static_cast<unsigned char>(*end) - '0') <= 9; ++end)
        magnitude = magnitude * 10 + digit;
    const std::ptrdiff_t count = end - digits;
    if (count == 0 || count > kMaxDigits || (digits[0] == '0' && (count > 1 || negative)) ||
        (kByte[*end] & kNumberChar) != 0)
        return false;
    if (magnitude > (negative ? kMinMagnitude : kMinMagnitude - 1))
        return false;
    out = static_cast<long long>(negative ? 0 - magnitude : magnitude);
    at = end;
    return true;
}

// Passes `c` and the space before it. Compact texts have none, so `c` is
// looked for first.
inline bool pass(char *&at, char c)
{
    if (*at != c) {
        skip_space(at);
        if (*at != c)
            return false;
    }
    ++at;
    return true;
}

// Every field but the key, the place and the next one.
inline void fill(Value &value, ValueKind kind, const char *text, bool plain, long long number, uint32_t child)
{
    value.kind = kind;
    value.text = text;
    value.text_plain = plain;
    value.number = number;
    value.child = child;
}

}  // namespace

bool BatchReader::read(std::string &batch)
{
    char *const start = &batch[0];
    // The buffer's end, its terminator included.
    const char *const limit = start + batch.size() + 1;
    char *at = start;
    skip_space(at);
    if (*at != '[') {
        values_.clear();
        return false;
    }
    // The last batch's values are written over, every field of each; the
    // list grows only when this batch has more.
    Value *v = values_.data();
    std::size_t room = values_.size();
    uint32_t n = 0;
    // The values read are of depth `depth`, the members or elements of
    // `parent`, which `close` ends; `last` is the latest of them. The objects
    // and arrays around `parent` wait in `outer`, outermost first; the top
    // array's parent is none, and nothing closes it.
    struct Open {
        uint32_t parent;
        char close;
    };
    Open outer[kMaxDepth];
    int depth = 0;
    uint32_t parent = 0;
    uint32_t last = 0;
    char close = '\0';

    auto accept = [&] {
        v[0].next = 0;
        values_.resize(n);
        return true;
    };
    auto refuse = [&] {
        values_.resize(n);
        // The reader never passes the text's end, so every NUL before where
        // it stopped is a quote it replaced.
        std::replace(start, at, '\0', '"');
        return false;
    };

    for (;;) {
        // At a member or an element, or the top array.
        if (n == room) {
            values_.resize(room + kGrowth);
            v = values_.data();
            room = values_.size();
        }
        const uint32_t index = n++;
        last = index;
        // Held only until the next value is added: the list may move then.
        Value &value = v[index];
        if (close == '}') {
            if (!pass(at, '"'))
                return refuse();
            char *end = string_end(at, limit, value.key_plain);
            if (end == nullptr)
                return refuse();
            *end = '\0';
            value.key = at;
            value.key_size = static_cast<uint32_t>(end - at);
            at = end + 1;
            if (!pass(at, ':'))
                return refuse();
        } else {
            value.key = nullptr;
            value.key_size = 0;
            value.key_plain = false;
        }
        skip_space(at);
        value.begin = static_cast<uint32_t>(at - start);
        const char c = *at;
        if ((c >= '0' && c <= '9') || c == '-') {
            char *first = at;
            long long number = 0;
            if (!read_number(at, number))
                return refuse();
            fill(value, ValueKind::Number, first, false, number, 0);
        } else if (c == '"') {
            bool plain = false;
            char *end = string_end(at + 1, limit, plain);
            if (end == nullptr)
                return refuse();
            *end = '\0';
            fill(value, ValueKind::String, at + 1, plain, 0, 0);
            at = end + 1;
        } else if (c == '{' || c == '[') {
            const ValueKind kind = c == '{' ? ValueKind::Object : ValueKind::Array;
            const char ends = c == '{' ? '}' : ']';
            ++at;
            skip_space(at);
            if (*at != ends) {
                // Its members or elements would be one deeper than allowed.
                if (depth == kMaxDepth)
                    return refuse();
                fill(value, kind, nullptr, false, 0, n);
                outer[depth++] = Open{parent, close};
                parent = index;
                close = ends;
                continue;
            }
            ++at;
            fill(value, kind, nullptr, false, 0, 0);
            if (depth == 0) {
                value.end = static_cast<uint32_t>(at - start);
                return accept();
            }
        } else if (c == 'n' && at[1] == 'u' && at[2] == 'l' && at[3] == 'l') {
            fill(value, ValueKind::Null, nullptr, false, 0, 0);
            at += 4;
        } else if (c == 't' && at[1] == 'r' && at[2] == 'u' && at[3] == 'e') {
            fill(value, ValueKind::True, nullptr, false, 0, 0);
            at += 4;
        } else if (c == 'f' && at[1] == 'a' && at[2] == 'l' && at[3] == 's' && at[4] == 'e') {
            fill(value, ValueKind::False, nullptr, false, 0, 0);
            at += 5;
        } else {
            return refuse();
        }
        value.end = static_cast<uint32_t>(at - start);

        // After a value: the objects and arrays it ends, then the next value.
        for (;;) {
            skip_space(at);
            if (*at == ',')
                break;
            if (*at != close)
                return refuse();
            ++at;
            v[last].next = 0;
            v[parent].end = static_cast<uint32_t>(at - start);
            // The top array ends what the reader reads.
            if (--depth == 0)
                return accept();
            last = parent;
            parent = outer[depth].parent;
            close = outer[depth].close;
        }
        ++at;
        v[last].next = n;
    }
}

std::string original_text(const std::string &batch, uint32_t begin, uint32_t end)
{
    // Inside a record every NUL is a quote the reader replaced.
    std::string text(batch, begin, end - begin);
    std::replace(text.begin(), text.end(), '\0', '"');
    return text;
}
