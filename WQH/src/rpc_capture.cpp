// The capture of one traced process: connect, output files, the three threads.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "rpc_capture.h"

#include "info_window.h"
#include "log.h"
#include "qvToolsExt_lite.h"
#include "run_files.h"
#include "run_settings.h"
#include "stop_signals.h"
#include "trace_files.h"
#include "work_thread.h"

static const useconds_t kRetryPauseUs = 500000;

// Connects and sends the configuration, retrying while the reply says
// "Failed". False when the capture cannot go on (the client is released).
static bool connect_and_configure(const std::string &pti_config, int rpc_port, std::string &params_ret)
{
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
            log_log(LOG_ERROR, "Rpc connect timeout!");
            qvtxRpcFree();
            RPC_FAILED = true;
            return false;
        }
        qvtxRpcFree();
        ++dec_number;
        usleep(kRetryPauseUs);
    }
}

// The traced process as the user knows it: by its id, where the launch knows it.
static std::string traced_process(int rpc_port)
{
    if (ulaunch_mode == ATTACH_LAUNCH)
        return "process " + std::to_string(user_pid);
    // An RPC child serves the process whose id it was forked for.
    if (cpid == 0 && !f_pid_list.empty())
        return "process " + f_pid_list.back();
    return "the process at port " + std::to_string(rpc_port);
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

    if (!json_written)
        report_unwritten(out_json);
    InfoWindow window;
    if (json_written)
        log_log(LOG_INFO, "Output file: \t%s", out_json.c_str());
    if (PROTO_ENABLE && !PROTO_UNWRITTEN)
        log_log(LOG_INFO, "Output file: \t%s", out_protobuf.c_str());
}
