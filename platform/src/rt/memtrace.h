// The driver's memory-tracing log "memTracing.<pid>.log" in $HOME/wqlog/umd,
// written only when ZIDADED_MEMSTACK_LEVEL1 is "1".
#ifndef QVPTI_RT_MEMTRACE_H
#define QVPTI_RT_MEMTRACE_H

#include <cstddef>

namespace qvpti {

void memtrace_open_if_asked();
void memtrace_note_alloc(const void *ptr, size_t bytes);
void memtrace_note_free(const void *ptr);
void memtrace_close();

}  // namespace qvpti

#endif
