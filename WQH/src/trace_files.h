// The output files of one capture, written on descriptors of our own (the
// Perfetto trace through a stream buffer over one) so that every failure to
// write them can be seen.
#pragma once

#include <ext/stdio_filebuf.h>

#include <memory>
#include <ostream>
#include <string>

#include "trace_out.h"

struct TraceFile {
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buf;  // none while not open
    std::string path;
};

// Creates or empties `path` with `mode` (before the umask), never through a
// symbolic link at `path` itself, and only a regular file. The file stays
// locked (flock) until it is closed: a file that another live run holds is
// left untouched. False when it cannot be opened; the console then says why.
bool open_trace_file(TraceFile &file, const std::string &path, mode_t mode);
// Says on the console that a trace file could not be written completely;
// the run will end with status 1.
void report_unwritten(const std::string &path);
// Says on the console that a trace file was closed validly but holds only
// part of its capture; the run will end with status 1.
void report_cut_short(const std::string &path);

// The traces of one capture.
struct CaptureTraces {
    TraceOut json;
    TraceFile proto;  // open with --proto, when it could be opened
};
// Opens the JSON trace, then, with --proto, the Perfetto trace. False when the
// JSON trace cannot be opened: nothing is open then, and every trace of the
// capture is reported unwritten. A Perfetto trace that cannot be opened is
// reported unwritten, and the capture goes on without it.
bool open_capture_traces(CaptureTraces &traces, const std::string &json_path, const std::string &proto_path);
// The Perfetto half of open_capture_traces, for a JSON trace opened
// elsewhere: the file at `path`, open with --proto when it can be.
TraceFile open_perfetto_trace(const std::string &path);

// Flushes `written` (the stream that wrote through the file's buffer) and
// closes the file; false when any byte could not be written.
bool close_trace_file(TraceFile &file, std::ostream &written);

// The same opening for the JSON trace, which is written on the descriptor.
bool open_trace_out(TraceOut &out, const std::string &path, mode_t mode);
// Closes the file; false when any byte could not be written.
bool close_trace_out(TraceOut &out);
