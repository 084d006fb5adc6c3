/*
 * Pushes a buffer to the trace descriptor, looping over partial writes and EINTR interruptions.
 */
#include "trace_out.h"

#include <unistd.h>

#include <cerrno>

void write_all(TraceOut &out, const char *bytes, std::size_t size)
{
    while (!out.failed && size > 0) {
        const ssize_t n = write(out.fd, bytes, size);
        if (n > 0) {
            bytes += n;
            size -= static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A zero return counts as a failure too, so the loop cannot spin.
            out.failed = true;
        }
    }
}
