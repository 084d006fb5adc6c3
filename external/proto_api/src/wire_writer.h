// The hand encoder of the Perfetto writer: protocol buffer wire format (tags,
// varints, fixed64, length-delimited fields) written straight into a reused
// byte buffer. The slice packets are encoded with it (slice_packet.h).
#ifndef QV_PROTO_API_WIRE_WRITER_H
#define QV_PROTO_API_WIRE_WRITER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

enum wire_type : uint32_t { WIRE_VARINT = 0, WIRE_FIXED64 = 1, WIRE_LENGTH = 2 };

constexpr size_t kMaxVarintBytes = 10;

// Protocol buffer wire format into a growing byte buffer, which keeps its
// size between packets. A nested message is opened with a one-byte length and
// moved up in the rare case its length needs more.
class wire_writer {
public:
    void clear() { size_ = 0; }
    const char *data() const { return buffer_.data(); }
    size_t size() const { return size_; }

    void uint_field(uint32_t field, uint64_t value)
    {
        reserve(2 * kMaxVarintBytes);
        tag(field, WIRE_VARINT);
        varint(value);
    }
    // int32 and int64 alike: negative values take ten bytes, sign-extended.
    void int_field(uint32_t field, int64_t value) { uint_field(field, static_cast<uint64_t>(value)); }
    void fixed64_field(uint32_t field, uint64_t value)
    {
        reserve(kMaxVarintBytes + sizeof value);
        tag(field, WIRE_FIXED64);
        for (size_t i = 0; i < sizeof value; ++i)
            buffer_[size_++] = static_cast<char>(value >> (8 * i)); // little-endian
    }
    void string_field(uint32_t field, const char *text)
    {
        const size_t length = std::strlen(text);
        reserve(2 * kMaxVarintBytes + length);
        tag(field, WIRE_LENGTH);
        varint(length);
        std::memcpy(&buffer_[size_], text, length);
        size_ += length;
    }
    // Returns where the message's contents start, for close().
    size_t open(uint32_t field)
    {
        reserve(kMaxVarintBytes + 1);
        tag(field, WIRE_LENGTH);
        buffer_[size_++] = '\0';
        return size_;
    }
    void close(size_t start)
    {
        const size_t length = size_ - start;
        if (length < 0x80) {
            buffer_[start - 1] = static_cast<char>(length);
            return;
        }
        const size_t end = size_;
        size_ = start - 1;
        reserve(kMaxVarintBytes + length);
        char *contents = &buffer_[start];
        const size_t prefix = varint_size(length);
        std::memmove(contents + prefix - 1, contents, end - start);
        varint(length);
        size_ += length;
    }

private:
    static size_t varint_size(uint64_t value)
    {
        size_t used = 1;
        for (; value >= 0x80; value >>= 7)
            ++used;
        return used;
    }
    void reserve(size_t more)
    {
        if (buffer_.size() - size_ < more)
            buffer_.resize(std::max(2 * buffer_.size(), size_ + more));
    }
    // Callers reserve the room first.
    void varint(uint64_t value)
    {
        for (; value >= 0x80; value >>= 7)
            buffer_[size_++] = static_cast<char>((value & 0x7F) | 0x80);
        buffer_[size_++] = static_cast<char>(value);
    }
    void tag(uint32_t field, wire_type type) { varint((static_cast<uint64_t>(field) << 3) | type); }

    std::string buffer_;
    size_t size_ = 0;
};

#endif
