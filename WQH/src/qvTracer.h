// Process-wide settings of the tracer and the entry points of its main road.
// The main thread writes every setting before any capture thread starts; the
// capture threads only read them.
#pragma once

#include <sys/types.h>
#include <termios.h>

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
extern struct termios oldt;
extern int hash_pid;
extern USER_LAUNCH_MODE ulaunch_mode;
extern char *cmd[CMD_CAPACITY];
extern int cmd_index;
extern std::vector<std::string> f_pid_list;

// Settings of the record pipeline (defined in work_thread.cpp).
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

// Messages meant for the user: while a window is open the console shows INFO
// alone (a console silenced with filter 0 stays silent, unless a window of
// kEvenSilenced is open). Windows of several threads may overlap: the console
// filter of before the first one comes back when the last one closes.
class InfoWindow {
public:
    enum Reach { kUnlessSilenced, kEvenSilenced };
    explicit InfoWindow(Reach reach = kUnlessSilenced);
    ~InfoWindow();
    InfoWindow(const InfoWindow &) = delete;
    InfoWindow &operator=(const InfoWindow &) = delete;

private:
    bool even_silenced_;
};
// Replaces the console filter: at once, or, while windows are open, when the
// last one closes. Every change of the filter once threads run goes through
// here or a window.
void set_console_filter(int filter);

// The output folder of the run: dst_path + "/" + outdir_name with --dst_path,
// else outdir_name under the current directory.
std::string output_folder_path();
// Creates the output folder of the run once and returns its path; later calls
// (an RPC child's included, when the launching process claimed it before the
// fork) return the same path. A default name that is taken (another run's
// folder, or anything else standing there) gives way to the next free one of
// NAME_1, NAME_2, ..., said on the console; outdir_name then names it. A name
// given with --odname is used as it stands. A folder that cannot be made is
// reported, and the path is returned all the same.
std::string claim_output_folder();

// True when standard input is a terminal whose foreground is this process's
// group: only then may the tracer set the terminal (or read it) without being
// stopped by SIGTTOU.
bool owns_terminal();
// Puts back the terminal attributes saved at start-up, once this process has
// read keys on it in key mode, and when owns_terminal().
void restore_terminal();
// On every way out: lets go of the pti config file that this process wrote
// (the last run that needs it removes it and puts back a file that --f set
// aside). Safe to call from several threads.
void release_run_files();
// Ends the process with `status` before its end of run, after the two above.
[[noreturn]] void leave_run(int status);

void show_help(char **argv);
// Copies one file; on failure the run ends with status 1 (leave_run).
void copy_file_content(const std::string &sourcePath, const std::string &destPath);

// Capture configuration.
std::string gen_pti_config(const std::string &etc_path);
char *jsonFromFile(const char *filename);
// Never through a symbolic link at `file_path`; false when the text could not
// be written completely (said on the standard error stream).
bool write_str_to_file(const std::string &file_path, const std::string &content);

// Says on the console that a trace file could not be written completely;
// the run will end with status 1.
void report_unwritten(const std::string &path);
// The whole capture of one traced process.
void rpc_work(std::string pti_config, int rpc_port, std::string out_name, std::string od_name);

// Entry point of the tracer (main calls it); argv as given to main.
int tracer_main(int argc, char **argv);
