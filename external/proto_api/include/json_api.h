/* Plain records of the trace output library: fixed-capacity, borrowed texts,
 * usable from C. Every text is borrowed for the duration of one call. */
#ifndef QV_JSON_API_H
#define QV_JSON_API_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEBUG_DATA_CAPACITY 64
#define COUNTER_DATA_CAPACITY 64

typedef struct __sile_data {
    uint32_t pid;
    uint32_t tid;
    uint64_t ts;
    uint64_t dur;
    char ph;
    const char *event_name;
    uint32_t name_id;
    const char *event_cat;
    uint32_t cat_id;
    uint32_t depth;
    int64_t flow_id;
} slice_data_t;

enum args_type { args_int = 0, args_uint = 1, args_str = 2 };

typedef struct __args_value {
    int32_t type; /* an args_type value; kept as a plain integer on purpose */
    union {
        int64_t int_value;
        uint64_t uint_value;
        const char *str_value;
    };
} args_value_t;

typedef struct __iid_value {
    uint32_t iid;
    args_value_t value;
} iid_value_t;

typedef struct __name_value {
    const char *name;
    args_value_t value;
} name_value_t;

struct __debug_data_c;

typedef struct __nested_data_c {
    const char *name;
    struct __debug_data_c *data;
} nested_data_c_t;

typedef struct __debug_data_c {
    uint32_t iid_size;
    iid_value_t iid_values[DEBUG_DATA_CAPACITY];
    uint32_t name_size;
    name_value_t name_values[DEBUG_DATA_CAPACITY];
    uint32_t nested_size;
    nested_data_c_t nested[DEBUG_DATA_CAPACITY];
} debug_data_c_t;

typedef struct __counter_value {
    const char *name;
    int64_t value;
} counter_value_t;

typedef struct __counter_data {
    int64_t pid;
    int64_t tid;
    uint64_t ts;
    uint32_t counter_size;
    counter_value_t counters[COUNTER_DATA_CAPACITY];
} counter_data_t;

typedef struct __track_name {
    uint32_t pid;
    uint32_t tid;
    const char *process_name;
    const char *thread_name;
} track_name_t;

#ifdef __cplusplus
enum data_type : uint32_t {
#else
enum data_type {
#endif
    TK7_tracer = 0,
    RB5_tracer = 1,
    RB8_tracer = 1,
    RB5_TT = 2
};

void args_set_int(args_value_t *value, int64_t v);
void args_set_uint(args_value_t *value, uint64_t v);
void args_set_str(args_value_t *value, const char *v);

/* ---- JSON trace writer, plain entry points ----
 * A document is the header, any number of records, then the footer. Each call
 * writes straight into fs, which must allow a one-byte step back after which
 * the next write overwrites (a regular file opened for writing, not appending).
 * Texts are escaped as JSON needs; a null text where one is required is
 * written as an empty text. */
void json_write_header_c(FILE *fs);
void json_write_footer_c(FILE *fs);
void json_write_slice_c(FILE *fs, slice_data_t *sliceData, debug_data_c_t *debugData_c);
void json_write_track_c(FILE *fs, track_name_t *trackName);
void json_write_counter_c(FILE *fs, counter_data_t *counterData);
/* ---- end of the JSON trace writer ---- */

#ifdef __cplusplus
}
#endif

#endif
