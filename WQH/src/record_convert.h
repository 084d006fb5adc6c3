// Conversion of activity record batches into trace events. A batch text is
// read into a flat value list (batch_reader.h) when it can be, else parsed
// into a tree; each record is converted by the same steps through a view of
// either (record_view.h).
#pragma once

#include <cstdint>
#include <string>

#include "event_printer.h"
#include "json_api.h"
#include "slice_sink.h"
#include "trace_event.h"

constexpr int ARG_SLOTS = 64;
constexpr int INNER_KEY_SIZE = 32;  // flattened "block_"/"grid_"/"mem_" names, NUL included

// State the consumer thread reuses for every record.
struct ConversionState {
    TraceOut *f_w;
    SliceSink slices;   // null without --proto
    SLICE_DATA event;   // timed event
    SLICE_DATA flow;    // flow event
    slice_data_t slice; // Perfetto slice
    debug_data_c_t args_table;
    char inner_args_key[ARG_SLOTS][INNER_KEY_SIZE];
    EventText text;     // the event being printed
};

// Off only to compare the two inputs (tests, bench): every batch is then
// parsed into a tree.
extern bool DIRECT_CONVERSION;

// Converts the records of one batch text, in order. False (after its error)
// when the text is no JSON: the consumer then ends. The text is read where it
// lies and left changed (its strings end with NULs).
bool convert_batch_text(ConversionState &state, std::string &text);
