// Container-based twin of the plain records, for C++ callers.
#ifndef QV_JSON_API_HPP
#define QV_JSON_API_HPP

#include <map>
#include <vector>

#include "json_api.h"

// Nested dictionaries are keyed by the address of their name text, not by its
// contents: two equal names at different addresses are two dictionaries, and
// children are visited in ascending address order.
typedef struct __debug_data {
    std::vector<iid_value_t> iid_values;
    std::vector<name_value_t> name_values;
    std::map<const char *, struct __debug_data> nested;
} debug_data_t;

#endif
