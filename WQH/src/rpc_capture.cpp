// The capture of one traced process: connect, output files, the three threads.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "rpc_capture.h"

#include "cJSON.h"
#include "info_window.h"
#include "log.h"
#include "process_state.h"
#include "qvToolsExt_lite.h"
#include "run_files.h"
#include "run_settings.h"
#include "stop_signals.h"
#include "trace_files.h"
#include "work_thread.h"

static const useconds_t kRetryPauseUs = 500000;

int connection_attempts()
{
    // Attempt n + 2 is the first to find the count of failures above the limit.
    return RPC_CON_TIMEOUT < 0 ? 1 : RPC_CON_TIMEOUT + 2;
}

double connection_wait_seconds()
{
    // Each attempt has the library wait `retry` times `ts` milliseconds for
    // the server (at least one wait of 100 ms); the pauses come on top.
    const int wait_ms = (ts > 0 ? ts : 100) * (retry > 0 ? retry : 1);
    const int attempts = connection_attempts();
    return attempts * wait_ms / 1000.0 + (attempts - 1) * (kRetryPauseUs / 1e6);
}

// The id of the traced process as the launch knows it ("" where it does not).
static std::string traced_pid_text()
{
    if (ulaunch_mode == ATTACH_LAUNCH)
        return std::to_string(user_pid);
    // An RPC child serves the process whose id it was forked for.
    if (cpid == 0 && !f_pid_list.empty())
        return f_pid_list.back();
    return "";
}

// The traced process as the user knows it: by its id, where the launch knows it.
static std::string traced_process(int rpc_port)
{
    const std::string pid = traced_pid_text();
    return pid.empty() ? "the process at port " + std::to_string(rpc_port) : "process " + pid;
}

// What the user may want to know besides a time-out: the process is gone or held.
static std::string process_note(int pid)
{
    if (pid <= 0)
        return "";
    if (process_has_ended(pid))
        return "; the process has ended";
    const char state = process_state(pid);
    if (state == 'T' || state == 't')
        return "; the process is stopped";
    return "";
}

// The runtime refuses a text that is not a JSON object; any other text only
// while another tracer holds its process or its program is ending.
static bool is_json_object(const std::string &text)
{
    cJSON *tree = cJSON_Parse(text.c_str());
    const bool object = cJSON_IsObject(tree);
    cJSON_Delete(tree);
    return object;
}

// The process id a reply names as "pid N", without leading zeros; "" when it
// names none. Scanned by hand: the reply is the peer's, and a regular
// expression engine recurses once per character of a long digit run.
static std::string pid_named_in(const std::string &reply)
{
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (size_t at = reply.find("pid "); at != std::string::npos; at = reply.find("pid ", at + 1)) {
        if (at > 0 && is_word(reply[at - 1]))
            continue;
        size_t begin = at + 4;
        size_t end = begin;
        while (end < reply.size() && is_digit(reply[end]))
            ++end;
        if (end == begin || (end < reply.size() && is_word(reply[end])))
            continue;
        while (begin + 1 < end && reply[begin] == '0')
            ++begin;
        return reply.substr(begin, end - begin);
    }
    return "";
}

// In an attach, a configuration reply that names its process ("... pid N")
// must name the process attached: another one answering at its port is not
// the process the user asked for (another network namespace's, or one that
// inherited the listening socket). A tool launch does not check: its target
// may run in a process-id namespace of its own, where the runtime's id is not
// the tracer's. False when the capture must not go on (said and failed).
static bool answered_for_attached_process(const std::string &reply, int rpc_port)
{
    if (ulaunch_mode != ATTACH_LAUNCH)
        return true;
    const std::string named = pid_named_in(reply);
    if (named.empty() || named == std::to_string(user_pid))
        return true;
    RUN_FAILED = true;
    log_log(LOG_ERROR,
            "The runtime at port %d answered for process %s, not for process %d that was attached: not its "
            "capture (%s)",
            rpc_port, named.c_str(), user_pid, reply.c_str());
    return false;
}

// Connects and sends the configuration, retrying while the reply says
// "Failed". False when the capture cannot go on (the client is released).
static bool connect_and_configure(const std::string &pti_config, int rpc_port, std::string &params_ret)
{
    // An attempt lasts longer than its pause (the library waits for the
    // server too, and a server that accepts and never answers holds a call
    // for its whole deadline): the time said is the time taken.
    const auto first_attempt = std::chrono::steady_clock::now();
    int dec_number = 0;
    for (;;) {
        qvtxRpcInit(srv.c_str(), rpc_port, ts, retry);
        char *reply = qvtxTracerParamsSet(pti_config.c_str());
        if (reply == nullptr) {
            log_log(LOG_ERROR, "qvtxTracerParamsSet return nullptr!!!");
            qvtxRpcFree();
            RPC_FAILED = true;
            return false;
        }
        params_ret = reply;
        std::free(reply);
        log_log(LOG_DEBUG, "qvtxTracerParamsSet return value: %s", params_ret.c_str());
        if (params_ret.find("Failed") == std::string::npos)
            return true;
        log_log(LOG_DEBUG, "Connect failed, retrying...");
        if (stop_requested()) {
            qvtxRpcFree();
            RPC_FAILED = true;
            return false;
        }
        if (dec_number > RPC_CON_TIMEOUT) {
            const std::chrono::duration<double> tried = std::chrono::steady_clock::now() - first_attempt;
            log_log(LOG_ERROR, "Rpc connect timeout!");
            log_log(LOG_ERROR,
                    "No capture of %s: no runtime answered at %s:%d in %.1f s of trying (connection attempts: %d)%s",
                    traced_process(rpc_port).c_str(), srv.c_str(), rpc_port, tried.count(), dec_number + 1,
                    process_note(std::atoi(traced_pid_text().c_str())).c_str());
            RUN_FAILED = true;
            qvtxRpcFree();
            RPC_FAILED = true;
            return false;
        }
        qvtxRpcFree();
        ++dec_number;
        usleep(kRetryPauseUs);
    }
}

// Says why a capture ended before its stream's normal end.
static void report_stream_end(const std::string &who, StreamEnd how, const std::string &end_text)
{
    switch (how) {
    case StreamEnd::kNormal:
        return;
    case StreamEnd::kDropped:
        log_log(LOG_ERROR,
                "Capture of %s cut short: capture dropped by the runtime, whose link to the tracer stayed "
                "silent for too long: one of them was stopped or starved (%s)",
                who.c_str(), end_text.c_str());
        return;
    case StreamEnd::kCut:
        log_log(LOG_ERROR, "Capture of %s cut short: stream cut (%s)", who.c_str(), end_text.c_str());
        return;
    case StreamEnd::kRefused:
        log_log(LOG_ERROR, "The runtime of %s refused the capture: another tracer holds it (%s)", who.c_str(),
                end_text.c_str());
        return;
    case StreamEnd::kNoResult:
        log_log(LOG_ERROR, "Capture of %s cut short: the record stream ended without a result", who.c_str());
        return;
    }
}

static void run_capture_threads(TraceOut &out_file, TraceFile proto_file)
{
    InitTracerStrRingBuffer(&gTracerStrRingBuffer);
    reset_capture_flags();
    std::thread producer_slice(Produce_data_Task_stream);
    std::thread consumer_slice(Consumer_slice_Task_P, std::ref(out_file), std::move(proto_file));
    std::thread signal_monitor(listen_key);
    capture_begins(stop_capture_stream);
    if (producer_slice.joinable())
        producer_slice.join();
    consumer_slice.join();
    signal_monitor.join();
    capture_ends();
}

void rpc_work(std::string pti_config, int rpc_port, std::string out_name, std::string od_name)
{
    log_log(LOG_DEBUG, "out dir name: %s, out file name: %s", od_name.c_str(), out_name.c_str());
    log_log(LOG_INFO, "Waiting rpc server start...");
    log_log(LOG_DEBUG, "Rpc server ip:%s, port:%d", srv.c_str(), rpc_port);
    std::string params_ret;
    if (!connect_and_configure(pti_config, rpc_port, params_ret))
        return;
    {
        InfoWindow window;
        log_log(LOG_INFO, "Rpc connection established!");
    }
    if (params_ret == "Fail") {
        RUN_FAILED = true;
        log_log(LOG_ERROR, "The runtime of %s refused the capture: %s", traced_process(rpc_port).c_str(),
                params_ret.c_str());
        if (is_json_object(pti_config))
            log_log(LOG_ERROR,
                    "Another tracer holds %s, or its program is ending: its runtime serves one tracer at a time",
                    traced_process(rpc_port).c_str());
        return;
    }
    if (!answered_for_attached_process(params_ret, rpc_port)) {
        // The session it opened for us would keep that runtime from its own tracer.
        stop_capture_stream();
        return;
    }

    const std::string out_dir_name = claim_output_folder();
    const std::string out_json = out_dir_name + "/" + out_name + ".json";
    const std::string out_protobuf = out_dir_name + "/" + out_name + ".pftrace";
    log_log(LOG_DEBUG, "out_json: %s, out_protobuf: %s", out_json.c_str(), out_protobuf.c_str());
    CaptureTraces traces;
    if (!open_capture_traces(traces, out_json, out_protobuf)) {
        // The runtime would otherwise hold its records for a tracer that never takes them.
        stop_capture_stream();
        return;
    }
    TraceOut &out_file = traces.json;
    write_trace_head(out_file);
    run_capture_threads(out_file, std::move(traces.proto));
    write_trace_tail(out_file);
    const bool json_written = close_trace_out(out_file);
    const bool proto_written = PROTO_ENABLE && !PROTO_UNWRITTEN;

    std::string end_text;
    const StreamEnd end = stream_end(end_text);
    report_stream_end(traced_process(rpc_port), end, end_text);
    if (end == StreamEnd::kRefused) {
        // The capture never began: it leaves nothing behind.
        RUN_FAILED = true;
        std::remove(out_json.c_str());
        if (PROTO_ENABLE)
            std::remove(out_protobuf.c_str());
        remove_empty_output_folder();
        return;
    }
    // Closed validly all the same: what was received stays readable.
    const bool cut = end != StreamEnd::kNormal;
    if (!json_written)
        report_unwritten(out_json);
    else if (cut)
        report_cut_short(out_json);
    if (proto_written && cut)
        report_cut_short(out_protobuf);
    InfoWindow window;
    if (json_written && !cut)
        log_log(LOG_INFO, "Output file: \t%s", out_json.c_str());
    if (proto_written && !cut)
        log_log(LOG_INFO, "Output file: \t%s", out_protobuf.c_str());
}
