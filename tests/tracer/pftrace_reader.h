// Reads the slices of a ".pftrace" back into plain values for comparison.
#pragma once

#include <string>
#include <vector>

namespace tracer_test {

struct DecodedSlice {
    unsigned pid = 0;
    unsigned tid = 0;
    std::string name;
    std::string cat;             // empty when the slice has no category
    char phase = 0;              // 'X', 'A' or 'i'
    unsigned long long dur = 0;  // 0 when the packet has none
    unsigned long long ts = 0;
    std::vector<unsigned long long> flows;
    std::vector<std::string> args;  // "name=value" (int, uint or "text"), "name" when without value

    std::string str() const;
};

// False when the file does not parse as a trace.
bool read_pftrace(const std::string &path, std::vector<DecodedSlice> &slices);

}  // namespace tracer_test
