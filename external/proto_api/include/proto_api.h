/* Perfetto half of the trace output library: writes one ".pftrace" file as a
 * stream of framed trace packets.
 *
 * Calling order: one init (init_output_c or init_output_api), then optionally
 * set_data_type_api, then any number of track, slice and counter calls, then
 * shut_down_proto_before_close once; the caller then closes its descriptor or
 * stream. All state is process-wide and unguarded: one thread at a time.
 *
 * Every text and record is borrowed for the duration of one call only.
 * Calls made while no stream is open (before the init, or after the
 * shut-down) are ignored and write nothing; so are a second init and a second
 * shut-down. */
#ifndef QV_PROTO_API_H
#define QV_PROTO_API_H

#include <stdint.h>

#include "json_api.h"

#ifdef __cplusplus
#include <iosfwd>
#include <string>
#include <unordered_map>

#include "json_api.hpp"

/* One thread track and its interning tables (name -> iid). The maps own
 * copies of their names. */
typedef struct __track_data {
    uint32_t pid;
    uint32_t tid;
    std::unordered_map<std::string, uint32_t> event_names;
    std::unordered_map<std::string, uint32_t> event_cats;
    std::unordered_map<std::string, uint32_t> args_names;
} track_data_t;

extern "C" {
#endif

/* Opens the packet stream over fd (open for writing; it stays the caller's). */
void init_output_c(int fd);
/* Flushes everything written and releases the stream. Final for the process:
 * it also shuts the protobuf library down. */
void shut_down_proto_before_close(void);
/* One system-information packet on sequence 1 with the given system name. */
void init_sys_info(const char *name);
/* Stores the data type and writes its set-up packets (system name and, for
 * types 0 and 1, the device process, pid 2). */
void set_data_type_api(uint32_t type);
/* Names a process and/or a thread (null names are left alone). */
void set_track_name_api(track_name_t *trackName);
/* One slice with its arguments, on the thread track of (pid, tid). */
void add_slice_c(slice_data_t *slice, debug_data_c_t *args);
/* Counter values of one owner sharing one time stamp. */
void add_counter_api(counter_data_t *counterData);

#ifdef __cplusplus
}

/* Opens the packet stream over a caller's stream, which must outlive the
 * shut-down. */
void init_output_api(std::ostream *output);
/* Creates the thread track of (pid, tid) with the caller's names and iids, or
 * adds them to the existing track and describes it again. */
void init_track_api(track_data_t &trackData);
/* add_slice_c for the container-based argument tree. */
void add_slice_api(slice_data_t &slice, debug_data_t &args);
#endif

#endif
