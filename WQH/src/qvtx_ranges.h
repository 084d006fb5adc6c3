// Annotation ranges and marks (records of class 5): pushes are paired with
// pops on a stack, starts with ends in a map, and every completed pair and
// every mark becomes one slice on process lane 5 of both traces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stack>
#include <string>

#include "slice_sink.h"
#include "trace_event.h"

// Range keys below this value have an end flag in MAX_ARR.
constexpr std::size_t QVTX_MAX_KEYS = 20480;

// A saved annotation record as an open range keeps it until it is closed:
// the fields read again then, with the texts exactly as they stood in the
// saved record's fixed fields (so within the same limits), but holding only
// their own length. Started ranges are never removed, so a copy of the whole
// fixed-size record per range would cost 60 kB each for good.
struct QvtxOpenRange {
    uint64_t ts;
    uint32_t tid;  // the lane
    std::string name;
    std::string args;
    std::string payload;
};

// Process-wide state of the consumer thread; starts with the process and is
// never reset (each traced process has a process of its own).
extern std::stack<QvtxOpenRange> Qvtx_Stack;            // open push ranges
extern std::map<uint32_t, QvtxOpenRange> Qvtx_Map;      // started ranges, never removed
extern uint32_t qvtx_map_key;                           // range key of the current record
extern uint64_t QVTX_START_COUNT;                       // start records seen
extern uint16_t MAX_ARR[QVTX_MAX_KEYS];                 // 1 once the range of that key ended
extern uint64_t pre_ts;                                 // start of the range last started or ended
extern uint64_t pre_endts;                              // end of the range last ended
extern uint16_t pre_tid;                                // lane of the range last started or ended
extern uint64_t max_endts;                              // pre_endts while keys 1..last all ended

// Handles one annotation record, read through `view` (record_view.h; a tree's
// or a batch reader's). Its slices go to `f_w`, the JSON trace, and to
// `slices` when there is a Perfetto trace.
template <class View>
void Parse_Qvtx(const View &view, typename View::Item item, SliceSink slices, TraceOut &f_w);
