// Printer: the formatted and unformatted layouts byte for byte, number and
// string texts, failures, and the buffered and preallocated variants.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cjson_test_util.h"

using cjson_test::printed;
using cjson_test::Text;
using cjson_test::Tree;

namespace {

// The object of a trace-like event with every kind of node in it.
Tree worked_example() {
    // The tree has strings, a 64-bit integer, a plain number, nested objects and arrays, an empty
    // object and array, an object inside an array, true and null.
    Tree root(cJSON_CreateObject());
    cJSON_AddStringToObject(root.get(), "ph", "X");
    // This value is beyond exact double precision; its nearest double is 1700000000123456768. The
    // expected text shows the exact integer is printed instead.
    cJSON_AddLongLongToObject(root.get(), "ts", 1700000000123456789LL);
    cJSON* args = cJSON_AddObjectToObject(root.get(), "args");
    cJSON_AddNumberToObject(args, "kind", 3);
    cJSON* ids = cJSON_AddArrayToObject(args, "ids");
    cJSON_AddItemToArray(ids, cJSON_CreateLongLong(1));
    cJSON_AddItemToArray(ids, cJSON_CreateLongLong(2));
    // The empty object and the empty array show different formatted output: "{\n\t\t}" against
    // "[]".
    cJSON_AddObjectToObject(args, "e");
    cJSON_AddArrayToObject(args, "a");
    cJSON* list = cJSON_AddArrayToObject(root.get(), "list");
    cJSON* x = cJSON_CreateObject();
    cJSON_AddTrueToObject(x, "x");
    cJSON_AddItemToArray(list, x);
    cJSON_AddItemToArray(list, cJSON_CreateNull());
    return root;
}

// In the formatted layout, object members go one per line, indented with tabs, with a tab after
// each colon. Arrays stay on one line with ", " between elements. An object inside an array opens
// on the array's line, and its members indent one level deeper than the array's own line.
const char kWorkedFormatted[] =
    "{\n"
    "\t\"ph\":\t\"X\",\n"
    "\t\"ts\":\t1700000000123456789,\n"
    "\t\"args\":\t{\n"
    "\t\t\"kind\":\t3,\n"
    "\t\t\"ids\":\t[1, 2],\n"
    "\t\t\"e\":\t{\n"
    "\t\t},\n"
    "\t\t\"a\":\t[]\n"
    "\t},\n"
    "\t\"list\":\t[{\n"
    "\t\t\t\"x\":\ttrue\n"
    "\t\t}, null]\n"
    "}";

const char kWorkedUnformatted[] =
    "{\"ph\":\"X\",\"ts\":1700000000123456789,\"args\":{\"kind\":3,\"ids\":[1,2],"
    "\"e\":{},\"a\":[]},\"list\":[{\"x\":true},null]}";

TEST(CjsonPrint, WorkedExampleByteForByte) {
    Tree root = worked_example();
    EXPECT_EQ(printed(root.get(), true), kWorkedFormatted);
    // The print length is the text length without the NUL, updated by each full print.
    EXPECT_EQ(cJSON_GetPrintLen(), sizeof(kWorkedFormatted) - 1);
    EXPECT_EQ(printed(root.get(), false), kWorkedUnformatted);
    EXPECT_EQ(cJSON_GetPrintLen(), sizeof(kWorkedUnformatted) - 1);
}

struct DoubleCase {
    double value;
    const char* text;  // "<null>" when the print fails
};

// Each text is compared byte for byte, and a lone number prints the same in both layouts. Integral
// doubles inside the 64-bit range print without a point. NaN and infinities print as null. Values
// beyond that range use an exponent with 17 significant digits.
TEST(CjsonPrint, NumberTextsFromDoubles) {
    const DoubleCase cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {100, "100"},
        {-7, "-7"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {2.3, "2.29999999999999"},
        {-2.3, "-2.3"},
        {-1.5, "-1.5"},
        {3.14159, "3.14158999999999"},
        {1.0 / 3, "0.33333333333333"},
        {-1.0 / 3, "-0.33333333333334"},
        {-0.5, "-0.5"},
        {-0.1, "-0.10000000000001"},
        {0.00001, "0.00001"},
        {-123.456, "-123.45600000000001"},
        {1e-20, "0."},
        {12345678901.5, "12345678901.5"},
        {1700000000.123456, "1700000000.12345600128173"},
        {1234567890123.1, "1234567890123.10009765625"},
        {99999999999.123, "<null>"},
        {9007199254740992.0, "9007199254740992"},
        {-9223372036854775808.0, "-9223372036854775808"},
        {1700000000123456789.0, "1700000000123456768"},
        {9223372036854774784.0, "9223372036854774784"},
        {-0.25, "-0.25"},
        {NAN, "null"},
        {HUGE_VAL, "null"},
        {-HUGE_VAL, "null"},
        // Beyond the 64-bit range: 17 significant digits give the same double.
        {9223372036854775808.0, "9.2233720368547758e+18"},
        {1e20, "1e+20"},
        {-1.7976931348623157e308, "-1.7976931348623157e+308"},
        // Fractions that round up to 1 still print decimal digits only.
        {-2.9999999999999996, "-2.99999999999999"},
        {-0.99999999999999989, "-0.99999999999999"},
        {0.99999999999999994, "0.99999999999999"},
    };
    for (const DoubleCase& c : cases) {
        SCOPED_TRACE(c.text);
        Tree number(cJSON_CreateNumber(c.value));
        EXPECT_EQ(printed(number.get(), false), c.text);
        EXPECT_EQ(printed(number.get(), true), c.text);
    }
}

// Integer nodes print valuelonglong exactly, through both ends of the 64-bit range.
TEST(CjsonPrint, IntegerNodesPrintTheirExactValue) {
    const struct {
        long long value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {-1, "-1"},
        {1700000000123456789LL, "1700000000123456789"},
        {LLONG_MAX, "9223372036854775807"},
        {LLONG_MIN, "-9223372036854775808"},
        {LLONG_MIN + 1, "-9223372036854775807"},
        {9, "9"},
        {10, "10"},
        {-1000000000000000000LL, "-1000000000000000000"},
        {999999999999999999LL, "999999999999999999"},
    };
    for (const auto& c : cases) {
        Tree number(cJSON_CreateLongLong(c.value));
        EXPECT_EQ(printed(number.get(), false), c.text);
    }
    // The double is looked at only to rule out non-finite values.
    Tree odd(cJSON_CreateLongLong(42));
    odd->valuedouble = 0.25;
    EXPECT_EQ(printed(odd.get(), false), "42");
    // An infinite double makes even an integer node print null.
    odd->valuedouble = HUGE_VAL;
    EXPECT_EQ(printed(odd.get(), false), "null");
}

// One unprintable number two levels down makes both full prints return null instead of a partial
// text.
TEST(CjsonPrint, ATooLongNumberAnywhereFailsTheWholePrint) {
    Tree tree(cJSON_Parse("{\"a\":[1,{\"b\":99999999999.123}]}"));
    ASSERT_TRUE(tree);
    EXPECT_EQ(cJSON_Print(tree.get()), nullptr);
    EXPECT_EQ(cJSON_PrintUnformatted(tree.get()), nullptr);
}

struct StringCase {
    const char* value;
    const char* text;
};

TEST(CjsonPrint, StringEscapes) {
    const StringCase cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"a\"b\\c\td\x01" "e\x7f", "\"a\\\"b\\\\c\\td\\u0001e\x7f\""},
        {"\b\f\n\r\x1f", "\"\\b\\f\\n\\r\\u001f\""},
        {"/ slash", "\"/ slash\""},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {"\xff\xfe", "\"\xff\xfe\""},
    };
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.text);
        Tree string(cJSON_CreateString(c.value));
        EXPECT_EQ(printed(string.get(), false), c.text);
        // The print length also counts the escape sequences the printer added.
        EXPECT_EQ(cJSON_GetPrintLen(), std::strlen(c.text));
    }
}

struct LayoutCase {
    const char* json;
    const char* formatted;
    const char* unformatted;
};

// A formatted empty object puts its closing brace on its own line at the parent's indentation. An
// empty array stays "[]", and scalars print the same in both layouts.
TEST(CjsonPrint, Layouts) {
    const LayoutCase cases[] = {
        {"{}", "{\n}", "{}"},
        {"[]", "[]", "[]"},
        {"{\"o\":{}}", "{\n\t\"o\":\t{\n\t}\n}", "{\"o\":{}}"},
        {"[{\"k\":1}]", "[{\n\t\t\"k\":\t1\n\t}]", "[{\"k\":1}]"},
        {"[{}]", "[{\n\t}]", "[{}]"},
        {"[[1,[2]],3]", "[[1, [2]], 3]", "[[1,[2]],3]"},
        {"{\"a\":[{\"b\":{}}]}", "{\n\t\"a\":\t[{\n\t\t\t\"b\":\t{\n\t\t\t}\n\t\t}]\n}",
         "{\"a\":[{\"b\":{}}]}"},
        {"{\"a\":1,\"b\":[true,false]}", "{\n\t\"a\":\t1,\n\t\"b\":\t[true, false]\n}",
         "{\"a\":1,\"b\":[true,false]}"},
        {"{\"k\\n\":\"v\\t\"}", "{\n\t\"k\\n\":\t\"v\\t\"\n}", "{\"k\\n\":\"v\\t\"}"},
        {"\"s\"", "\"s\"", "\"s\""},
        {"false", "false", "false"},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.json);
        Tree tree(cJSON_Parse(c.json));
        ASSERT_TRUE(tree);
        EXPECT_EQ(printed(tree.get(), true), c.formatted);
        EXPECT_EQ(printed(tree.get(), false), c.unformatted);
    }
}

TEST(CjsonPrint, NullKeyAndNullTextPrintEmptyStrings) {
    Tree object(cJSON_CreateObject());
    // Added to an object, this item is a member with neither a key nor text. Both print as "".
    cJSON_AddItemToArray(object.get(), cJSON_CreateStringReference(nullptr));
    EXPECT_EQ(printed(object.get(), true), "{\n\t\"\":\t\"\"\n}");
    EXPECT_EQ(printed(object.get(), false), "{\"\":\"\"}");
}

// Raw text is copied verbatim, so even the formatted layout keeps "[1,2]" without the ", " spacing
// used for arrays.
TEST(CjsonPrint, RawTextIsCopiedUnchanged) {
    Tree object(cJSON_CreateObject());
    cJSON_AddRawToObject(object.get(), "r", "[1,2]");
    cJSON_AddNumberToObject(object.get(), "n", 1);
    EXPECT_EQ(printed(object.get(), true), "{\n\t\"r\":\t[1,2],\n\t\"n\":\t1\n}");
    EXPECT_EQ(printed(object.get(), false), "{\"r\":[1,2],\"n\":1}");
}

// After a valid first element, each of these type values fails every print entry point.
TEST(CjsonPrint, InvalidNodesFailThePrint) {
    const int bad_types[] = {cJSON_TypeInvalid, 3, 12, cJSON_TypeRaw};  // the raw one has no text
    for (int type : bad_types) {
        SCOPED_TRACE(type);
        Tree array(cJSON_CreateArray());
        cJSON_AddItemToArray(array.get(), cJSON_CreateTrue());
        cJSON* bad = cJSON_CreateNull();
        bad->type = type;
        cJSON_AddItemToArray(array.get(), bad);
        EXPECT_EQ(cJSON_Print(array.get()), nullptr);
        EXPECT_EQ(cJSON_PrintUnformatted(array.get()), nullptr);
        EXPECT_EQ(cJSON_PrintBuffered(array.get(), 4, 1), nullptr);
    }
    // A null root also returns null.
    EXPECT_EQ(cJSON_Print(nullptr), nullptr);
}

// A full print sets the length. A buffered print leaves it alone: the formatted buffered text "[1,
// 2]" has 6 bytes, yet the length stays 5.
TEST(CjsonPrint, PrintLenCountsTheLastFullPrint) {
    Tree array(cJSON_Parse("[1,2]"));
    ASSERT_TRUE(array);
    Text formatted(cJSON_Print(array.get()));
    EXPECT_STREQ(formatted.get(), "[1, 2]");
    EXPECT_EQ(cJSON_GetPrintLen(), 6u);
    Text unformatted(cJSON_PrintUnformatted(array.get()));
    EXPECT_EQ(cJSON_GetPrintLen(), 5u);
    Text buffered(cJSON_PrintBuffered(array.get(), 64, 1));
    EXPECT_EQ(cJSON_GetPrintLen(), 5u);
}

TEST(CjsonPrint, Preallocated) {
    Tree five(cJSON_CreateNumber(5));
    char small[3] = {'x', 'x', 'x'};
    // The text "5" needs two bytes with its NUL, but the call asks for its length plus two. So 2
    // bytes fail and 3 succeed.
    EXPECT_FALSE(cJSON_PrintPreallocated(five.get(), small, 2, 0));
    EXPECT_TRUE(cJSON_PrintPreallocated(five.get(), small, 3, 0));
    EXPECT_STREQ(small, "5");

    Tree root = worked_example();
    for (int format = 0; format < 2; ++format) {
        const std::string expected = format ? kWorkedFormatted : kWorkedUnformatted;
        // Two bytes past the text are filled so the +1 and +2 sizes can both be tried in the same
        // buffer.
        std::string buffer(expected.size() + 2, 'x');
        EXPECT_FALSE(cJSON_PrintPreallocated(root.get(), &buffer[0],
                                             static_cast<int>(expected.size() + 1), format));
        EXPECT_TRUE(cJSON_PrintPreallocated(root.get(), &buffer[0],
                                            static_cast<int>(expected.size() + 2), format));
        EXPECT_STREQ(buffer.c_str(), expected.c_str());
    }
    // A negative size, a null buffer and a zero size are each refused.
    EXPECT_FALSE(cJSON_PrintPreallocated(five.get(), small, -1, 0));
    EXPECT_FALSE(cJSON_PrintPreallocated(five.get(), nullptr, 3, 0));
    EXPECT_FALSE(cJSON_PrintPreallocated(five.get(), small, 0, 0));
}

// A growing buffer gives the same text from any first size, even 0 or 1.
TEST(CjsonPrint, BufferedGrowsFromAnySize) {
    Tree root = worked_example();
    for (int prebuffer : {0, 1, 7, 4096}) {
        SCOPED_TRACE(prebuffer);
        Text formatted(cJSON_PrintBuffered(root.get(), prebuffer, 1));
        ASSERT_TRUE(formatted);
        EXPECT_STREQ(formatted.get(), kWorkedFormatted);
        Text unformatted(cJSON_PrintBuffered(root.get(), prebuffer, 0));
        ASSERT_TRUE(unformatted);
        EXPECT_STREQ(unformatted.get(), kWorkedUnformatted);
    }
    // A negative first size is refused.
    EXPECT_EQ(cJSON_PrintBuffered(root.get(), -1, 1), nullptr);
}

// Keys with escapes and a null key inside nested objects, so that room runs
// out, for some buffer size, in each part of a member and of a closing.
Tree escaped_keys() {
    // The keys hold an escaped quote, a tab and a control byte. The empty object, the nested array
    // and the outer object each give a separate closing where room can run out.
    Tree root(cJSON_Parse("{\"a\\\"b\":{\"t\\tk\":[{\"\\u0001\":1}],\"e\":{}},\"z\":\"v\"}"));
    cJSON* nameless = cJSON_CreateNumber(-0.5);
    cJSON_AddItemToObject(root.get(), "k", nameless);
    // This drops the key the add gave the member, leaving a null key that prints as "".
    cJSON_free(nameless->string);
    nameless->string = nullptr;
    return root;
}

const char kEscapedFormatted[] =
    "{\n"
    "\t\"a\\\"b\":\t{\n"
    "\t\t\"t\\tk\":\t[{\n"
    "\t\t\t\t\"\\u0001\":\t1\n"
    "\t\t\t}],\n"
    "\t\t\"e\":\t{\n"
    "\t\t}\n"
    "\t},\n"
    "\t\"z\":\t\"v\",\n"
    "\t\"\":\t-0.5\n"
    "}";

const char kEscapedUnformatted[] =
    "{\"a\\\"b\":{\"t\\tk\":[{\"\\u0001\":1}],\"e\":{}},\"z\":\"v\",\"\":-0.5}";

// Every buffer size: a caller's buffer holds the text from its length plus two
// on and is never written beyond; a growing one gives the same text from any
// first size.
TEST(CjsonPrint, EveryBufferSize) {
    // This is checked only after escaped_keys parses.
    Tree root = escaped_keys();
    ASSERT_TRUE(root);
    for (int format = 0; format < 2; ++format) {
        const std::string expected = format ? kEscapedFormatted : kEscapedUnformatted;
        ASSERT_EQ(printed(root.get(), format), expected);
        // Sizes run from 0 through the length plus two, so every failing size and the first
        // working one are all tried.
        for (size_t size = 0; size <= expected.size() + 2; ++size) {
            SCOPED_TRACE(size);
            // Exactly `size` bytes on the heap, so a write beyond them is caught
            // under the address sanitizer.
            std::unique_ptr<char[]> buffer(new char[size == 0 ? 1 : size]);
            // Success comes exactly at the length plus two. Below that, the call returns false.
            EXPECT_EQ(cJSON_PrintPreallocated(root.get(), buffer.get(), static_cast<int>(size),
                                              format),
                      size >= expected.size() + 2);
            // The same size used as a growing start must always succeed with the full text.
            Text grown(cJSON_PrintBuffered(root.get(), static_cast<int>(size), format));
            ASSERT_TRUE(grown);
            EXPECT_EQ(expected, grown.get());
        }
    }
}

// Hooks without a reallocate: the printer grows by allocate, copy and free.
void* plain_malloc(size_t size) { return std::malloc(size); }
void plain_free(void* pointer) { std::free(pointer); }

// Refuses every block above 4 KiB, so that growth and big strings fail.
void* small_malloc(size_t size) { return size > 4096 ? nullptr : std::malloc(size); }

// Each element has a tab, so printing escapes it and the text grows well past small first buffers.
Tree wide_array(int count) {
    Tree array(cJSON_CreateArray());
    for (int i = 0; i < count; ++i) {
        cJSON_AddItemToArray(array.get(), cJSON_CreateString("some text\twith an escape"));
    }
    return array;
}

// With only allocate and free installed, the printer must still produce the same formatted text,
// whether direct or buffered.
TEST(CjsonPrint, HooksWithoutReallocate) {
    Tree array = wide_array(200);
    const std::string expected = printed(array.get(), true);
    cJSON_Hooks hooks = {plain_malloc, plain_free};
    cJSON_InitHooks(&hooks);
    EXPECT_EQ(printed(array.get(), true), expected);
    Text buffered(cJSON_PrintBuffered(array.get(), 0, 1));
    ASSERT_TRUE(buffered);
    EXPECT_EQ(expected, buffered.get());
    // Texts and nodes are released while these hooks are still in place. Default hooks are
    // restored only after that.
    buffered.reset();
    array.reset();
    cJSON_InitHooks(nullptr);
}

// Under a 4 KiB cap, printing the 400 strings, a buffered print, parsing a 5000-byte string, and
// creating one each return null.
TEST(CjsonPrint, AllocationFailuresReleaseEverything) {
    Tree array = wide_array(400);
    const std::string text = printed(array.get(), false);
    // The text must exceed the cap, or the print calls could succeed under these hooks.
    ASSERT_GT(text.size(), 4096u);
    cJSON_Hooks hooks = {small_malloc, nullptr};
    cJSON_InitHooks(&hooks);
    EXPECT_EQ(cJSON_Print(array.get()), nullptr);
    EXPECT_EQ(cJSON_PrintBuffered(array.get(), 16, 0), nullptr);
    const std::string big = "[\"" + std::string(5000, 'x') + "\"]";
    EXPECT_EQ(cJSON_Parse(big.c_str()), nullptr);
    EXPECT_EQ(cJSON_CreateString(big.c_str()), nullptr);
    // Defaults come back before the array made under them is freed.
    cJSON_InitHooks(nullptr);
    array.reset();
}

}  // namespace
