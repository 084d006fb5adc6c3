// The output files of one capture, written through a stream buffer over a
// descriptor of our own so that every failure to write them can be seen.
#pragma once

#include <ext/stdio_filebuf.h>

#include <memory>
#include <ostream>
#include <string>

struct TraceFile {
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buf;
};

// Creates or empties `path` with `mode` (before the umask), never through a
// symbolic link at `path` itself. False when it cannot be opened; errno then
// tells why.
bool open_trace_file(TraceFile &file, const std::string &path, mode_t mode);
// Flushes `written` (the stream that wrote through the file's buffer) and
// closes the file; false when any byte could not be written.
bool close_trace_file(TraceFile &file, std::ostream &written);
