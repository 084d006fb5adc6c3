#include "work_thread.h"

#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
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
#include "qvTracer.h"
#include "direct_convert.h"
#include "record_convert.h"
#include "trace_files.h"

bool QVTX_ENABLE = false;
bool DEBUG_ENABLE = false;
bool PROTO_ENABLE = false;
bool FLOW_DISABLE = false;
std::atomic<bool> CONSUMER_FINISHED{false};
bool PROTO_UNWRITTEN = false;

const char *const STREAM_END_TEXT = "Failed: the record stream has ended";

// Set by the producer once its stream call has returned, before it queues the
// end-of-stream text; guarded by g_stream_mtx so that the consumer can wait for it.
static bool g_stream_returned = false;
static std::mutex g_stream_mtx;
static std::condition_variable g_stream_ended;
static std::atomic<bool> g_stop_asked{false};

static const int kCtrlT = 20;
static const useconds_t kListenPauseUs = 100000;
static const int kInfoOnly = 4;
// After a stop request the library ends the stream once its pending batches
// are handed over; a broken link is noticed within about 20 s.
static const std::chrono::seconds kStreamEndWait{30};

void reset_capture_flags()
{
    CONSUMER_FINISHED = false;
    PROTO_UNWRITTEN = false;
    {
        std::lock_guard<std::mutex> lock(g_stream_mtx);
        g_stream_returned = false;
    }
    g_stop_asked = false;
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
    if (result == nullptr) {
        log_log(LOG_ERROR, "qvtxStreamTracerSliceDataGet return nullptr!!!");
    } else {
        std::string copy(result);
        std::free(result);
        if (copy.find("Failed") != std::string::npos) {
            log_log(LOG_DEBUG, "User program maybe stoped");
            end_text = copy;
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_stream_mtx);
        g_stream_returned = true;
    }
    g_stream_ended.notify_all();
    Produce_end_of_stream(&gTracerStrRingBuffer, end_text);
}

void stop_capture_stream()
{
    // ctrl+t and a consumer that stops early may both get here: the library
    // is asked once per capture.
    if (g_stop_asked.exchange(true))
        return;
    if (qvtxTracerToggle(0) == 0)
        log_log(LOG_WARN, "qvtxTracerToggle return error!");
    std::string reply = qvtxTracerExit("");
    log_log(LOG_DEBUG, "send_toggle received tracerexit: %s ", reply.c_str());
}

// Whatever ended the consumer: nothing takes texts any more, so puts must not
// wait for a slot; the key listener may stop; and a stream that is still
// running is asked to end so that the producer returns too.
static void finish_consuming()
{
    StopConsumingTracerStrRingBuffer(&gTracerStrRingBuffer);
    CONSUMER_FINISHED = true;
    bool returned;
    {
        std::lock_guard<std::mutex> lock(g_stream_mtx);
        returned = g_stream_returned;
    }
    if (!returned)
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
        clear_batch_state(state);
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
        if (convert_batch_direct(state, text))
            continue;
        cJSON *batch = cJSON_Parse(text.c_str());
        if (batch == nullptr) {
            log_log(LOG_ERROR, "QVPTI return json type error");
            return false;
        }
        if (cJSON_IsArray(batch))
            convert_batch(state, batch);
        cJSON_Delete(batch);
    }
}

void Consumer_slice_Task_P(std::fstream &f_w, std::string proto_path)
{
    TraceFile proto_file;
    std::ostream proto_stream(nullptr);
    if (PROTO_ENABLE) {
        if (!open_trace_file(proto_file, proto_path, 0664)) {
            log_log(LOG_FATAL, "Proto file can not open.\n");
            proto_unwritten(proto_path);
            finish_consuming();
            return;
        }
        proto_stream.rdbuf(proto_file.buf.get());
        init_output_api(&proto_stream);
        set_data_type_api(RB5_tracer);
    }
    auto state = std::make_unique<ConversionState>();
    state->f_w = &f_w;
    const bool stream_ended = consume_batches(*state);
    // A stream that is still running is asked to end first.
    finish_consuming();
    if (!PROTO_ENABLE)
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

static bool stdin_readable()
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(STDIN_FILENO, &readable);
    struct timeval no_wait = {0, 0};
    return select(STDIN_FILENO + 1, &readable, nullptr, nullptr, &no_wait) > 0;
}

// True when the user pressed ctrl+t, false once the consumer has finished.
static bool wait_for_stop_key()
{
    bool input_open = true;
    while (!CONSUMER_FINISHED) {
        if (input_open && stdin_readable()) {
            int code = getchar();
            log_log(LOG_DEBUG, "detected ascii: %d", code);
            if (code == kCtrlT)
                return true;
            // At end of file select() reports standard input readable for
            // ever: nothing more can come.
            if (code == EOF)
                input_open = false;
        }
        usleep(kListenPauseUs);
    }
    return false;
}

void listen_key()
{
    // A process outside the terminal's foreground would be stopped by the
    // terminal's first setting or read: no keys then.
    const bool terminal = isatty(STDIN_FILENO);
    if (terminal && !owns_terminal())
        return;
    // Unbuffered, so that a ctrl+t typed right after another key is not left
    // in the stream's buffer where select() cannot see it.
    setvbuf(stdin, nullptr, _IONBF, 0);
    if (terminal) {
        struct termios newt = oldt;
        newt.c_lflag &= ~(ICANON | ECHO);
        newt.c_cc[VTIME] = 0;
        newt.c_cc[VMIN] = 1;
        tcsetattr(STDIN_FILENO, TCSANOW, &newt);
    }
    if (wait_for_stop_key()) {
        // Shown even on a console silenced by TLOG_CTRL.
        int saved = log_get_filter();
        log_set_filter(kInfoOnly);
        log_log(LOG_INFO, "Received \"ctrl+t\", This attach will stop!");
        log_set_filter(saved);
        stop_capture_stream();
    }
    if (terminal)
        restore_terminal();
}
