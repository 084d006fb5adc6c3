// Where the conversion writes its Perfetto slices: the trace writer's
// add_slice_c with --proto, absent (null) without.
#pragma once

#include "json_api.h"

using SliceSink = void (*)(slice_data_t *slice, debug_data_c_t *args);
