// The capture of one traced process: connect, output files, the three threads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "rpc_capture.h"

#include "info_window.h"
#include "launch.h"
#include "log.h"
#include "process_state.h"
#include "qvToolsExt_lite.h"
#include "regular_file.h"
#include "run_files.h"
#include "run_settings.h"
#include "stop_signals.h"
#include "trace_files.h"
#include "work_thread.h"

static const useconds_t kRetryPauseUs = 500000;
static const useconds_t kDyingPauseUs = 200000;
static const int kDyingChecks = 10;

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

// True when process `pid` exists and is neither stopped nor ended.
static bool process_state_runs(int pid)
{
    const char state = process_state(pid);
    return state != 0 && std::string("TtZXx").find(state) == std::string::npos;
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

// True when the newest line of `pid` in the port file names another port
// than `port`, one of its lines: the process registered again.
static bool registered_again(int pid, int port)
{
    const int fd = open_regular_file(port_file_path, O_RDONLY);
    if (fd < 0)
        return false;
    ProcessLines lines;
    note_lines_of(fd, pid, lines, true);
    close(fd);
    const std::vector<int> &ports = lines.ports;
    return !ports.empty() && ports.back() != port && std::find(ports.begin(), ports.end(), port) != ports.end();
}

// True when process `pid` replaced itself (exec) with another program: its
// runtime's server went with the old program, so it no longer listens at `port`,
// and the process has registered again or runs on. A killed process closes
// its sockets before it shows as ended, and on a busy machine that may take a
// while: only a process still running after kDyingChecks looks counts.
static bool replaced_its_program(int pid, int port)
{
    std::set<int> listening;
    if (pid <= 0 || (listening_ports(pid, listening) && listening.count(port) != 0))
        return false;
    for (int look = 0; look < kDyingChecks; ++look) {
        if (registered_again(pid, port))
            return true;
        if (!process_state_runs(pid))
            return registered_again(pid, port);
        usleep(kDyingPauseUs);
    }
    return process_state_runs(pid) || registered_again(pid, port);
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
    StreamEnd end = stream_end(end_text);
    // A process that replaced itself (exec) with another program registers
    // again: the capture of its old program ended with that program.
    if (end == StreamEnd::kCut && replaced_its_program(std::atoi(traced_pid_text().c_str()), rpc_port)) {
        log_log(LOG_DEBUG, "The stream of %s ended with its program (%s)", traced_process(rpc_port).c_str(),
                end_text.c_str());
        end = StreamEnd::kNormal;
    }
    report_stream_end(traced_process(rpc_port), end, end_text);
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
