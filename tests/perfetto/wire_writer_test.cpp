// The hand encoder's wire format, written as the bytes themselves: tags,
// varints at their length edges, fixed64, texts, and nested messages whose
// length prefix outgrows the one byte reserved for it.
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "trace_file.h"
#include "wire_writer.h"

namespace {

struct Case {
    const char *what;
    std::function<void(wire_writer &)> write;
    // Written with spaces between bytes, as hex() prints them, so both sides compare as text.
    std::string bytes;  // hex, as unhex reads it
};

std::string written(const std::function<void(wire_writer &)> &write)
{
    // A fresh writer per case, so no bytes carry over between cases.
    wire_writer out;
    write(out);
    return std::string(out.data(), out.size());
}

// A nested field 4 holding `length` bytes of text in field 2.
std::function<void(wire_writer &)> nested_text(size_t length)
{
    return [length](wire_writer &out) {
        // open() returns the position close() needs to fill in the length. The file's cases check
        // the prefix when it outgrows one byte.
        const size_t start = out.open(4);
        out.string_field(2, std::string(length, 'a').c_str());
        out.close(start);
    };
}

std::string as(size_t count, const char *byte)
{
    // Each byte is preceded by a space, so the result can be appended straight after a prefix such
    // as "22 7F 12 7D".
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += std::string(" ") + byte;
    return text;
}

TEST(WireWriter, WritesTagsAndValues)
{
    // Traced: 300 is binary 10 0101100, so the low seven bits give 0x2C | 0x80 = AC and the rest
    // gives 02. A negative int is sign-extended to 64 bits, so -1 needs ten bytes. Field 16 varint
    // has tag 16 << 3 = 128, which takes two bytes, 80 01. Text of 125 plus its tag and length
    // byte is 127, which fits one length byte; 126 makes 128, which needs two.
    const Case kCases[] = {
        {"varint 0", [](wire_writer &o) { o.uint_field(1, 0); }, "08 00"},
        {"varint 127", [](wire_writer &o) { o.uint_field(1, 127); }, "08 7F"},
        {"varint 128", [](wire_writer &o) { o.uint_field(1, 128); }, "08 80 01"},
        {"varint 300", [](wire_writer &o) { o.uint_field(1, 300); }, "08 AC 02"},
        {"varint 2^32", [](wire_writer &o) { o.uint_field(1, 1ULL << 32); }, "08 80 80 80 80 10"},
        {"varint max", [](wire_writer &o) { o.uint_field(1, UINT64_MAX); }, "08 FF FF FF FF FF FF FF FF FF 01"},
        {"negative int, ten bytes", [](wire_writer &o) { o.int_field(2, -1); }, "10 FF FF FF FF FF FF FF FF FF 01"},
        {"least int64", [](wire_writer &o) { o.int_field(2, INT64_MIN); }, "10 80 80 80 80 80 80 80 80 80 01"},
        {"field 15, one tag byte", [](wire_writer &o) { o.uint_field(15, 1); }, "78 01"},
        {"field 16, two tag bytes", [](wire_writer &o) { o.uint_field(16, 1); }, "80 01 01"},
        {"largest field number", [](wire_writer &o) { o.uint_field((1u << 29) - 1, 1); }, "F8 FF FF FF 0F 01"},
        {"fixed64 little-endian", [](wire_writer &o) { o.fixed64_field(47, 0x0102030405060708ULL); },
         "F9 02 08 07 06 05 04 03 02 01"},
        {"fixed64 max", [](wire_writer &o) { o.fixed64_field(1, UINT64_MAX); }, "09 FF FF FF FF FF FF FF FF"},
        {"text", [](wire_writer &o) { o.string_field(6, "ab"); }, "32 02 61 62"},
        {"empty text", [](wire_writer &o) { o.string_field(6, ""); }, "32 00"},
        {"empty message", [](wire_writer &o) { o.close(o.open(4)); }, "22 00"},
        {"message of 127 bytes", nested_text(125), "22 7F 12 7D" + as(125, "61")},
        {"message of 128 bytes", nested_text(126), "22 80 01 12 7E" + as(126, "61")},
        {"message of 16384 bytes", nested_text(16381), "22 80 80 01 12 FD 7F" + as(16381, "61")},
        {"fields in the order written",
         [](wire_writer &o) {
             o.uint_field(10, 1);
             o.uint_field(3, 2);
         },
         "50 01 18 02"},
        {"nested twice, both prefixes grow",
         [](wire_writer &o) {
             // Inner: tag, two length bytes (C8 01 = 200) and 200 bytes make 203 = CB 01. Outer:
             // 40 05, tag 22, two length bytes and 203 make 208 = D0 01.
             const size_t outer = o.open(1);
             o.uint_field(8, 5);
             nested_text(200)(o);
             o.close(outer);
         },
         "0A D0 01 40 05 22 CB 01 12 C8 01" + as(200, "61")},
    };
    for (const Case &c : kCases)
        EXPECT_EQ(hex(written(c.write)), hex(unhex(c.bytes))) << c.what;
}

// The buffer keeps its size between packets; clear() starts the next one.
TEST(WireWriter, ClearStartsAnew)
{
    wire_writer out;
    // The 20000-byte message grows the buffer; clear() must reset the size so that only the next
    // field remains.
    nested_text(20000)(out);
    out.clear();
    out.uint_field(1, 1);
    EXPECT_EQ(hex(std::string(out.data(), out.size())), "08 01");
}

} // namespace
