// Entry points of the reference writer (proto_api_reference.cpp), the same as
// proto_api.h's under a prefix.
#ifndef QV_TESTS_PERFETTO_PROTO_API_REFERENCE_H
#define QV_TESTS_PERFETTO_PROTO_API_REFERENCE_H

#include "proto_api.h"

extern "C" {
void ref_init_output_c(int fd);
void ref_shut_down_proto_before_close(void);
void ref_set_data_type_api(uint32_t type);
void ref_set_track_name_api(track_name_t *trackName);
void ref_add_slice_c(slice_data_t *slice, debug_data_c_t *args);
void ref_add_counter_api(counter_data_t *counterData);
}
void ref_init_track_api(track_data_t &trackData);
void ref_add_slice_api(slice_data_t &slice, debug_data_t &args);

#endif
