// Helpers shared by the JSON tree tests and the fuzz target: owning handles
// and a structural comparison that knows how printing may change numbers.
#ifndef QV_TESTS_CJSON_TEST_UTIL_H
#define QV_TESTS_CJSON_TEST_UTIL_H

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "cJSON.h"

namespace cjson_test {

struct TreeDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using Tree = std::unique_ptr<cJSON, TreeDeleter>;

struct TextDeleter {
    void operator()(char* text) const { cJSON_free(text); }
};
using Text = std::unique_ptr<char, TextDeleter>;

// The printed text, or "<null>" when the print fails.
inline std::string printed(const cJSON* item, bool formatted) {
    Text text(formatted ? cJSON_Print(item) : cJSON_PrintUnformatted(item));
    return text ? std::string(text.get()) : std::string("<null>");
}

inline const char* or_empty(const char* text) { return text ? text : ""; }

// Every list keeps the first child's prev on the last child and ends in null.
inline bool links_sound(const cJSON* parent) {
    const cJSON* first = parent->child;
    if (!first) return true;
    const cJSON* last = first;
    while (last->next) {
        if (last->next->prev != last) return false;
        last = last->next;
    }
    return first->prev == last;
}

enum class Numbers { exact, printed };

// Compares a tree with the tree read back from its printed text. With
// Numbers::printed a non-integer number may differ in its last printed
// fraction digit (14 digits, negative ones nudged by 1e-14), and a number
// without a finite value reads back as null. Integer nodes always match exactly.
inline bool same_tree(const cJSON* a, const cJSON* b, Numbers numbers) {
    if (!a || !b) return a == b;
    const int ta = a->type & 0xFF;
    const int tb = b->type & 0xFF;
    if (ta == cJSON_TypeNumber && numbers == Numbers::printed && !std::isfinite(a->valuedouble)) {
        return tb == cJSON_TypeNull;
    }
    if (ta != tb) return false;
    if (std::strcmp(or_empty(a->string), or_empty(b->string)) != 0) return false;
    switch (ta) {
        case cJSON_TypeNumber:
            if (numbers == Numbers::exact) {
                return a->numbertype == b->numbertype && a->valuelonglong == b->valuelonglong &&
                       std::memcmp(&a->valuedouble, &b->valuedouble, sizeof(double)) == 0;
            }
            if (a->numbertype == 2) return b->numbertype == 2 && a->valuelonglong == b->valuelonglong;
            return std::fabs(a->valuedouble - b->valuedouble) <=
                   1e-13 + 1e-15 * std::fabs(a->valuedouble);
        case cJSON_TypeString:
        case cJSON_TypeRaw:
            return std::strcmp(or_empty(a->valuestring), or_empty(b->valuestring)) == 0;
        case cJSON_TypeArray:
        case cJSON_TypeObject: {
            if (!links_sound(a) || !links_sound(b)) return false;
            const cJSON* x = a->child;
            const cJSON* y = b->child;
            for (; x && y; x = x->next, y = y->next) {
                if (!same_tree(x, y, numbers)) return false;
            }
            return x == nullptr && y == nullptr;
        }
        default:
            return true;
    }
}

}  // namespace cjson_test

#endif  // QV_TESTS_CJSON_TEST_UTIL_H
