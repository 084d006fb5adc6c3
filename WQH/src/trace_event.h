// Event records of the tracer and the writers of the JSON trace file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cJSON.h"
#include "trace_out.h"

constexpr std::size_t SLICE_TEXT_SIZE = 20480;   // name, args, payload
constexpr std::size_t SLICE_SHORT_SIZE = 1024;   // cat, ph, bp

typedef struct _SLICE_DATA {
    uint64_t ts;
    uint64_t dur;
    uint64_t end_time;
    char name[SLICE_TEXT_SIZE];
    char cat[SLICE_SHORT_SIZE];
    uint16_t pid;
    uint32_t tid;
    char ph[SLICE_SHORT_SIZE];
    char args[SLICE_TEXT_SIZE];
    char payload[SLICE_TEXT_SIZE];
    char bp[SLICE_SHORT_SIZE];
    int64_t id;
} SLICE_DATA;

typedef struct _QVTX_SLICE_DATA {
    uint64_t ts;
    uint64_t dur;
    uint64_t end_time;
    uint64_t max_endts;
    char name[SLICE_TEXT_SIZE];
    char cat[SLICE_SHORT_SIZE];
    uint16_t pid;
    uint32_t tid;
    char ph[SLICE_SHORT_SIZE];
    char args[SLICE_TEXT_SIZE];
    char payload[SLICE_TEXT_SIZE];
} QVTX_SLICE_DATA;

// Copies `text` into a fixed field, cut to the field (at a UTF-8 character
// boundary) so that nothing is ever written beyond it; always NUL-terminated.
void copy_text_field(char *field, std::size_t field_size, const char *text);

template <std::size_t N>
inline void copy_text_field(char (&field)[N], const char *text)
{
    copy_text_field(field, N, text);
}

// A text known when compiling, which fits its field.
template <std::size_t N, std::size_t M>
inline void copy_literal_field(char (&field)[N], const char (&text)[M])
{
    static_assert(M <= N, "the text must fit its field");
    std::memcpy(field, text, M);
}

// Appends one timed event. Takes over `args` (an object) and `payload` (any
// value or null): both are freed with the event.
void To_JsonFile(TraceOut &f_w, SLICE_DATA &slice_data, cJSON *args, cJSON *payload);
// Appends one flow event.
void Flow_To_JsonFile(TraceOut &f_w, SLICE_DATA &slice_data);

// Head of the trace file: "{", "\"traceEvents\": [" and the process-name
// metadata event. Tail: "]" and "}".
void write_trace_head(TraceOut &f_w);
void write_trace_tail(TraceOut &f_w);
