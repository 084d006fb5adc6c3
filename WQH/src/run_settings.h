// Process-wide settings of one tracer run. The main thread writes every
// setting before any capture thread starts; the capture threads only read them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

enum USER_LAUNCH_MODE {
    TOOL_LAUNCH = 0,
    USER_LAUNCH = 1,
    ATTACH_LAUNCH = 2,
    INDEPEND_LAUNCH = 3,
};

// Number of entries of the target's argument vector, the closing null included.
constexpr int CMD_CAPACITY = 2048;

extern int RPC_CON_TIMEOUT;
extern std::string srv;
extern int server_port;
extern int ts;
extern int retry;
extern int user_pid;
extern std::string dst_path;
extern bool DSTPATH_ENABLE;
extern bool FILE_READ_FLAG;
extern bool USER_PTI_CONFIG;
extern bool RPC_FAILED;
// Something the run had to do failed (a trace not written completely, a
// target that could not be executed, an RPC child that failed): it ends with
// status 1 instead of 0.
extern bool RUN_FAILED;
extern bool CONTINUE_ENABLE;
extern bool ATTACH_NEXT;
extern bool DIS_ULOG;
extern bool DIS_WFLOG;
extern bool MEM_LOG_FLAG;
extern int hash_pid;
extern USER_LAUNCH_MODE ulaunch_mode;
extern char *cmd[CMD_CAPACITY];
extern int cmd_index;
extern std::vector<std::string> f_pid_list;

// Settings of the record pipeline.
extern bool QVTX_ENABLE;
extern bool DEBUG_ENABLE;
extern bool PROTO_ENABLE;
extern bool FLOW_DISABLE;

// Values of one run that the launch modes read or fill.
extern std::string output_name;      // file-name prefix, "tracer_out" or --name
extern std::string outdir_name;      // output folder name
extern std::string port_file_path;   // $HOME/qvRpcPort.ini
extern std::string mem_file_path;    // driver log folder, $HOME/wqlog/umd
extern pid_t cpid;                   // -1; 0 in an RPC child; last RPC child's pid in the launcher
extern std::vector<pid_t> rpc_process_arr;  // RPC children in fork order
extern std::vector<std::string> rpc_trace_prefixes;  // file-name prefix of each RPC child's traces
