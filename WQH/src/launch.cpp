#include "launch.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "info_window.h"
#include "key_listener.h"
#include "log.h"
#include "regular_file.h"
#include "rpc_capture.h"
#include "run_files.h"
#include "run_settings.h"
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

// Names the processes of a tool launch's own target: every process started
// from it inherits the variable, through forks, shells and exec alike.
const char kRunTokenName[] = "QVTX_TRACER_RUN";
// This run's value, unguessable so that no other run's process can carry it.
std::string g_run_token;
bool g_not_regular_reported = false;

// Iterates over the lines of one reading (see launch.h for the last line).
class PortFileLines {
public:
    PortFileLines(std::istream &in, PortFileState &state, bool last)
        : in_(in), state_(state), last_(last), previous_(std::move(state.unterminated))
    {
        state_.unterminated.clear();
    }
    bool next(std::string &text)
    {
        if (!std::getline(in_, text))
            return false;
        if (!in_.eof())
            return true;
        state_.unterminated = text;
        return last_ || text == previous_;
    }

private:
    std::istream &in_;
    PortFileState &state_;
    bool last_;
    std::string previous_;
};

// Everything `fd` still holds.
void read_all(int fd, std::string &text)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            return;
    }
}

std::string new_run_token()
{
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno != EINTR) {
            perror("getrandom");
            leave_run(1);
        }
        if (n > 0)
            got += static_cast<size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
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
    if (setenv("QVTX_TARGET_INIT", "true", 1) != 0 || setenv(kRunTokenName, g_run_token.c_str(), 1) != 0) {
        perror("setenv");
        return 255;
    }
    for (int i = 0; i < cmd_index && i < CMD_CAPACITY && cmd[i] != nullptr; ++i)
        log_log(LOG_INFO, "cmdlines: %s", cmd[i]);
    const char *program = cmd[0] != nullptr ? cmd[0] : "";
    if (cmd[0] != nullptr)
        execvpe(cmd[0], cmd, environ);
    else
        errno = ENOENT;
    const int exec_errno = errno;
    std::fprintf(stderr, "execvpe: %s: %s\n", program, std::strerror(exec_errno));
    // A mistyped option ends the options and becomes the program to run.
    if (program[0] == '-')
        std::fprintf(stderr, "%s is not a tracer option (see --help)\n", program);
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
    // Every RPC child of the run writes into the one folder claimed here.
    claim_output_folder();
    rpc_trace_prefixes.push_back(trace_prefix(line));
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
    rpc_work(pti_config, line.port, rpc_trace_prefixes.back(), outdir_name);
    return true;
}

// The whole port file, read at once. False when it cannot be opened (errno
// kept) or is no regular file: a FIFO planted there must not hold the run,
// and nobody can register in it anyway (said once, the run fails).
bool read_port_file(std::string &text)
{
    const int fd = open_regular_file(port_file_path, O_RDONLY);
    if (fd == kNotRegularFile) {
        if (!g_not_regular_reported)
            log_log(LOG_ERROR, "Port file %s is not a regular file: no process can be found through it",
                    port_file_path.c_str());
        g_not_regular_reported = true;
        RUN_FAILED = true;
        return false;
    }
    if (fd < 0)
        return false;
    read_all(fd, text);
    close(fd);
    return true;
}

// A process whose line a tool launch reads is its own when it was started
// from its target.
bool started_by_this_run(const PortLine &line)
{
    return process_environment_holds(line.pid, std::string(kRunTokenName) + "=" + g_run_token);
}

// Lines already in the port file when a tool launch starts belong to earlier
// processes: a process id of one of them that comes back later is another process.
void pass_over_earlier_lines(PortFileState &state)
{
    std::string text;
    if (!read_port_file(text))
        return;
    std::istringstream in(text);
    PortFileLines lines(in, state, true);
    for (std::string line; lines.next(line);) {
        PortLine parsed;
        try {
            if (parse_port_line(line, parsed))
                state.taken.insert({parsed.pid, parsed.port});
        } catch (const std::out_of_range &) {
            state.reported.insert(line);
        }
    }
}

// One poll of the port file; true in an RPC child whose capture has ended.
bool poll_port_file(const std::string &pti_config, PortFileState &state, bool last)
{
    std::string text;
    if (!read_port_file(text)) {
        log_log(LOG_DEBUG, "Can not open port file.");
        return false;
    }
    std::istringstream port_file(text);
    return serve_new_port_lines(port_file, state, last, started_by_this_run,
                                [&](const PortLine &line) { return serve_process(pti_config, line); });
}

// The launching process follows the target until it ends.
void watch_target(pid_t target, const std::string &pti_config, PortFileState &port_file)
{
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
            if (poll_port_file(pti_config, port_file, state != 0))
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

// One look of an attach; false when the port file cannot be read (errno kept).
bool look_for_target(PortFileState &state, bool last)
{
    std::string text;
    if (!read_port_file(text))
        return false;
    std::istringstream port_file(text);
    server_port = find_port_of(port_file, user_pid, state, last);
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

bool serve_new_port_lines(std::istream &port_file, PortFileState &state, bool last,
                          const std::function<bool(const PortLine &)> &ours,
                          const std::function<bool(const PortLine &)> &serve)
{
    PortFileLines lines(port_file, state, last);
    std::string text;
    while (lines.next(text)) {
        PortLine line;
        if (!take_port_line(text, line, state.reported) || !state.taken.insert({line.pid, line.port}).second)
            continue;
        if (!ours(line))
            continue;
        line.registration = ++state.registrations[line.pid];
        if (serve(line))
            return true;
    }
    return false;
}

std::vector<PortLine> new_port_lines(std::istream &port_file, PortFileState &state, bool last,
                                     const std::function<bool(const PortLine &)> &ours)
{
    std::vector<PortLine> fresh;
    serve_new_port_lines(port_file, state, last, ours, [&](const PortLine &line) {
        fresh.push_back(line);
        return false;
    });
    return fresh;
}

int find_port_of(std::istream &port_file, int pid, PortFileState &state, bool last)
{
    PortFileLines lines(port_file, state, last);
    std::string text;
    while (lines.next(text)) {
        PortLine line;
        if (take_port_line(text, line, state.reported) && line.pid == pid)
            return line.port;
    }
    return -1;
}

bool process_environment_holds(int pid, const std::string &entry)
{
    const int fd = open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string environment;
    read_all(fd, environment);
    close(fd);
    std::istringstream entries(environment);
    for (std::string text; std::getline(entries, text, '\0');) {
        if (text == entry)
            return true;
    }
    return false;
}

std::string trace_prefix(const PortLine &line)
{
    std::string prefix = output_name + "-" + line.pid_text;
    if (line.registration > 1)
        prefix += "_" + std::to_string(line.registration);
    return prefix;
}

int tool_launch(const std::string &pti_config)
{
    if (stop_requested())
        return -1;
    g_run_token = new_run_token();
    PortFileState state;
    pass_over_earlier_lines(state);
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
    watch_target(target, pti_config, state);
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
    PortFileState state;
    for (int read_file_cycles = 0; read_file_cycles < kMaxLooks;) {
        if (stop_requested())
            return -1;
        const int look = read_file_cycles + 1;
        if (!look_for_target(state, look == kMaxLooks)) {
            // Nothing can register in it: the search is over.
            if (g_not_regular_reported)
                break;
            if (look >= 3) {
                log_log(LOG_ERROR, "Can not open port file.");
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
        if (look == 1)
            send_sigusr1_safely(user_pid);
        usleep(kLookPeriodUs);
    }
    if (server_port == -1) {
        log_log(LOG_ERROR, "Get port failed!!!");
        return -1;
    }
    rpc_work(pti_config, server_port, output_name + "-" + std::to_string(user_pid), outdir_name);
    return -1;
}
