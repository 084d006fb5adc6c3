// The three threads of one capture (producer, consumer, key listener) and the
// flags they share.
#pragma once

#include <atomic>
#include <string>

#include "copy_names.h"
#include "data_struct.h"
#include "trace_event.h"
#include "trace_files.h"

// Set by the consumer when it ends; the key listener polls it.
extern std::atomic<bool> CONSUMER_FINISHED;
// Set by the consumer when the Perfetto trace could not be opened or written
// completely (it has then said so); read after the consumer has been joined.
extern bool PROTO_UNWRITTEN;

// End-of-stream text queued when the stream call ends without a text of its
// own that says so. The consumer stops at the text queued as the end of the
// stream (Produce_end_of_stream), whatever its words.
extern const char *const STREAM_END_TEXT;

void Produce_data_callback(char *slice_data);
void Produce_data_Task_stream();
// Converts the queued batches into `f_w` and, when `proto_file` is open, into
// that Perfetto trace, which it closes (open_perfetto_trace gives it).
void Consumer_slice_Task_P(TraceOut &f_w, TraceFile proto_file);
void listen_key();
// Asks the library to end the record stream (ctrl+t, a stop signal, or a
// consumer that can convert no more); once per capture.
void stop_capture_stream();

// Resets the flags that one capture's threads share; called before they start.
void reset_capture_flags();

// How the record stream of a capture ended.
enum class StreamEnd {
    kNormal,    // the runtime ended it (at the program's end or exec), or the user asked the capture to stop
    kDropped,   // the runtime gave the capture up
    kRefused,   // the runtime did not open it: the capture is another tracer's
    kCut,       // the connection broke, or the stream stopped being read early
    kNoResult,  // the stream call returned nothing
};
// Once the producer has been joined: how its stream ended; `text` receives
// what the stream call returned.
StreamEnd stream_end(std::string &text);
