// Conversion of activity record batches into trace events.
#pragma once

#include <fstream>

#include "cJSON.h"
#include "json_api.h"
#include "trace_event.h"

constexpr int ARG_SLOTS = 64;
constexpr int INNER_KEY_SIZE = 32;  // flattened "block_"/"grid_"/"mem_" names, NUL included

// State the consumer thread reuses for every record.
struct ConversionState {
    std::fstream *f_w;
    SLICE_DATA event;   // timed event
    SLICE_DATA flow;    // flow event
    slice_data_t slice; // Perfetto slice
    debug_data_c_t args_table;
    char inner_args_key[ARG_SLOTS][INNER_KEY_SIZE];
};

// Clears the slice and the argument table: done at the start of every batch.
void clear_batch_state(ConversionState &state);
// Converts the records of one parsed batch array, in order.
void convert_batch(ConversionState &state, cJSON *batch);
