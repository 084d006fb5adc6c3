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

// ---- JSON trace writer, container-based twins ----
// Same documents as the plain entry points, written to a std::ostream that
// allows a one-byte step back (a string stream or a file stream). Differences:
// the member order of name records, counter pid/tid written as signed 64-bit,
// and nested dictionaries in the address order of their name texts.
#include <ostream>

void json_write_header(std::ostream &file);
void json_write_footer(std::ostream &file);
void json_write_slice(std::ostream &file, slice_data_t &sliceData, debug_data_t &debugData);
void json_write_track(std::ostream &file, track_name_t &trackName);
void json_write_counter(std::ostream &file, counter_data_t &counterData);
// ---- end of the JSON trace writer ----

#endif
