// Random trees built through the API are printed in both layouts and read
// back: the structure, keys, strings and integers must survive unchanged.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "cjson_test_util.h"

using cjson_test::Numbers;
using cjson_test::same_tree;
using cjson_test::Text;
using cjson_test::Tree;

namespace {

// Builds random cJSON trees only through the create and add calls, taking every choice from one
// seeded 64-bit Mersenne Twister, so one seed always yields the same trees.
class RandomTrees {
public:
    explicit RandomTrees(uint64_t seed) : rng_(seed) {}

    cJSON* value(int depth) {
        // Kinds 0 to 5 are scalars and 6 and 7 containers. Once depth reaches kMaxDepth only
        // below(6) is drawn, so no array or object is made and the recursion ends. Doubles get two
        // slots, 4 and 5.
        const int kind = below(depth >= kMaxDepth ? 6 : 8);
        switch (kind) {
            case 0: return cJSON_CreateNull();
            case 1: return cJSON_CreateBool(below(2));
            case 2: return cJSON_CreateString(text().c_str());
            case 3: return cJSON_CreateLongLong(integer());
            case 4: case 5: return cJSON_CreateNumber(real());
            case 6: return array(depth);
            default: return object(depth);
        }
    }

private:
    static constexpr int kMaxDepth = 6;

    int below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

    std::string text() {
        static const char* const pieces[] = {
            "a", "Z", "0", " ", "\"", "\\", "/", "\t", "\n", "\r", "\b", "\f", "\x01", "\x1f",
            "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xff", "key", "{[,:]}"};
        std::string out;
        // Joins zero to nine pieces mixing quotes, backslashes, control bytes, multi-byte UTF-8
        // and a lone 0xff byte, so escaping is exercised in keys and string values alike.
        for (int n = below(10); n > 0; --n) out += pieces[below(sizeof(pieces) / sizeof(*pieces))];
        return out;
    }

    long long integer() {
        switch (below(4)) {
            case 0: return LLONG_MIN;
            case 1: return LLONG_MAX;
            case 2: return static_cast<long long>(rng_() % 2000) - 1000;
            default: return static_cast<long long>(rng_());
        }
    }

    double real() {
        const double sign = below(2) ? -1.0 : 1.0;
        switch (below(4)) {
            case 0:  // whole numbers a double holds exactly
                // Keeping the top 53 bits fits a double's mantissa, so nothing is rounded before
                // printing.
                return sign * static_cast<double>(rng_() >> 11);
            case 1:  // short binary fractions: at most 8 integer digits
                // rng_() >> 38 leaves 26 bits, at most 67108863, and the divisor runs from 2^0 to
                // 2^20, so each value has a short exact binary expansion.
                return sign * static_cast<double>(rng_() >> 38) / static_cast<double>(1 << below(21));
            case 2:  // beyond the 64-bit integer range
                // Exponents 12 to 911 on a mantissa below 2^53 keep every value finite, under
                // 2^964.
                return sign * std::ldexp(static_cast<double>(rng_() >> 11), 12 + below(900));
            default:  // tiny magnitudes
                return sign * std::ldexp(static_cast<double>(rng_() >> 11), -60 - below(900));
        }
    }

    cJSON* array(int depth) {
        cJSON* array = cJSON_CreateArray();
        for (int n = below(5); n > 0; --n) cJSON_AddItemToArray(array, value(depth + 1));
        return array;
    }

    cJSON* object(int depth) {
        cJSON* object = cJSON_CreateObject();
        for (int n = below(5); n > 0; --n) {
            // The key is a temporary string whose buffer lives until the end of this statement;
            // random keys can be empty or repeat within one object.
            cJSON_AddItemToObject(object, text().c_str(), value(depth + 1));
        }
        return object;
    }

    std::mt19937_64 rng_;
};

TEST(CjsonRoundTrip, RandomTreesSurvivePrintAndParse) {
    RandomTrees generator(20240611);
    for (int i = 0; i < 400; ++i) {
        SCOPED_TRACE("tree " + std::to_string(i));
        Tree tree(generator.value(0));
        ASSERT_TRUE(tree);
        Tree read_back[2];
        for (int format = 0; format < 2; ++format) {
            // Format 0 is the unformatted layout and 1 the indented one; each parse result is kept
            // in read_back at the same index.
            Text text(format ? cJSON_Print(tree.get()) : cJSON_PrintUnformatted(tree.get()));
            ASSERT_TRUE(text);
            EXPECT_EQ(cJSON_GetPrintLen(), std::strlen(text.get()));
            // Passing 1 as the last argument makes the parse fail when any bytes follow the value.
            read_back[format].reset(cJSON_ParseWithOpts(text.get(), nullptr, 1));
            ASSERT_TRUE(read_back[format]) << text.get();
            EXPECT_TRUE(same_tree(tree.get(), read_back[format].get(), Numbers::printed))
                << text.get();

            // The other ways of printing give the same bytes.
            Text buffered(cJSON_PrintBuffered(tree.get(), 0, format));
            ASSERT_TRUE(buffered);
            EXPECT_STREQ(buffered.get(), text.get());
            // Two bytes longer than the text and filled with 'x', so the EXPECT_STREQ below passes
            // only if the call put the whole text and its terminating NUL inside the buffer.
            std::string own(std::strlen(text.get()) + 2, 'x');
            ASSERT_TRUE(cJSON_PrintPreallocated(tree.get(), &own[0], static_cast<int>(own.size()),
                                                format));
            EXPECT_STREQ(own.c_str(), text.get());
        }
        // Both layouts carry the same number texts, so they read back identically.
        EXPECT_TRUE(same_tree(read_back[0].get(), read_back[1].get(), Numbers::exact));
        // With recurse set to 1 the whole subtree is copied, and no text is involved, so numbers
        // are compared exactly.
        Tree copy(cJSON_Duplicate(tree.get(), 1));
        EXPECT_TRUE(same_tree(tree.get(), copy.get(), Numbers::exact));
    }
}

}  // namespace
