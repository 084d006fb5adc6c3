#include "launch.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>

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
// The regular expression engine recurses once per character of a match, so a
// run of tens of thousands of digits would overflow the stack. No run this
// long can be an int, so it fails like any number that does not fit.
constexpr size_t kMaxDigitRun = 256;

size_t longest_digit_run(const std::string &line)
{
    size_t longest = 0;
    size_t current = 0;
    for (char c : line) {
        current = (c >= '0' && c <= '9') ? current + 1 : 0;
        longest = std::max(longest, current);
    }
    return longest;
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

void log_ini_exception(const std::exception &e)
{
    log_log(LOG_ERROR, "ini exception occurred: %s", e.what());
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
        return false;
    }
    rpc_work(pti_config, line.port, output_name + "-" + line.pid_text, outdir_name);
    return true;
}

// One poll of the port file; true in an RPC child whose capture has ended.
bool poll_port_file(const std::string &pti_config, std::map<int, int> &port_map)
{
    std::ifstream port_file(port_file_path);
    if (!port_file) {
        log_log(LOG_DEBUG, "Can not open port file.");
        return false;
    }
    return serve_new_port_lines(port_file, port_map,
                                [&](const PortLine &line) { return serve_process(pti_config, line); });
}

// The launching process follows the target until it ends.
void watch_target(pid_t target, const std::string &pti_config)
{
    std::map<int, int> port_map;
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
            if (poll_port_file(pti_config, port_map))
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
bool look_for_target(int &open_errno)
{
    std::ifstream port_file(port_file_path);
    if (!port_file) {
        open_errno = errno;
        return false;
    }
    server_port = find_port_of(port_file, user_pid);
    return true;
}

}  // namespace

std::vector<std::string> find_all(const std::string &pattern, const std::string &line)
{
    const std::regex re(pattern);
    std::vector<std::string> matches;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), re); it != std::sregex_iterator(); ++it)
        matches.push_back(it->str());
    return matches;
}

void print_open_error(const std::string &filename)
{
    const int err = errno;
    const std::string text = std::strerror(err);
    log_log(LOG_DEBUG, "port file name: %s", filename.c_str());
    log_log(LOG_ERROR, "Failed to open port file , error: %s, errno: %d", text.c_str(), err);
}

bool parse_port_line(const std::string &line, PortLine &out)
{
    if (longest_digit_run(line) > kMaxDigitRun)
        throw std::out_of_range("digit run too long for a number");
    const std::vector<std::string> runs = find_all("\\d+", line);
    if (runs.size() < 2)
        return false;
    out.pid = std::stoi(runs[0]);
    out.port = std::stoi(runs[1]);
    out.pid_text = runs[0];
    return true;
}

bool serve_new_port_lines(std::istream &port_file, std::map<int, int> &port_map,
                          const std::function<bool(const PortLine &)> &serve)
{
    std::string text;
    for (;;) {
        PortLine line;
        try {
            if (!std::getline(port_file, text))
                return false;
            if (!parse_port_line(text, line) || port_map.count(line.pid) != 0)
                continue;
        } catch (const std::exception &e) {
            log_ini_exception(e);
            return false;
        }
        port_map[line.pid] = line.port;
        if (serve(line))
            return true;
    }
}

std::vector<PortLine> new_port_lines(std::istream &port_file, std::map<int, int> &port_map)
{
    std::vector<PortLine> fresh;
    serve_new_port_lines(port_file, port_map, [&](const PortLine &line) {
        fresh.push_back(line);
        return false;
    });
    return fresh;
}

int find_port_of(std::istream &port_file, int pid)
{
    std::string text;
    try {
        while (std::getline(port_file, text)) {
            PortLine line;
            if (parse_port_line(text, line) && line.pid == pid)
                return line.port;
        }
    } catch (const std::exception &e) {
        log_ini_exception(e);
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
    for (int read_file_cycles = 0; read_file_cycles < kMaxLooks;) {
        if (stop_requested())
            return -1;
        const int look = read_file_cycles + 1;
        int open_errno = 0;
        if (!look_for_target(open_errno)) {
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
