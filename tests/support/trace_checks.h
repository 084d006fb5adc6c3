// What a test checks of a trace file that a tracer run wrote.
#pragma once

#include <string>

namespace qv_test {

// A JSON trace whose head, events and tail are all there: it parses, and
// holds at least one event besides the process-name event.
void expect_valid_json_trace(const std::string &path);
// A Perfetto trace that parses and holds packets.
void expect_valid_pftrace(const std::string &path);
// Whether the JSON trace at `path` has received an event of a record yet.
bool has_events(const std::string &path);
// Whether the JSON trace at `path` has its tail: its capture has ended and the
// file is closed.
bool trace_closed(const std::string &path);

}  // namespace qv_test
