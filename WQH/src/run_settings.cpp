/*
 * Gives each setting declared in run_settings.h its one definition and start value; these values
 * stand until the run itself changes them.
 */
#include "run_settings.h"

int RPC_CON_TIMEOUT = 6;
std::string srv = "0.0.0.0";
int server_port = 50056;
int ts = 100;
int retry = 3;
int user_pid = 0;
std::string dst_path;
bool DSTPATH_ENABLE = false;
bool FILE_READ_FLAG = false;
bool USER_PTI_CONFIG = false;
bool RPC_FAILED = false;
bool RUN_FAILED = false;
bool CONTINUE_ENABLE = false;
bool ATTACH_NEXT = false;
bool DIS_ULOG = false;
bool DIS_WFLOG = false;
bool MEM_LOG_FLAG = false;
int hash_pid = 0;
USER_LAUNCH_MODE ulaunch_mode = TOOL_LAUNCH;
// As a static array it starts with every entry null, so the argument vector is closed wherever
// filling stops.
char *cmd[CMD_CAPACITY];
int cmd_index = 0;
std::vector<std::string> f_pid_list;

bool QVTX_ENABLE = false;
bool DEBUG_ENABLE = false;
bool PROTO_ENABLE = false;
bool FLOW_DISABLE = false;

std::string output_name = "tracer_out";
std::string outdir_name;
std::string port_file_path;
std::string mem_file_path;
pid_t cpid = -1;
std::vector<pid_t> rpc_process_arr;
std::vector<std::string> rpc_trace_prefixes;
