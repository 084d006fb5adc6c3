#include "batch_reader.h"

#include <algorithm>
#include <cstring>

namespace {

// Deeper texts are rare enough to leave to the tree conversion, and the
// reader's recursion stays small.
const int kMaxDepth = 64;
// 2^63, the magnitude of the least 64-bit integer; and a magnitude that may
// take one more digit without overflowing.
const unsigned long long kMinMagnitude = 9223372036854775808ULL;
const unsigned long long kMagnitudeLimit = 1000000000000000000ULL;

// Reads the shapes listed in batch_reader.h.
struct Reader {
    char *at;           // the next byte; the text ends at its first NUL (the
                        // tree parser reads no further)
    const char *start;
    std::vector<Value> &values;
};

// Every byte from 1 to ' ' is space to the tree parser.
void skip_space(Reader &in)
{
    while (static_cast<unsigned char>(*in.at - 1) < ' ')
        ++in.at;
}

// The text between the quotes, its size, and whether it prints as it is.
bool read_string(Reader &in, const char *&out, uint32_t &size, bool &plain)
{
    if (*in.at != '"')
        return false;
    char *end = in.at + 1;
    unsigned char lowest = 0xFF;
    for (char c = *end; c != '"' && c != '\\' && c != '\0'; c = *++end)
        lowest = std::min(lowest, static_cast<unsigned char>(c));
    if (*end != '"')
        return false;
    *end = '\0';
    out = in.at + 1;
    size = static_cast<uint32_t>(end - out);
    plain = lowest >= ' ';
    in.at = end + 1;
    return true;
}

bool is_number_char(char c)
{
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'e' || c == 'E' || c == '.';
}

// A plain integer: optional '-', digits without a leading zero (but "0"),
// not "-0", inside 64 bits, and no number character after it.
bool read_number(Reader &in, long long &out)
{
    const char *first = in.at;
    const bool negative = *first == '-';
    const char *digits = first + (negative ? 1 : 0);
    const char *end = digits;
    unsigned long long magnitude = 0;
    for (; *end >= '0' && *end <= '9'; ++end) {
        if (magnitude > kMagnitudeLimit)
            return false;
        magnitude = magnitude * 10 + static_cast<unsigned>(*end - '0');
    }
    const std::size_t count = static_cast<std::size_t>(end - digits);
    if (count == 0 || (digits[0] == '0' && (count > 1 || negative)) || is_number_char(*end))
        return false;
    if (magnitude > (negative ? kMinMagnitude : kMinMagnitude - 1))
        return false;
    out = static_cast<long long>(negative ? 0 - magnitude : magnitude);
    in.at += end - first;
    return true;
}

bool read_literal(Reader &in, const char *word, std::size_t size)
{
    if (std::strncmp(in.at, word, size) != 0)
        return false;
    in.at += size;
    return true;
}

bool read_value(Reader &in, uint32_t index, int depth);

// Members (with keys) or elements, up to `close`.
bool read_items(Reader &in, uint32_t parent, char close, int depth)
{
    ++in.at;
    skip_space(in);
    if (*in.at == close) {
        ++in.at;
        return true;
    }
    uint32_t previous = 0;
    for (;;) {
        const uint32_t index = static_cast<uint32_t>(in.values.size());
        in.values.push_back(Value{});
        if (previous == 0)
            in.values[parent].child = index;
        else
            in.values[previous].next = index;
        previous = index;
        skip_space(in);
        if (close == '}') {
            Value &member = in.values[index];
            if (!read_string(in, member.key, member.key_size, member.key_plain))
                return false;
            skip_space(in);
            if (*in.at != ':')
                return false;
            ++in.at;
            skip_space(in);
        }
        if (!read_value(in, index, depth + 1))
            return false;
        skip_space(in);
        if (*in.at == close) {
            ++in.at;
            return true;
        }
        if (*in.at != ',')
            return false;
        ++in.at;
    }
}

bool read_value(Reader &in, uint32_t index, int depth)
{
    if (depth > kMaxDepth)
        return false;
    in.values[index].begin = static_cast<uint32_t>(in.at - in.start);
    const char c = *in.at;
    bool read = false;
    ValueKind kind = ValueKind::Null;
    // Held only where no value is added: the list may move then.
    Value &value = in.values[index];
    if (c == '"') {
        uint32_t size = 0;
        read = read_string(in, value.text, size, value.text_plain);
        kind = ValueKind::String;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
        value.text = in.at;
        read = read_number(in, value.number);
        kind = ValueKind::Number;
    } else if (c == '{' || c == '[') {
        kind = c == '{' ? ValueKind::Object : ValueKind::Array;
        read = read_items(in, index, c == '{' ? '}' : ']', depth);
    } else if (c == 'n') {
        read = read_literal(in, "null", 4);
    } else if (c == 't') {
        read = read_literal(in, "true", 4);
        kind = ValueKind::True;
    } else if (c == 'f') {
        read = read_literal(in, "false", 5);
        kind = ValueKind::False;
    }
    in.values[index].kind = kind;
    in.values[index].end = static_cast<uint32_t>(in.at - in.start);
    return read;
}

}  // namespace

bool BatchReader::read(std::string &batch)
{
    values_.clear();
    Reader in{&batch[0], batch.c_str(), values_};
    skip_space(in);
    if (*in.at != '[')
        return false;
    values_.push_back(Value{});
    if (read_value(in, 0, 0))
        return true;
    // The reader never passes the text's end, so every NUL before where it
    // stopped is a quote it replaced.
    std::replace(&batch[0], in.at, '\0', '"');
    return false;
}

std::string original_text(const std::string &batch, uint32_t begin, uint32_t end)
{
    // Inside a record every NUL is a quote the reader replaced.
    std::string text(batch, begin, end - begin);
    std::replace(text.begin(), text.end(), '\0', '"');
    return text;
}
