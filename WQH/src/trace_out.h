// The JSON trace's output: the descriptor of the file, written with plain
// write(2) calls. Every event leaves in one call as soon as it is printed, so
// that a run that dies keeps each event written so far, complete.
#pragma once

#include <cstddef>

struct TraceOut {
    int fd = -1;
    // Set by the first write that fails: nothing is written after it, and the
    // close reports the file as not written completely.
    bool failed = false;
};

// Writes all of `bytes`, over partial writes and interruptions; nothing once
// a write has failed.
void write_all(TraceOut &out, const char *bytes, std::size_t size);
