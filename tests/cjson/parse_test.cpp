// Parser: number model, strings and escapes, containers, nesting limit,
// byte order mark, error positions, explicit lengths and the minifier.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cjson_test_util.h"

using cjson_test::Tree;

namespace {

struct NumberCase {
    const char* text;
    int numbertype;
    long long valuelonglong;
    double valuedouble;
    int valueint;
};

// Every field of the parsed node is checked for each text. Integer texts keep numbertype 2 even
// past the 64-bit range, where valuelonglong clamps to LLONG_MAX or LLONG_MIN and valuedouble
// keeps the nearest double. valueint clamps to the int range and otherwise truncates toward zero,
// so "-3.9" gives -3 and "25e-1" gives 2.
TEST(CjsonParse, NumberModel) {
    // "1.5e400" overflows, so the expected valuedouble is this infinity and valueint clamps to
    // INT_MAX.
    const double inf = HUGE_VAL;
    const NumberCase cases[] = {
        {"1", 2, 1, 1.0, 1},
        {"007", 2, 7, 7.0, 7},
        {"1700000000123456789", 2, 1700000000123456789LL, 1700000000123456768.0, INT_MAX},
        {"-9223372036854775808", 2, LLONG_MIN, -9223372036854775808.0, INT_MIN},
        {"9223372036854775807", 2, LLONG_MAX, 9223372036854775808.0, INT_MAX},
        {"9223372036854775808", 2, LLONG_MAX, 9223372036854775808.0, INT_MAX},
        {"99999999999999999999", 2, LLONG_MAX, 1e20, INT_MAX},
        {"-9223372036854775809", 2, LLONG_MIN, -9223372036854775809.0, INT_MIN},
        {"2147483648", 2, 2147483648LL, 2147483648.0, INT_MAX},
        {"-2147483649", 2, -2147483649LL, -2147483649.0, INT_MIN},
        {"1.0", 1, 0, 1.0, 1},
        {"-3.9", 1, 0, -3.9, -3},
        {"12.5e3", 1, 0, 12500.0, 12500},
        {"1.5e400", 1, 0, inf, INT_MAX},
        {"-1.5e400", 1, 0, -inf, INT_MIN},
        // Exponent forms without a '.': whole values inside the 64-bit range
        // become exact integers, everything else stays a double.
        {"2E3", 2, 2000, 2000.0, 2000},
        {"-4e+2", 2, -400, -400.0, -400},
        {"1e18", 2, 1000000000000000000LL, 1e18, INT_MAX},
        {"1e-5", 1, 0, 1e-5, 0},
        {"25e-1", 1, 0, 2.5, 2},
        {"1e19", 1, 0, 1e19, INT_MAX},
        {"1e400", 1, 0, inf, INT_MAX},
        // The converted part decides: "1e" converts as 1, "5+3" as 5.
        {"1e", 2, 1, 1.0, 1},
        {"5+3", 2, 5, 5.0, 5},
        // A '.' after the converted part still makes it no integer.
        {"5-3.2", 1, 0, 5.0, 5},
        // Leading zeros, signs and the edges of the 64-bit range.
        {"-007", 2, -7, -7.0, -7},
        {"000000000000000000000009223372036854775807", 2, LLONG_MAX, 9223372036854775808.0, INT_MAX},
        {"-00000000000000000009223372036854775808", 2, LLONG_MIN, -9223372036854775808.0, INT_MIN},
        {"9223372036854775806", 2, LLONG_MAX - 1, 9223372036854775808.0, INT_MAX},
        {"-9223372036854775807", 2, -LLONG_MAX, -9223372036854775808.0, INT_MIN},
        {"18446744073709551616", 2, LLONG_MAX, 18446744073709551616.0, INT_MAX},
        {"-18446744073709551616", 2, LLONG_MIN, -18446744073709551616.0, INT_MIN},
        // The nearest double, ties to even.
        {"9007199254740993", 2, 9007199254740993LL, 9007199254740992.0, INT_MAX},
        {"-9007199254740995", 2, -9007199254740995LL, -9007199254740996.0, INT_MIN},
    };
    // SCOPED_TRACE tags each failure with the input text, so one table can cover many cases.
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.text);
        Tree tree(cJSON_Parse(c.text));
        // ASSERT stops the test here, because the checks below dereference the tree.
        ASSERT_TRUE(tree);
        EXPECT_TRUE(cJSON_IsNumber(tree.get()));
        EXPECT_EQ(tree->numbertype, c.numbertype);
        EXPECT_EQ(tree->valuelonglong, c.valuelonglong);
        // The doubles are compared exactly, with no tolerance, so each expected value must be the
        // exact double the parser produces. For example, "99999999999999999999" must give exactly
        // 1e20.
        EXPECT_EQ(tree->valuedouble, c.valuedouble);
        EXPECT_EQ(tree->valueint, c.valueint);
    }
}

// A negative zero has no sign in the 64-bit integer, so only valuedouble can carry it. Each
// spelling still counts as an integer.
TEST(CjsonParse, NegativeZeroIsAnIntegerWithANegativeDouble) {
    for (const char* text : {"-0", "-000"}) {
        SCOPED_TRACE(text);
        Tree tree(cJSON_Parse(text));
        ASSERT_TRUE(tree);
        EXPECT_EQ(tree->numbertype, 2);
        EXPECT_EQ(tree->valuelonglong, 0);
        EXPECT_TRUE(std::signbit(tree->valuedouble));
    }
    // The contrast case: an unsigned zero with leading zeros keeps a positive double.
    Tree zero(cJSON_Parse("000"));
    ASSERT_TRUE(zero);
    EXPECT_FALSE(std::signbit(zero->valuedouble));
}

// A top-level parse with cJSON_Parse ignores what follows the value, so the 70 sevens parse as one
// number built from the first 63.
TEST(CjsonParse, NumberReadsAtMost63Characters) {
    const std::string digits(70, '7');
    Tree top(cJSON_Parse(digits.c_str()));
    ASSERT_TRUE(top);
    // strtod on the first 63 digits must give the same double, which shows the cut falls exactly
    // there.
    EXPECT_EQ(top->valuedouble, std::strtod(digits.substr(0, 63).c_str(), nullptr));
    // Sixty-three sevens exceed the 64-bit range, so the integer clamps.
    EXPECT_EQ(top->valuelonglong, LLONG_MAX);

    // Inside an array, the 64th digit follows a finished number where ',' or ']' is required. This
    // makes the parse fail.
    const std::string in_array = "[" + digits + "]";
    EXPECT_FALSE(cJSON_Parse(in_array.c_str()));
    // The error lands on that 64th digit: offset 1 for '[' plus 63 digits read.
    EXPECT_EQ(cJSON_GetErrorPtr() - in_array.c_str(), 1 + 63);
}

// The same text is parsed both loosely and with require_null_terminated. The two results differ
// only where bytes other than whitespace follow a complete value, as in "nullx" or "[1]trailing".
struct AcceptCase {
    const char* text;
    bool parses;             // with cJSON_Parse
    bool parses_terminated;  // with require_null_terminated
};

// Inside a container, stray bytes after a value are never ignored, so "[nullx]" fails in both
// modes. Raw tab and newline bytes inside a string are accepted.
TEST(CjsonParse, AcceptsAndRejects) {
    const AcceptCase cases[] = {
        {"[1,2]", true, true},
        {"[]", true, true},
        {"{}", true, true},
        {" \t\r\n[ 1 , \"a\" , { } ]\n", true, true},
        {"{\"a\":1,\"b\":[true,false,null]}", true, true},
        {"[1,]", false, false},
        {"[,1]", false, false},
        {"{\"a\":1,}", false, false},
        {"{\"a\" 1}", false, false},
        {"{1:2}", false, false},
        {"{\"a\":}", false, false},
        {"[1 2]", false, false},
        {"[1", false, false},
        {"nullx", true, false},
        {"[nullx]", false, false},
        {"[1]trailing", true, false},
        {"[1]   ", true, true},
        {"", false, false},
        {"   ", false, false},
        {".5", false, false},
        {"+1", false, false},
        {"-", false, false},
        {"-e5", false, false},
        {"tru", false, false},
        {"\"abc", false, false},
        {"[12.5e3x]", false, false},
        {"\"a\tb\nc\"", true, true},
    };
    for (const AcceptCase& c : cases) {
        SCOPED_TRACE(c.text);
        Tree loose(cJSON_Parse(c.text));
        EXPECT_EQ(loose != nullptr, c.parses);
        Tree strict(cJSON_ParseWithOpts(c.text, nullptr, 1));
        EXPECT_EQ(strict != nullptr, c.parses_terminated);
    }
}

// position is the offset of cJSON_GetErrorPtr from the start of the text.
struct ErrorCase {
    const char* text;
    long position;
};

// Tracing "[12.5e3x]": '[' is at 0 and the number spans offsets 1 to 6, so the error at 7 is the
// 'x'. For "   ", offset 3 is the terminating NUL reached after the spaces.
TEST(CjsonParse, ErrorPositions) {
    const ErrorCase cases[] = {
        {"\"abc", 1},           // no closing quote: the byte after the opening one
        {"", 0},                // the terminating NUL
        {"   ", 3},
        {"[1,]", 3},
        {"[,1]", 1},
        {"[1 2]", 3},
        {"[12.5e3x]", 7},
        {"[\"a\\x\"]", 3},      // the backslash of the bad escape
        {"[\"a\\ud83d\"]", 3},  // a high surrogate alone
        {"{\"a\" 1}", 5},
        {"{1:2}", 2},           // the byte after the one that is no quote
        {"[nullx]", 5},
        {"tru", 0},
        {"{\"a\":1,}", 8},    // the byte after the one that is no quote
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.text);
        const char* end = nullptr;
        // With require_null_terminated off, only the bytes up to the failure decide the result.
        EXPECT_FALSE(cJSON_ParseWithOpts(c.text, &end, 0));
        ASSERT_NE(cJSON_GetErrorPtr(), nullptr);
        EXPECT_EQ(cJSON_GetErrorPtr() - c.text, c.position);
        // On failure, the end pointer is set to the same place as the error pointer.
        EXPECT_EQ(end, cJSON_GetErrorPtr());
    }
}

// First a failed parse leaves an error set, so the later check shows that a success resets it.
TEST(CjsonParse, SuccessClearsTheErrorAndReportsTheEnd) {
    EXPECT_FALSE(cJSON_Parse("[1,]"));
    ASSERT_NE(cJSON_GetErrorPtr(), nullptr);

    const char* text = "[1]trailing";
    const char* end = nullptr;
    Tree loose(cJSON_ParseWithOpts(text, &end, 0));
    ASSERT_TRUE(loose);
    EXPECT_EQ(cJSON_GetErrorPtr(), nullptr);
    // In loose mode, end stops right after the value: "[1]" is 3 bytes.
    EXPECT_EQ(end, text + 3);

    const char* spaced = "[1]   ";
    Tree strict(cJSON_ParseWithOpts(spaced, &end, 1));
    ASSERT_TRUE(strict);
    // In strict mode, trailing whitespace is skipped, so end reaches the NUL at offset 6.
    EXPECT_EQ(end, spaced + 6);
    EXPECT_EQ(*end, '\0');
}

// A null text fails without overwriting the error pointer from the previous call.
TEST(CjsonParse, NullTextLeavesTheLastErrorAlone) {
    const char* text = "[1,]";
    EXPECT_FALSE(cJSON_Parse(text));
    EXPECT_FALSE(cJSON_Parse(nullptr));
    EXPECT_FALSE(cJSON_ParseWithOpts(nullptr, nullptr, 1));
    // The error still points at the ']' of "[1,]", at offset 3.
    EXPECT_EQ(cJSON_GetErrorPtr(), text + 3);
}

struct StringCase {
    const char* json;
    bool parses;
    std::string bytes;  // valuestring up to its first NUL
};

// A surrogate pair escape combines into one 4-byte UTF-8 sequence. A lone high or low surrogate
// fails, and so does a high one followed by anything but a low-surrogate escape. Raw control bytes
// and bytes at 0x80 and above are copied unchanged.
TEST(CjsonParse, StringsAndEscapes) {
    const StringCase cases[] = {
        {"\"a\\u00e9b\"", true, "a\xC3\xA9" "b"},
        {"\"\\u0041\\u00DF\\u20AC\"", true, "A\xC3\x9F\xE2\x82\xAC"},
        {"\"\\ud83d\\ude00\"", true, "\xF0\x9F\x98\x80"},
        {"\"\\uDBFF\\uDFFF\"", true, "\xF4\x8F\xBF\xBF"},
        {"\"\\ud83d\"", false, ""},
        {"\"\\ude00\"", false, ""},
        {"\"\\ud83d\\u0041\"", false, ""},
        {"\"\\ud83dx\\ude00\"", false, ""},
        {"\"\\u12\"", false, ""},
        {"\"x\\u12\"", false, ""},
        {"\"\\uZZZZtail\"", true, ""},
        {"\"a\\u0000b\"", true, "a"},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", true, "\"\\/\b\f\n\r\t"},
        {"\"a\tb\nc\x01\"", true, "a\tb\nc\x01"},
        {"\"\xff\xfe\xc3\"", true, "\xff\xfe\xc3"},
        {"\"\\x\"", false, ""},
        {"\"\\'\"", false, ""},
        {"\"\"", true, ""},
        {"\"abc", false, ""},
        {"\"ab\\\"", false, ""},
    };
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.json);
        Tree tree(cJSON_Parse(c.json));
        // This must match before the content check, since a failed parse has nothing to compare.
        ASSERT_EQ(tree != nullptr, c.parses);
        if (!tree) continue;
        ASSERT_TRUE(cJSON_IsString(tree.get()));
        EXPECT_EQ(std::string(tree->valuestring), c.bytes);
    }
}

// The mark is accepted only as the first bytes of the text, followed by a value.
TEST(CjsonParse, ByteOrderMark) {
    Tree marked(cJSON_Parse("\xEF\xBB\xBF" "1"));
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->valuelonglong, 1);

    // These cases fail: a mark with no value after it, a mark after whitespace, and a mark inside
    // a container.
    const char* cases[] = {"\xEF\xBB\xBF", " \xEF\xBB\xBF" "1", "[\xEF\xBB\xBF" "1]"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(cJSON_Parse(text));
    }
}

// `levels` containers around the value 1; odd levels are objects when mixed.
std::string nested(int levels, bool mixed) {
    std::string open;
    std::string close;
    for (int i = 0; i < levels; ++i) {
        // Levels alternate when mixed: i=0 is an array and i=1 an object. So nested(3, true) gives
        // [{"k":[1]}].
        const bool object = mixed && i % 2 == 1;
        open += object ? "{\"k\":" : "[";
        // Each closer is prepended so the closers mirror the openers in reverse order.
        close.insert(0, object ? "}" : "]");
    }
    return open + "1" + close;
}

// The limit counts containers of either kind. It holds even for empty arrays with no innermost
// value.
TEST(CjsonParse, NestingLimitIs1000) {
    struct Case {
        int levels;
        bool mixed;
        bool parses;
    } cases[] = {
        {1000, false, true},
        {1001, false, false},
        {1000, true, true},
        {1001, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.levels) + (c.mixed ? " mixed" : " arrays"));
        const std::string text = nested(c.levels, c.mixed);
        Tree tree(cJSON_Parse(text.c_str()));
        EXPECT_EQ(tree != nullptr, c.parses);
    }
    // 1000 '[' then 1000 ']' parses; one more level fails.
    const std::string empty_arrays = std::string(1000, '[') + std::string(1000, ']');
    EXPECT_TRUE(Tree(cJSON_Parse(empty_arrays.c_str())));
    const std::string too_deep = std::string(1001, '[') + std::string(1001, ']');
    EXPECT_FALSE(Tree(cJSON_Parse(too_deep.c_str())));
}

// The tests here check the length limit alone, with no NUL terminator to stop the parser.
struct LengthCase {
    std::string bytes;  // copied into a buffer of exactly this size, no NUL
    bool parses;
};

// Each input is copied into a heap block of exactly its size. A read past the given length would
// then leave the allocation.
TEST(CjsonParse, ExplicitLengthNeverReadsBeyondTheBuffer) {
    const LengthCase cases[] = {
        {"[1]", true},
        {"[1", false},
        {"12", true},
        {"-", false},
        {"true", true},
        {"tru", false},
        {"nul", false},
        {"\"ab", false},
        {"\"a\\", false},
        {"\"\\u00", false},
        {"\"\\ud83d\\ude0", false},
        {"[1,  ", false},
        {"   ", false},
        {"{\"a\":1}", true},
        {"{\"a\"", false},
        {"\xEF\xBB\xBF" "1", false},  // too short for the mark to count
        {"\xEF\xBB\xBF" "12", true},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::unique_ptr<char[]> exact(new char[c.bytes.size()]);
        std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
        Tree tree(cJSON_ParseWithLength(exact.get(), c.bytes.size()));
        EXPECT_EQ(tree != nullptr, c.parses);
        if (!tree) {
            // A failed parse reports its error inside the buffer, never at or past its end.
            EXPECT_LT(cJSON_GetErrorPtr() - exact.get(), static_cast<long>(c.bytes.size()));
        }
    }
    // A length of 2 cuts "[1]" to "[1", so the array is unclosed.
    EXPECT_FALSE(cJSON_ParseWithLength("[1]", 2));
    const char* text = "[1]";
    const char* end = nullptr;
    // With length 0, both end and the error pointer are the start of the text.
    EXPECT_FALSE(cJSON_ParseWithLengthOpts(text, 0, &end, 0));
    EXPECT_EQ(end, text);
    EXPECT_EQ(cJSON_GetErrorPtr(), text);
    // The NUL at offset 3 lies outside the three given bytes, and a strict parse with this length
    // fails.
    EXPECT_FALSE(cJSON_ParseWithLengthOpts("[1]", 3, nullptr, 1));
}

// Members stay in text order. Duplicate keys and the empty key are kept as separate members.
TEST(CjsonParse, ContainersKeepTextOrderAndDuplicateKeys) {
    Tree tree(cJSON_Parse("{\"a\":1,\"\":2,\"a\":[3,4,5]}"));
    ASSERT_TRUE(tree);
    ASSERT_EQ(cJSON_GetArraySize(tree.get()), 3);
    const cJSON* first = tree->child;
    const cJSON* last = first->next->next;
    EXPECT_STREQ(first->string, "a");
    EXPECT_EQ(first->valuelonglong, 1);
    EXPECT_STREQ(first->next->string, "");
    EXPECT_STREQ(last->string, "a");
    // The head's prev points at the tail while the tail's next is null. Walking forward ends; prev
    // from the head wraps around.
    EXPECT_EQ(first->prev, last);
    EXPECT_EQ(last->next, nullptr);
    // The same head-to-tail link holds inside the nested array [3,4,5].
    EXPECT_EQ(last->child->prev, last->child->next->next);
    // Lookup returns the first member with the key, not the last.
    EXPECT_EQ(cJSON_GetObjectItem(tree.get(), "a"), first);

    Tree empty(cJSON_Parse("[ ]"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(cJSON_IsArray(empty.get()));
    EXPECT_EQ(empty->child, nullptr);
}

// Literals carry valueint too: 1 for true and 0 for false.
TEST(CjsonParse, LiteralsSetTheirFields) {
    Tree tree(cJSON_Parse("[true,false,null]"));
    ASSERT_TRUE(tree);
    const cJSON* t = tree->child;
    EXPECT_TRUE(cJSON_IsTrue(t));
    EXPECT_EQ(t->valueint, 1);
    EXPECT_TRUE(cJSON_IsFalse(t->next));
    EXPECT_EQ(t->next->valueint, 0);
    EXPECT_TRUE(cJSON_IsNull(t->next->next));
}

struct MinifyCase {
    const char* in;
    const char* out;
};

TEST(CjsonParse, Minify) {
    const MinifyCase cases[] = {
        {"{ \"a\" : 1, // note\n /* x */ \"b\":\t\"s p\\\" \\\\\" }",
         "{\"a\":1,\"b\":\"s p\\\" \\\\\"}"},
        {"[1, /* open", "[1,"},
        {"[1] // end", "[1]"},
        {"a/b", "ab"},
        {"\"open \\", "\"open \\"},
        {"\"keep // this /* too */\" x", "\"keep // this /* too */\"x"},
        {"\x01 \x02", "\x01\x02"},
        {"/*/ still comment */1", "1"},
        {"", ""},
    };
    for (const MinifyCase& c : cases) {
        SCOPED_TRACE(c.in);
        // Minify rewrites in place, so the literal is copied with its NUL into writable storage.
        std::vector<char> text(c.in, c.in + std::strlen(c.in) + 1);
        cJSON_Minify(text.data());
        EXPECT_STREQ(text.data(), c.out);
    }
    // A null text is accepted and does nothing.
    cJSON_Minify(nullptr);
}

}  // namespace
