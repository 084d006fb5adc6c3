// The tagged argument value: each setter writes the type and the one shared
// 64-bit cell, whatever the record held before.
#include <cstring>

#include <gtest/gtest.h>

#include "proto_api.h"

namespace {

// Copies the 8 bytes starting at int_value, reading the shared cell as raw bits whichever member
// was set last.
uint64_t cell_of(const args_value_t &value)
{
    uint64_t cell;
    std::memcpy(&cell, &value.int_value, sizeof cell);
    return cell;
}

} // namespace

// Each case starts from type 99 and an alternating bit pattern, so a setter that leaves either one
// untouched fails.
TEST(ArgsValueRecords, SettersWriteTypeAndCell)
{
    static const char text[] = "t";
    struct Case {
        const char *what;
        void (*set)(args_value_t *);
        int32_t type;
        uint64_t cell;
    };
    const Case cases[] = {
        {"int -1 reads as all bits set", [](args_value_t *v) { args_set_int(v, -1); }, args_int, UINT64_MAX},
        {"uint", [](args_value_t *v) { args_set_uint(v, 18446744073709551615u); }, args_uint, UINT64_MAX},
        {"null text", [](args_value_t *v) { args_set_str(v, nullptr); }, args_str, 0},
        {"text pointer kept as is", [](args_value_t *v) { args_set_str(v, text); }, args_str,
         static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        args_value_t value;
        value.type = 99;
        value.uint_value = 0x5555555555555555u;
        c.set(&value);
        EXPECT_EQ(value.type, c.type);
        EXPECT_EQ(cell_of(value), c.cell);
    }
    // RB5_tracer and RB8_tracer must share one value, which is why data_type_test expects the same
    // packets for both.
    EXPECT_EQ(static_cast<uint32_t>(RB5_tracer), static_cast<uint32_t>(RB8_tracer));
}
