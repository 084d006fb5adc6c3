// Entry point of the tracer: start-up, options, configuration, dispatch to a
// launch mode, end of run.
#include "qvTracer.h"

#ifdef QVTRACER_MAIN

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Started with standard input, output or error closed (cron, a daemon,
// `<&- >&- 2>&-`), the first descriptors the tracer and its libraries open
// would become 0, 1 and 2: the console would write into the logger's own wake
// pipe and wait on it for good, and the target would inherit them. Each closed
// one is opened on /dev/null before anything else is opened.
void open_closed_standard_streams(int, char **, char **)
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lowest free descriptor: `fd` itself, the lower ones being open.
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened != fd && opened >= 0)
            close(opened);
    }
}

}  // namespace

// Run before the initialisers of every library, some of which open
// descriptors (the logger's wake pipe among them), and before main.
__attribute__((section(".preinit_array"), used)) static void (*const g_standard_streams)(int, char **, char **) =
    open_closed_standard_streams;

int main(int argc, char **argv)
{
    return tracer_main(argc, argv);
}

#else

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "copy_logs.h"
#include "info_window.h"
#include "key_listener.h"
#include "launch.h"
#include "log.h"
#include "options.h"
#include "output_location.h"
#include "pti_config.h"
#include "qvToolsExt_lite.h"
#include "rpc_capture.h"
#include "run_files.h"
#include "run_settings.h"
#include "stop_signals.h"
#include "terminal_state.h"
#include "trace_files.h"
#include "tracer_log_file.h"

#ifndef QVTRACER_VERSION
#define QVTRACER_VERSION "unknown"
#endif

static const int kInfoOnly = 4;
static const int kDebugAndUp = 62;
static const int kErrorBit = 16;
static const int kMainFailed = -1;
// Bytes of the shortest configuration text taken.
static const std::size_t kShortestConfig = 10;

void show_help(char **argv)
{
    InfoWindow window(InfoWindow::kEvenSilenced);
    log_log(LOG_INFO, "***** Version: ");
    log_log(LOG_INFO, "*****         %s", QVTRACER_VERSION);
    log_log(LOG_INFO, "***** Usage: ");
    log_log(LOG_INFO, "*****         %s <trace options> '[target commands]'", argv[0]);
    log_log(LOG_INFO, "***** Where: ");
    log_log(LOG_INFO, "*****         <tracer options> specify trace behavior");
    log_log(LOG_INFO, "*****         [target commands] are commands of target application");
    log_log(LOG_INFO, "***** Available tracer options: ");
    log_log(LOG_INFO, "*****         --help: Print help info");
    log_log(LOG_INFO, "*****         --debug: Enable debugging function");
    log_log(LOG_INFO, "*****         --qvtx: Enable qvtx function");
    log_log(LOG_INFO, "*****         --odname: Set the output folder name, followed by the corresponding name");
    log_log(LOG_INFO, "*****         --name: Set the prefix of the output file name, default is tracer_out");
    log_log(LOG_INFO, "*****         --attach: Enable attach mode, followed by the corresponding pid, press "
                      "'ctrl+t' to stop attach");
    log_log(LOG_INFO, "*****         --proto: Also write a Perfetto trace (.pftrace) of each traced process");
    log_log(LOG_INFO, "*****         --disflow: Write no flow events");
    log_log(LOG_INFO, "*****         --disulog: Send the standard output of the target to /dev/null");
    log_log(LOG_INFO, "*****         --diswlog: Do not copy the tracer log into the driver log folder");
    log_log(LOG_INFO, "*****         --dst_path: Set the folder that holds the output folder, followed by the "
                      "corresponding path, default is the current folder");
    log_log(LOG_INFO, "*****         --f: Take the capture configuration from qvTracer.json in the current folder");
    log_log(LOG_INFO, "*****         --getpid: Set the pid to attach to, followed by the corresponding pid (attach "
                      "mode still needs --attach)");
    log_log(LOG_INFO, "*****         --n: In attach mode, send no extra SIGUSR1 to the process");
    log_log(LOG_INFO, "*****         --split_debug: Enable independent launch: connect to --ip and --port, no port "
                      "file, connection retry limit 360");
    log_log(LOG_INFO, "*****         --ip: Set the rpc server address, followed by the corresponding address, "
                      "default is 0.0.0.0");
    log_log(LOG_INFO, "*****         --port: Set the rpc server port of --split_debug, followed by the corresponding "
                      "port (1 to 65535), default is 50056");
    log_log(LOG_INFO, "*****         --port_time: Set the connection retry limit to twice the following number "
                      "(0 to 100000), the limit is 6 by default");
    log_log(LOG_INFO, "***** Environment variables: ");
    log_log(LOG_INFO, "*****         HOME: Holds the port file qvRpcPort.ini, the driver log folder wqlog/umd and, "
                      "by default, the pti config file");
    log_log(LOG_INFO, "*****         QUVA_ETC_PATH: Folder of the pti config file qvTracer.json, default is HOME");
    log_log(LOG_INFO, "*****         TLOG_CTRL: Console log levels, letters of T D I W E F, A for all, N for none; "
                      "unset shows errors; the run's progress lines (start-up, connection, output files, end) "
                      "show unless N");
    log_log(LOG_INFO, "*****         ZIDADED_MEMSTACK_LEVEL1: 1 copies the driver's memory-tracing logs of a tool "
                      "launch into the output folder");
    log_log(LOG_INFO, "***** Usage example: ");
    log_log(LOG_INFO, "*****         %s --qvtx ./hello_world hello_args1 --helo_args2=... ", argv[0]);
}

namespace {

// Paths and texts of one run.
struct RunPaths {
    std::string home_path_str;
    std::string qvpti_config_path;
    std::string cur_time;
    std::string src_log;
    std::string dst_log;
};

FILE *log_fp = nullptr;
RunPaths run;

std::string start_stamp()
{
    std::time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    return text;
}

void close_and_copy_log()
{
    close_tracer_log(log_fp);
    if (DIS_WFLOG)
        return;
    // The copy keeps the name the log got (a variant when its first name was
    // taken), unless something stands there: the copy of another machine's
    // run of the same second, in a HOME they share.
    const std::string folder = run.home_path_str + "/wqlog/umd/";
    run.dst_log = folder + run.src_log.substr(run.src_log.rfind('/') + 1);
    if (!claim_log_copy_name(run.dst_log, folder + "qvTracer_" + run.cur_time + ".log")) {
        log_log(LOG_ERROR, "Copy log failed! Can not create log file %s: %s", run.dst_log.c_str(),
                std::strerror(errno));
        leave_run(1);
    }
    copy_file_content(run.src_log, run.dst_log);
}

// Steps that derive every path of the run; false when QUVA_ETC_PATH cannot be set.
bool derive_paths()
{
    output_name = "tracer_out";
    run.qvpti_config_path = "~";
    const char *home = std::getenv("HOME");
    // An empty value names no folder: the pti config file would land at the root.
    const bool home_empty = home != nullptr && home[0] == '\0';
    if (home_empty)
        home = nullptr;
    if (home != nullptr) {
        run.home_path_str = home;
        run.qvpti_config_path = home;
    }
    const char *etc = std::getenv("QUVA_ETC_PATH");
    if (etc != nullptr) {
        run.qvpti_config_path = etc;
    } else if (home == nullptr) {
        // No folder can be named for the pti config, nor handed to the target.
        std::fprintf(stderr, "QUVA_ETC_PATH setenv: HOME is %s\n", home_empty ? "empty" : "not set");
        return false;
    } else if (setenv("QUVA_ETC_PATH", home, 1) != 0) {
        std::perror("QUVA_ETC_PATH setenv");
        return false;
    }
    run.qvpti_config_path += "/qvTracer.json";
    log_log(LOG_DEBUG, "Final qvpti_config_path: %s", run.qvpti_config_path.c_str());

    const char *mem_level = std::getenv("ZIDADED_MEMSTACK_LEVEL1");
    MEM_LOG_FLAG = mem_level != nullptr && std::strcmp(mem_level, "1") == 0;

    port_file_path = run.home_path_str + "/qvRpcPort.ini";
    mem_file_path = run.home_path_str + "/wqlog/umd";
    run.cur_time = start_stamp();
    run.src_log = "/tmp/qvTracer_" + run.cur_time + ".log";
    outdir_name = "tracer_out_" + run.cur_time;
    return true;
}

// The configuration text, written to the pti config path; -1 when the run
// cannot go on (the tracer log is then closed and copied).
int settle_configuration(std::string &pti_config, const std::string &boot_str)
{
    bool usable = false;
    {
        // Read and written in one turn of the runs that share the pti config
        // path; the clean-up of a second stop signal waits for it.
        const std::unique_lock<std::mutex> lock = hold_run_files();
        PtiConfigTurn turn(run.qvpti_config_path);
        pti_config = turn.configuration();
        usable = pti_config.find("NULL") == std::string::npos && pti_config.size() >= kShortestConfig;
        if (usable) {
            log_log(LOG_DEBUG, "pti config: %s", pti_config.c_str());
            // The run goes on (the target may bring a configuration of its
            // own), but it is not what the user asked for.
            if (!turn.write(pti_config, run.cur_time))
                RUN_FAILED = true;
        }
    }
    if (pti_config.find("NULL") != std::string::npos) {
        log_log(LOG_ERROR, "Gen qvpti config file failed!");
        close_and_copy_log();
        return kMainFailed;
    }
    if (pti_config.size() < kShortestConfig) {
        // "{}" or an empty file: nothing a runtime could capture with.
        log_log(LOG_ERROR, "Capture configuration refused: the text of %s is %zu bytes long, at least %zu are needed",
                FILE_READ_FLAG ? "qvTracer.json in the current folder" : run.qvpti_config_path.c_str(),
                pti_config.size(), kShortestConfig);
        close_and_copy_log();
        return kMainFailed;
    }
    log_log(LOG_DEBUG, "Shell command: %s", boot_str.c_str());
    return 0;
}

int independ_launch(const std::string &pti_config)
{
    {
        InfoWindow window;
        log_log(LOG_INFO, "Independ launch");
        log_log(LOG_INFO, "Waiting for the runtime at %s:%d for about %.1f s (connection attempts: %d)",
                srv.c_str(), server_port, connection_wait_seconds(), connection_attempts());
    }
    rpc_work(pti_config, server_port, output_name, outdir_name);
    return -1;
}

int dispatch_launch(const std::string &pti_config)
{
    switch (ulaunch_mode) {
    case ATTACH_LAUNCH:
        return attach_launch(pti_config);
    case INDEPEND_LAUNCH:
        return independ_launch(pti_config);
    case TOOL_LAUNCH:
    case USER_LAUNCH:
        break;
    }
    return tool_launch(pti_config);
}

// A child killed by a signal could not finish its traces, nor say so itself.
void report_killed_child(std::size_t index)
{
    const std::string trace = output_folder_path() + "/" + rpc_trace_prefixes[index];
    report_unwritten(trace + ".json");
    if (PROTO_ENABLE)
        report_unwritten(trace + ".pftrace");
}

void wait_rpc_children()
{
    for (std::size_t index = 0; index < rpc_process_arr.size(); ++index) {
        const pid_t child = rpc_process_arr[index];
        int status = 0;
        pid_t result;
        // A blocking wait ends at the same moment as a busy poll would, without
        // taking a processor away from the traced program.
        do {
            result = waitpid(child, &status, 0);
        } while (result < 0 && errno == EINTR);
        if (result < 0) {
            log_log(LOG_ERROR, "Tracer Error waiting for rpc child process! Rpc child process: %d", child);
        } else if (WIFEXITED(status)) {
            log_log(LOG_DEBUG, "subprocess ends execution.");
            // It has said on the console what failed.
            if (WEXITSTATUS(status) != 0)
                RUN_FAILED = true;
        } else if (WIFSIGNALED(status)) {
            log_log(LOG_FATAL,
                    "Rpc child process fatal error! Rpc child process %d was terminated by signal %d !",
                    child, WTERMSIG(status));
            report_killed_child(index);
        }
    }
}

int end_of_run()
{
    // A launching process keeps the keys until its RPC children have ended.
    if (cpid <= 0)
        restore_terminal();
    if (!RPC_FAILED)
        qvtxRpcFree();
    if (cpid == 0)
        return RUN_FAILED ? 1 : 0;
    if (cpid > 0) {
        wait_rpc_children();
        restore_terminal();
        if (MEM_LOG_FLAG)
            copy_logfiles(mem_file_path, output_folder_path());
        // Claimed for RPC children that wrote nothing into it (no capture came about).
        remove_empty_output_folder();
        InfoWindow window;
        log_log(LOG_INFO, "Tracer ends execution.");
    }
    release_run_files();
    close_and_copy_log();
    return RUN_FAILED ? 1 : 0;
}

void start_console()
{
    save_terminal_state();
    if (log_get_filter() != 0)
        log_add_filter(kErrorBit);
    log_set_prompt("Tracer");
    InfoWindow window;
    log_log(LOG_INFO, "Tracer startup");
}

}  // namespace

int tracer_main(int argc, char **argv)
{
    start_console();
    watch_stop_signals(clean_up_run);
    if (!derive_paths())
        return kMainFailed;
    log_fp = create_tracer_log(run.src_log);
    if (log_fp == nullptr) {
        log_log(LOG_ERROR, "Log file create failed");
        return kMainFailed;
    }
    log_add_fp(log_fp, kInfoOnly);
    if (argc <= 1) {
        log_log(LOG_INFO, "Lack of args");
        show_help(argv);
        close_and_copy_log();
        return 0;
    }

    std::string boot_str;
    bool command_fits = true;
    bool nothing_to_run = false;
    OptionsResult options;
    {
        InfoWindow window;
        options = parse_options(argc, argv);
        name_output_folder_by_user(options.odname);
        if (options.help)
            show_help(argv);
        nothing_to_run = options.help || options.opt_end == 0;
        if (!nothing_to_run)
            command_fits = collect_target_command(argc, argv, options.opt_end, boot_str);
    }
    if (!options.mistake.empty()) {
        log_log(LOG_ERROR, "%s", options.mistake.c_str());
        close_and_copy_log();
        return kMainFailed;
    }
    if (nothing_to_run) {
        // Outside the window: a failing log copy must say so on the console.
        close_and_copy_log();
        return 0;
    }
    if (!command_fits) {
        // The argument vector would lose words: run nothing rather than a
        // different command.
        log_log(LOG_ERROR, "Target command too long: at most %d words", CMD_CAPACITY - 1);
        close_and_copy_log();
        return kMainFailed;
    }
    // Before the pti config file is written and anything is started: a long
    // run must not end in a folder that cannot be made.
    if (!output_location_usable(options.odname)) {
        close_and_copy_log();
        return kMainFailed;
    }
    if (DEBUG_ENABLE) {
        set_console_filter(kDebugAndUp);
        log_add_fp(log_fp, 2);
    }

    std::string pti_config;
    if (settle_configuration(pti_config, boot_str) != 0)
        return kMainFailed;
    int status = dispatch_launch(pti_config);
    if (status != -1)
        return status;
    return end_of_run();
}

#endif  // QVTRACER_MAIN
