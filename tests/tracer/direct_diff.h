// The direct and the tree conversion side by side: each runs the consumer
// over the same batch texts, and the two must write the same bytes (JSON
// trace, .pftrace) and log the same messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace direct_diff {

struct Mode {
    bool qvtx;
    bool proto;
    bool disflow;
};

struct NamedMode {
    const char *name;
    Mode mode;
};

// Every combination the conversion's output depends on.
inline const NamedMode kNamedModes[] = {
    {"Json", {false, false, false}},
    {"Qvtx", {true, false, false}},
    {"Proto", {false, true, false}},
    {"QvtxProto", {true, true, false}},
    {"Disflow", {false, false, true}},
    {"QvtxProtoDisflow", {true, true, true}},
};

// Queues the batches, lets the producer's stream call end (no client is open,
// so it ends at once and queues its end-of-stream text) and runs the consumer
// into `dir`/t.json and t.pftrace, with the settings as they stand.
void run_capture(const std::string &dir, const std::vector<std::string> &batches);
// Runs the consumer in this process over the batches, with the direct
// conversion on or off, into `dir`/t.json, t.pftrace and log.txt (every
// message, formatted). With --proto it may run once per process.
void run_consumer(const std::string &dir, const std::vector<std::string> &batches, Mode mode,
                  bool direct);
// The annotation state as a new process has it.
void reset_annotation_state();
// Runs both conversions, each in a child process of its own; "" when their
// files are identical, else what differs.
std::string compare_in_children(const std::vector<std::string> &batches, Mode mode);
// The same with both conversions in this process, one after the other, the
// annotation state reset before each; without --proto only (the Perfetto
// writer opens once per process). `dir` is an existing folder.
std::string compare_in_process(const std::string &dir, const std::vector<std::string> &batches,
                               Mode mode);
// Batches of every record class and shape, awkward ones included; the last
// one may be broken (no JSON, no array), which ends the consumer.
std::vector<std::string> generate_batches(uint32_t seed, int count);

}  // namespace direct_diff
