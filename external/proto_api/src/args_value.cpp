/*
 * Setters that fill an argument value's union and set its type tag to match the member written.
 */
#include "json_api.h"

void args_set_int(args_value_t *value, int64_t v)
{
    value->type = args_int;
    value->int_value = v;
}

void args_set_uint(args_value_t *value, uint64_t v)
{
    value->type = args_uint;
    value->uint_value = v;
}

void args_set_str(args_value_t *value, const char *v)
{
    // Only the pointer is stored; the text itself is not copied.
    value->type = args_str;
    value->str_value = v;
}
