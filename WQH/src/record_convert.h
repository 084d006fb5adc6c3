// Conversion of activity record batches into trace events.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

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

// Working values of one record.
struct RecordValues {
    std::string name;
    std::string cat;
    std::string ph;
    uint16_t pid = 0;
    uint16_t old_pid = 0;
    uint16_t card_id = 0;
    uint64_t dur = 0;
    uint64_t ts = 0;
    int32_t co_id = -1;
    bool flow_link = false;
    int32_t copy_kind = 0;
    int32_t src_kind = 0;
    int32_t dst_kind = 0;
    int32_t mem_kind = 0;
    uint32_t tid = 0;
    int inner_keys = 0;
};

// Steps of a record's conversion that the tree conversion and the direct one
// (direct_convert.h) share, so that both read a record the same way.

// strstr for a text that may be null.
bool text_contains(const char *text, const char *part);
// Names of the argument groups whose numbers get slots of their own.
extern const char *const kGroupWords[3];
bool is_device_class(uint16_t pid);
// The next argument slot for the Perfetto slice, or null when there is none
// (no --proto, no key to name it, or all slots used).
args_value_t *next_slot(ConversionState &st, const char *name);
// One argument member: its slot, and the record values it sets. `exact` is
// the number's 64-bit value, `value` its clamped int.
void scan_number_arg(ConversionState &st, RecordValues &r, const char *key, long long exact, int value);
void scan_text_arg(ConversionState &st, const char *key, const char *text);
void scan_true_arg(ConversionState &st, RecordValues &r, const char *key);
// True when the text argument gives the record's (demangled) name.
bool names_record(const char *key, const char *text);
// A number member of an argument group, flattened into the slot word + "_" + key.
void add_group_number(ConversionState &st, RecordValues &r, const char *word, const char *key, int value);
bool is_valid_time(const RecordValues &r);
// A memory copy or set is named after its direction and memory kinds.
void name_copy(RecordValues &r);
// Device records go to the process of their card.
void place_on_card(RecordValues &r);
bool has_flow(const RecordValues &r);
const char *flow_phase(const RecordValues &r);
// Fill the event records the JSON writer prints.
void fill_timed_event(ConversionState &st, const RecordValues &r);
void fill_flow_event(ConversionState &st, const RecordValues &r);
void prepare_slice(ConversionState &st, const RecordValues &r);
// Writes the Perfetto slice prepared for the record.
void write_slice(ConversionState &st);

// Converts one record of a parsed batch; false when the rest of its batch is
// dropped.
bool convert_record(ConversionState &st, cJSON *record);

// Clears the slice and the argument table: done at the start of every batch.
void clear_batch_state(ConversionState &state);
// Converts the records of one parsed batch array, in order.
void convert_batch(ConversionState &state, cJSON *batch);
