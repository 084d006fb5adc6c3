/* Compiled as C: the plain entry points and records must be usable from C. */
#include "proto_api.h"

void write_slice_from_c(int fd);

void write_slice_from_c(int fd)
{
    static debug_data_c_t args;
    slice_data_t slice = {0};
    slice.pid = 100;
    slice.tid = 7;
    slice.ts = 1000;
    slice.ph = 'X';
    slice.event_name = "K";
    args.name_size = 1;
    args.name_values[0].name = "N";
    args_set_str(&args.name_values[0].value, "v");
    init_output_c(fd);
    set_data_type_api(RB5_tracer);
    add_slice_c(&slice, &args);
    shut_down_proto_before_close();
}
