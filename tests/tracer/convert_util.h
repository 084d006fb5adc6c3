// Runs the consumer over a list of batch texts, as a capture would.
#pragma once

#include <string>
#include <vector>

namespace tracer_test {

struct Outcome {
    std::vector<std::string> events;    // unformatted, the metadata event left out
    std::vector<std::string> messages;  // formats of WARN, ERROR and FATAL lines
    std::vector<std::string> logged;    // the same messages as "LEVEL text", arguments filled in
};

// Queues the batches, lets the producer's stream call end (no client is open,
// so it ends at once and queues its end-of-stream text) and runs the consumer
// on `dir`/t.json and `dir`/t.pftrace.
Outcome convert_in(const std::string &dir, const std::vector<std::string> &batches);
// The same in a temporary folder.
Outcome convert(const std::vector<std::string> &batches);
// The events of a JSON trace file, unformatted, without the metadata event.
std::vector<std::string> trace_events(const std::string &path);

}  // namespace tracer_test
