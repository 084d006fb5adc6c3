#include "launch.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "key_listener.h"
#include "log.h"
#include "qvTracer.h"
#include "sig_safe.h"
#include "stop_signals.h"

namespace {

constexpr useconds_t kFirstPollDelayUs = 2000;
constexpr useconds_t kPollPeriodUs = 100000;
constexpr useconds_t kLookPeriodUs = 200000;
constexpr int kMaxLooks = 11;
constexpr int kMaxTracedProcesses = 64;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The next line that ends with a newline. A last line without one may still be
// being written ("4711 5" of "4711 50060"): it is left for a later read.
bool next_complete_line(std::istream &port_file, std::string &text)
{
    return std::getline(port_file, text) && !port_file.eof();
}

// Runs in the forked target: only returns when setenv fails. A failed exec
// writes its errno to `exec_report` (closed by a successful exec).
int run_target(int exec_report)
{
    if (DIS_ULOG) {
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, STDOUT_FILENO);
            if (null_fd != STDOUT_FILENO)
                close(null_fd);
        }
    }
    if (setenv("QVTX_TARGET_INIT", "true", 1) != 0) {
        perror("setenv");
        return 255;
    }
    for (int i = 0; i < cmd_index && i < CMD_CAPACITY && cmd[i] != nullptr; ++i)
        log_log(LOG_INFO, "cmdlines: %s", cmd[i]);
    if (cmd[0] != nullptr)
        execvpe(cmd[0], cmd, environ);
    else
        errno = ENOENT;
    const int exec_errno = errno;
    perror("execvpe");
    ssize_t written = write(exec_report, &exec_errno, sizeof exec_errno);
    (void)written;
    // The image is the tracer's: leave without its exit handlers and destructors.
    _exit(1);
}

// True when the target's exec succeeded (its report pipe closed unwritten).
bool target_runs(int exec_report)
{
    int exec_errno = 0;
    ssize_t got;
    do {
        got = read(exec_report, &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    close(exec_report);
    return got <= 0;
}

// parse_port_line for a reading of the file: a line whose number does not fit
// holds no process, and is reported the first time it is read.
bool take_port_line(const std::string &text, PortLine &out, ReportedLines &reported)
{
    try {
        return parse_port_line(text, out);
    } catch (const std::out_of_range &e) {
        if (reported.insert(text).second)
            log_log(LOG_ERROR, "ini exception occurred: %s", e.what());
        return false;
    }
}

// Forks the RPC child of one traced process. True in the child once its
// capture has ended, so that it leaves the launch at once.
bool serve_process(const std::string &pti_config, const PortLine &line)
{
    ++hash_pid;
    if (hash_pid > kMaxTracedProcesses)
        log_log(LOG_WARN, "Exceeded the maximum number of processes !");
    f_pid_list.push_back(line.pid_text);
    pid_t child = fork_rpc_child();
    if (child < 0) {
        perror("rpc process fork");
        leave_run(1);
    }
    cpid = child;
    if (child > 0) {
        rpc_process_arr.push_back(child);
        listen_keys_for_rpc_children();
        return false;
    }
    rpc_work(pti_config, line.port, output_name + "-" + line.pid_text, outdir_name);
    return true;
}

// One poll of the port file; true in an RPC child whose capture has ended.
bool poll_port_file(const std::string &pti_config, std::map<int, int> &port_map, ReportedLines &reported)
{
    std::ifstream port_file(port_file_path);
    if (!port_file) {
        log_log(LOG_DEBUG, "Can not open port file.");
        return false;
    }
    return serve_new_port_lines(port_file, port_map, reported,
                                [&](const PortLine &line) { return serve_process(pti_config, line); });
}

// The launching process follows the target until it ends.
void watch_target(pid_t target, const std::string &pti_config)
{
    std::map<int, int> port_map;
    ReportedLines reported;
    int status = 0;
    usleep(kFirstPollDelayUs);
    for (;;) {
        pid_t state = waitpid(target, &status, WNOHANG);
        if (state < 0) {
            log_log(LOG_ERROR, "Tracer Error waiting for user process!");
            return;
        }
        while (state == 0) {
            // Stopped: the RPC children end their captures, the target is left alone.
            if (stop_requested())
                return;
            state = waitpid(target, &status, WNOHANG);
            // One last poll follows the check that saw the target end.
            if (poll_port_file(pti_config, port_map, reported))
                return;
            usleep(kPollPeriodUs);
        }
        if (state > 0) {
            InfoWindow window;
            if (WIFEXITED(status))
                log_log(LOG_INFO, "User process ends execution.");
            return;
        }
    }
}

// One look of an attach; errno of a failed open is kept in `open_errno`.
bool look_for_target(int &open_errno, ReportedLines &reported)
{
    std::ifstream port_file(port_file_path);
    if (!port_file) {
        open_errno = errno;
        return false;
    }
    server_port = find_port_of(port_file, user_pid, reported);
    return true;
}

}  // namespace

void print_open_error(const std::string &filename)
{
    const int err = errno;
    const std::string text = std::strerror(err);
    log_log(LOG_DEBUG, "port file name: %s", filename.c_str());
    log_log(LOG_ERROR, "Failed to open port file , error: %s, errno: %d", text.c_str(), err);
}

bool parse_port_line(const std::string &line, PortLine &out)
{
    // Scanned by hand: a regular expression engine recurses once per character
    // of a match and overflows the stack on a long digit run.
    std::string runs[2];
    size_t found = 0;
    for (size_t i = 0; i < line.size() && found < 2;) {
        if (!is_digit(line[i])) {
            ++i;
            continue;
        }
        const size_t begin = i;
        while (i < line.size() && is_digit(line[i]))
            ++i;
        runs[found++] = line.substr(begin, i - begin);
    }
    if (found < 2)
        return false;
    out.pid = std::stoi(runs[0]);
    out.port = std::stoi(runs[1]);
    out.pid_text = runs[0];
    return true;
}

bool serve_new_port_lines(std::istream &port_file, std::map<int, int> &port_map, ReportedLines &reported,
                          const std::function<bool(const PortLine &)> &serve)
{
    std::string text;
    while (next_complete_line(port_file, text)) {
        PortLine line;
        if (!take_port_line(text, line, reported) || port_map.count(line.pid) != 0)
            continue;
        port_map[line.pid] = line.port;
        if (serve(line))
            return true;
    }
    return false;
}

std::vector<PortLine> new_port_lines(std::istream &port_file, std::map<int, int> &port_map,
                                     ReportedLines &reported)
{
    std::vector<PortLine> fresh;
    serve_new_port_lines(port_file, port_map, reported, [&](const PortLine &line) {
        fresh.push_back(line);
        return false;
    });
    return fresh;
}

int find_port_of(std::istream &port_file, int pid, ReportedLines &reported)
{
    std::string text;
    while (next_complete_line(port_file, text)) {
        PortLine line;
        if (take_port_line(text, line, reported) && line.pid == pid)
            return line.port;
    }
    return -1;
}

int tool_launch(const std::string &pti_config)
{
    if (stop_requested())
        return -1;
    unlink(port_file_path.c_str());
    int exec_report[2];
    if (pipe2(exec_report, O_CLOEXEC) != 0) {
        perror("pipe");
        leave_run(1);
    }
    pid_t target = fork_target();
    if (target < 0) {
        perror("fork");
        leave_run(1);
    }
    if (target == 0) {
        close(exec_report[0]);
        return run_target(exec_report[1]);
    }
    close(exec_report[1]);
    if (!target_runs(exec_report[0]))
        RUN_FAILED = true;
    watch_target(target, pti_config);
    if (cpid < 0 && !RUN_FAILED) {
        InfoWindow window;
        log_log(LOG_INFO, "No process registered with the tracer: no trace was written");
    }
    return -1;
}

int attach_launch(const std::string &pti_config)
{
    server_port = -1;
    {
        InfoWindow window;
        log_log(LOG_INFO, "Attach launch");
        log_log(LOG_INFO, "You can press 'ctrl+t' to stop this attach!");
    }
    ReportedLines reported;
    for (int read_file_cycles = 0; read_file_cycles < kMaxLooks;) {
        if (stop_requested())
            return -1;
        const int look = read_file_cycles + 1;
        int open_errno = 0;
        if (!look_for_target(open_errno, reported)) {
            if (look >= 3) {
                log_log(LOG_ERROR, "Can not open port file.");
                errno = open_errno;
                print_open_error(port_file_path);
            } else if (look == 2) {
                send_sigusr1_safely(user_pid);
            }
        }
        read_file_cycles = look;
        if (look >= 6 && !ATTACH_NEXT) {
            send_sigusr1_safely(user_pid);
            ATTACH_NEXT = true;
        }
        if (server_port != -1)
            break;
        if (look == kMaxLooks) {
            log_log(LOG_ERROR, "Can not find port file!!!");
            break;
        }
        if (look == 1) {
            unlink(port_file_path.c_str());
            send_sigusr1_safely(user_pid);
        }
        usleep(kLookPeriodUs);
    }
    if (server_port == -1) {
        log_log(LOG_ERROR, "Get port failed!!!");
        return -1;
    }
    rpc_work(pti_config, server_port, output_name + "-" + std::to_string(user_pid), outdir_name);
    return -1;
}
