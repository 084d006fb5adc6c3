#include "work_thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "log.h"
#include "proto_api.h"
#include "qvToolsExt_lite.h"
#include "key_listener.h"
#include "record_convert.h"
#include "run_settings.h"
#include "stop_signals.h"

std::atomic<bool> CONSUMER_FINISHED{false};
bool PROTO_UNWRITTEN = false;

const char *const STREAM_END_TEXT = "Failed: the record stream has ended";

// Set by the producer once its stream call has returned, before it queues the
// end-of-stream text; guarded by g_stream_mtx so that the consumer can wait for it.
static bool g_stream_returned = false;
static std::mutex g_stream_mtx;
static std::condition_variable g_stream_ended;
static std::atomic<bool> g_stop_asked{false};
// ctrl+t: the user ended the capture.
static std::atomic<bool> g_user_stop{false};
// Written by the producer before it queues the end-of-stream text, read once it has been joined.
static StreamEnd g_stream_end = StreamEnd::kNormal;
static std::string g_stream_end_text;

// After a stop request the library ends the stream once its pending batches
// are handed over; a broken link is noticed within about 20 s.
static const std::chrono::seconds kStreamEndWait{30};
// How often a stop that did not reach the runtime is sent again, and the
// pause between two sends.
static const int kExitAttempts = 5;
static const useconds_t kExitRetryPauseUs = 500000;

void reset_capture_flags()
{
    CONSUMER_FINISHED = false;
    PROTO_UNWRITTEN = false;
    {
        std::lock_guard<std::mutex> lock(g_stream_mtx);
        g_stream_returned = false;
    }
    g_stop_asked = false;
    g_user_stop = false;
    g_stream_end = StreamEnd::kNormal;
    g_stream_end_text.clear();
}

// The end text of the platform library names a stream that did not end
// normally; any other text ("stream ended", "stream ended at exec") is the
// normal end.
static StreamEnd end_told_by(const std::string &text)
{
    if (text.find("capture dropped") != std::string::npos)
        return StreamEnd::kDropped;
    if (text.find("stream refused") != std::string::npos)
        return StreamEnd::kRefused;
    if (text.find("stream cut") != std::string::npos)
        return StreamEnd::kCut;
    return StreamEnd::kNormal;
}

StreamEnd stream_end(std::string &text)
{
    text = g_stream_end_text;
    return g_stream_end;
}

void Produce_data_callback(char *slice_data)
{
    if (slice_data == nullptr) {
        log_log(LOG_ERROR, "qvtxStreamTracerSliceDataGet callback return nullptr!!!");
        return;
    }
    log_log(LOG_DEBUG, "Raw slice data: %s", slice_data);
    log_log(LOG_DEBUG, "Received qvpti data...");
    Produce_data(&gTracerStrRingBuffer, std::string(slice_data));
    std::free(slice_data);
}

void Produce_data_Task_stream()
{
    log_log(LOG_DEBUG, "Tracer is Waiting qvpti data...");
    char *result = qvtxStreamTracerSliceDataGet(Produce_data_callback);
    // The consumer stops only on the end-of-stream text, so one is queued
    // after the last batch however the stream call ended.
    std::string end_text = STREAM_END_TEXT;
    StreamEnd how = StreamEnd::kNoResult;
    if (result == nullptr) {
        log_log(LOG_ERROR, "qvtxStreamTracerSliceDataGet return nullptr!!!");
    } else {
        std::string copy(result);
        std::free(result);
        log_log(LOG_DEBUG, "qvtxStreamTracerSliceDataGet return value: %s", copy.c_str());
        how = end_told_by(copy);
        g_stream_end_text = copy;
        if (copy.find("Failed") != std::string::npos) {
            log_log(LOG_DEBUG, "User program maybe stoped");
            end_text = copy;
        }
    }
    // A stop the user asked for may cut the stream (a target ended by the
    // same ctrl+C): the capture still ended as asked. A dropped capture was
    // given up long before any stop: the runtime waits for a silent tracer.
    if (how == StreamEnd::kCut && (g_user_stop || stop_requested()))
        how = StreamEnd::kNormal;
    g_stream_end = how;
    {
        std::lock_guard<std::mutex> lock(g_stream_mtx);
        g_stream_returned = true;
    }
    g_stream_ended.notify_all();
    Produce_end_of_stream(&gTracerStrRingBuffer, end_text);
}

static bool stream_returned()
{
    std::lock_guard<std::mutex> lock(g_stream_mtx);
    return g_stream_returned;
}

void stop_capture_stream()
{
    // ctrl+t and a consumer that stops early may both get here: the library
    // is asked once per capture.
    if (g_stop_asked.exchange(true))
        return;
    if (qvtxTracerToggle(0) == 0)
        log_log(LOG_WARN, "qvtxTracerToggle return error!");
    // A call that did not get through (its deadline passed on a busy machine)
    // would leave the stream running until the program ends: asked again
    // while the stream runs, a bounded number of times.
    for (int attempt = 1;; ++attempt) {
        const std::string reply = qvtxTracerExit("");
        log_log(LOG_DEBUG, "send_toggle received tracerexit: %s ", reply.c_str());
        if (reply.find("Failed") == std::string::npos || attempt == kExitAttempts || stream_returned())
            return;
        usleep(kExitRetryPauseUs);
    }
}

// Whatever ended the consumer: nothing takes texts any more, so puts must not
// wait for a slot; the key listener may stop; and a stream that is still
// running is asked to end so that the producer returns too.
static void finish_consuming()
{
    StopConsumingTracerStrRingBuffer(&gTracerStrRingBuffer);
    CONSUMER_FINISHED = true;
    if (!stream_returned())
        stop_capture_stream();
}

// The RPC client parses its messages with the protobuf runtime that the
// Perfetto shut-down also shuts down: that may only happen once the stream
// call has returned. False when it is still running after the wait.
static bool wait_for_stream_end()
{
    std::unique_lock<std::mutex> lock(g_stream_mtx);
    return g_stream_ended.wait_for(lock, kStreamEndWait, [] { return g_stream_returned; });
}

static void proto_unwritten(const std::string &proto_path)
{
    PROTO_UNWRITTEN = true;
    report_unwritten(proto_path);
}

// True when it ended at the end of the stream, false when it ended early.
static bool consume_batches(ConversionState &state)
{
    for (;;) {
        bool end_of_stream = false;
        std::string text = Consume_slice_Item(&gTracerStrRingBuffer, &end_of_stream);
        if (end_of_stream) {
            log_log(LOG_DEBUG, "Tracer process will be stoped");
            CONSUMER_FINISHED = true;
            return true;
        }
        if (text.size() <= 6)
            continue;
        log_log(LOG_DEBUG, "Tracer is parsing qvpti data...");
        if (!convert_batch_text(state, text))
            return false;
    }
}

void Consumer_slice_Task_P(TraceOut &f_w, TraceFile proto_file)
{
    const std::string &proto_path = proto_file.path;
    std::ostream proto_stream(nullptr);
    // The JSON trace does not depend on the Perfetto one: without it the
    // conversion goes on, with no slice sink.
    const bool proto_open = proto_file.buf != nullptr;
    if (proto_open) {
        proto_stream.rdbuf(proto_file.buf.get());
        init_output_api(&proto_stream);
        set_data_type_api(RB5_tracer);
    } else if (PROTO_ENABLE) {
        // Its opening has said so already.
        PROTO_UNWRITTEN = true;
    }
    auto state = std::make_unique<ConversionState>();
    state->f_w = &f_w;
    state->slices = proto_open ? add_slice_c : nullptr;
    const bool stream_ended = consume_batches(*state);
    // A stream that is still running is asked to end first.
    finish_consuming();
    if (!proto_open)
        return;
    // The end-of-stream text is queued only after the stream call has returned.
    if (!stream_ended && !wait_for_stream_end()) {
        // The library keeps its stream: the protobuf runtime must stay up.
        log_log(LOG_ERROR, "The record stream did not end");
        proto_unwritten(proto_path);
        return;
    }
    shut_down_proto_before_close();
    if (!close_trace_file(proto_file, proto_stream))
        proto_unwritten(proto_path);
}

void listen_key()
{
    // The launching process of a tool launch reads the keys for every capture
    // of the run; the traced program's input is its own.
    if (cpid == 0)
        return;
    if (listen_for_ctrl_t([] { return CONSUMER_FINISHED.load(); })) {
        g_user_stop = true;
        stop_capture_stream();
    }
}
