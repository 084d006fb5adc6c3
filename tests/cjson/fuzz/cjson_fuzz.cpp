// Parses arbitrary bytes; whatever parses must print in both layouts, and the
// printed text must read back as the same tree. Any breach aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cjson_test_util.h"

using cjson_test::Numbers;
using cjson_test::same_tree;
using cjson_test::Text;
using cjson_test::Tree;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// True when some number of the tree has a text longer than the printer allows,
// the only reason a parsed tree may fail to print.
bool has_unprintable_number(const cJSON* item) {
    for (; item; item = item->next) {
        if (cJSON_IsNumber(item)) {
            char text[64];
            if (!cJSON_PrintPreallocated(const_cast<cJSON*>(item), text, sizeof(text), 0)) {
                return true;
            }
        }
        if (has_unprintable_number(item->child)) return true;
    }
    return false;
}

void check_round_trip(const cJSON* tree) {
    Tree read_back[2];
    for (int format = 0; format < 2; ++format) {
        Text text(format ? cJSON_Print(tree) : cJSON_PrintUnformatted(tree));
        if (!text) {
            require(has_unprintable_number(tree));
            return;
        }
        require(cJSON_GetPrintLen() == std::strlen(text.get()));
        read_back[format].reset(cJSON_ParseWithOpts(text.get(), nullptr, 1));
        require(read_back[format] != nullptr);
        require(same_tree(tree, read_back[format].get(), Numbers::printed));
    }
    require(same_tree(read_back[0].get(), read_back[1].get(), Numbers::exact));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    Tree tree(cJSON_ParseWithLength(bytes, size));
    if (tree) {
        check_round_trip(tree.get());
        Tree copy(cJSON_Duplicate(tree.get(), 1));
        require(same_tree(tree.get(), copy.get(), Numbers::exact));
    } else {
        const char* error = cJSON_GetErrorPtr();
        require(size == 0 || (error >= bytes && error < bytes + size));
    }

    // The same bytes as a NUL-terminated text, with the end reported.
    std::string text(bytes, size);
    const char* end = nullptr;
    Tree strict(cJSON_ParseWithOpts(text.c_str(), &end, 1));
    require(end == nullptr || (end >= text.c_str() && end <= text.c_str() + text.size()));

    cJSON_Minify(&text[0]);
    require(std::strlen(text.c_str()) <= size);
    return 0;
}
