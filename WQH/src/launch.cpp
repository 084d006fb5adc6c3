#include "launch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "info_window.h"
#include "key_listener.h"
#include "log.h"
#include "port_file.h"
#include "process_state.h"
#include "regular_file.h"
#include "registration.h"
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
// After the last process of a tool launch's own ended, the port file is still
// watched this long: a line written just before the end is still served.
constexpr std::chrono::milliseconds kSettlingTime(1000);
// Processes of the run that end within this time of the target's end (its
// children finishing) hold the run without a word.
constexpr std::chrono::milliseconds kWaitUnsaidFor(250);
// The processes a run waits for that its console names, at most.
constexpr size_t kMostNamed = 10;

// Names the processes of a tool launch's own target: every process started
// from it inherits the variable, through forks, shells and exec alike.
const char kRunTokenName[] = "QVTX_TRACER_RUN";
// This run's value, unguessable so that no other run's process can carry it.
std::string g_run_token;
bool g_not_regular_reported = false;
// A port-file line was passed over without knowing whether it was this run's.
bool g_untold_lines = false;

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

// The port file, open for reading. -1 when it cannot be opened (errno kept)
// or is no regular file: a FIFO planted there must not hold the run, and
// nobody can register in it anyway (said once, the run fails).
int open_port_file()
{
    const int fd = open_regular_file(port_file_path, O_RDONLY);
    if (fd == kNotRegularFile) {
        if (!g_not_regular_reported)
            log_log(LOG_ERROR, "Port file %s is not a regular file: no process can be found through it",
                    port_file_path.c_str());
        g_not_regular_reported = true;
        RUN_FAILED = true;
        return -1;
    }
    return fd;
}

std::string run_token_entry()
{
    return std::string(kRunTokenName) + "=" + g_run_token;
}

// A process whose line a tool launch reads is its own when it was started
// from its target. A process in a process-id namespace of its own writes the
// id it has there, which names another process or none here: the process
// that serves the line's port to the tracer tells, and names it.
bool started_by_this_run(PortLine &line)
{
    const std::string token = run_token_entry();
    if (process_environment_holds(line.pid, token))
        return true;
    const std::vector<int> holders = listening_socket_holders(line.port);
    for (const int holder : holders) {
        if (holder == line.pid || !process_environment_holds(holder, token))
            continue;
        InfoWindow window;
        log_log(LOG_INFO, "Port file line \"%s %d\" is that of process %d, which serves port %d: traced as process %d",
                line.pid_text.c_str(), line.port, holder, line.port, holder);
        line.pid = holder;
        line.pid_text = std::to_string(holder);
        return true;
    }
    // Served by a process of another run, or of none.
    if (!holders.empty())
        return false;
    // Nothing tells whether this run started it, and a silent pass would hide
    // a process the run may have lost.
    g_untold_lines = true;
    InfoWindow window;
    if (process_has_ended(line.pid))
        log_log(LOG_INFO, "Process %s registered at port %d but ended before its line was read: not traced "
                          "(whether this run started it can not be told)",
                line.pid_text.c_str(), line.port);
    else
        log_log(LOG_INFO, "Port file line \"%s %d\" passed over: no process serves port %d in the tracer's network "
                          "namespace, so whether this run started it can not be told",
                line.pid_text.c_str(), line.port, line.port);
    return false;
}

// The processes started from the target that live now.
std::vector<int> run_process_ids()
{
    std::vector<int> pids;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return pids;
    const std::string entry = run_token_entry();
    while (const dirent *e = readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0)
            continue;
        if (process_environment_holds(static_cast<int>(pid), entry))
            pids.push_back(static_cast<int>(pid));
    }
    closedir(proc);
    return pids;
}

// Whether some process started from the target still lives. Those found last
// time are asked first; only when none of them is left is /proc searched.
class RunProcesses {
public:
    bool any_alive()
    {
        const std::string entry = run_token_entry();
        known_.erase(std::remove_if(known_.begin(), known_.end(),
                                    [&](int pid) { return !process_environment_holds(pid, entry); }),
                     known_.end());
        if (known_.empty())
            known_ = run_process_ids();
        return !known_.empty();
    }

private:
    std::vector<int> known_;
};

// A run that seems to hang after its target ended says what holds it: a
// script may have left a daemon or a monitor behind. False when nothing is
// left to name.
bool say_what_the_run_waits_for()
{
    const std::vector<int> pids = run_process_ids();
    if (pids.empty())
        return false;
    std::string named;
    for (size_t i = 0; i < pids.size() && i < kMostNamed; ++i) {
        if (i > 0)
            named += ", ";
        named += std::to_string(pids[i]) + " (" + process_name(pids[i]) + ")";
    }
    if (pids.size() > kMostNamed)
        named += ", ...";
    const bool one = pids.size() == 1;
    InfoWindow window;
    log_log(LOG_INFO, "The target has ended, but %zu %s started from it still %s: %s. The tracer waits for %s to end; "
                      "%s ends the wait",
            pids.size(), one ? "process" : "processes", one ? "runs" : "run", named.c_str(), one ? "it" : "them",
            ctrl_t_read() ? "ctrl+t or ctrl+C" : "ctrl+C");
    return true;
}

// One poll of the port file; true in an RPC child whose capture has ended.
bool poll_port_file(const std::string &pti_config, PortFileState &state, bool last)
{
    const int fd = open_port_file();
    if (fd < 0) {
        log_log(LOG_DEBUG, "Can not open port file.");
        return false;
    }
    const bool child = serve_new_port_lines(fd, state, last, started_by_this_run,
                                            [&](const PortLine &line) { return serve_process(pti_config, line); });
    close(fd);
    return child;
}

// The launching process follows the target until it ends, and then as long as
// any process started from it lives and for a settling time after the last,
// unless ctrl+t stopped the captures.
void watch_target(pid_t target, const std::string &pti_config, PortFileState &port_file)
{
    using Clock = std::chrono::steady_clock;
    int status = 0;
    bool target_ended = false;
    Clock::time_point ended_at;
    bool wait_said = false;
    RunProcesses run_processes;
    bool settling = false;
    Clock::time_point settled;
    usleep(kFirstPollDelayUs);
    for (;;) {
        // Stopped: the RPC children end their captures, the target is left alone.
        if (stop_requested())
            return;
        if (!target_ended) {
            const pid_t state = waitpid(target, &status, WNOHANG);
            if (state < 0) {
                log_log(LOG_ERROR, "Tracer Error waiting for user process!");
                return;
            }
            if (state > 0) {
                target_ended = true;
                ended_at = Clock::now();
                InfoWindow window;
                if (WIFEXITED(status))
                    log_log(LOG_INFO, "User process ends execution.");
            }
        }
        bool last = false;
        if (target_ended) {
            if (ctrl_t_stopped_rpc_captures()) {
                // Lines written so far are still served (their captures stop
                // at once); the processes left running are left alone.
                last = true;
            } else if (run_processes.any_alive()) {
                settling = false;
                if (!wait_said && Clock::now() >= ended_at + kWaitUnsaidFor)
                    wait_said = say_what_the_run_waits_for();
            } else if (!settling) {
                settling = true;
                settled = Clock::now() + kSettlingTime;
            } else {
                last = Clock::now() >= settled;
            }
        }
        if (poll_port_file(pti_config, port_file, last) || last)
            return;
        usleep(kPollPeriodUs);
    }
}

// What an attach has found so far.
struct AttachSearch {
    ProcessLines lines;
    std::set<int> passed_over;  // ports of the process's lines said to be no longer its own
};

// The port of the newest line of `user_pid` whose port that very process
// listens on, or -1. Lines it does not serve are said once each.
int live_port(AttachSearch &search)
{
    const std::vector<int> &ports = search.lines.ports;
    if (ports.empty())
        return -1;
    std::set<int> listening;
    std::string why;
    if (!listening_ports(user_pid, listening))
        why = errno == ENOENT ? "process " + std::to_string(user_pid) + " does not exist"
                              : "the sockets of process " + std::to_string(user_pid) +
                                    " cannot be read: " + std::strerror(errno);
    int taken = -1;
    for (auto port = ports.rbegin(); port != ports.rend(); ++port) {
        if (listening.count(*port) != 0) {
            if (taken == -1)
                taken = *port;
            continue;
        }
        if (!search.passed_over.insert(*port).second)
            continue;
        InfoWindow window;
        if (why.empty())
            log_log(LOG_INFO, "Port file line \"%d %d\" passed over: process %d does not listen on port %d "
                              "(the line of an earlier process or program with that id)",
                    user_pid, *port, user_pid, *port);
        else
            log_log(LOG_INFO, "Port file line \"%d %d\" passed over: %s", user_pid, *port, why.c_str());
    }
    return taken;
}

// Whether the attach can look for process `user_pid` at all; said when not.
// A thread's id stands for its process, which is the one that registers.
bool attachable()
{
    // Nothing could ever register for a process that is not there: the looks
    // and their signals would only make the user wait.
    if (kill(user_pid, 0) != 0 && errno == ESRCH) {
        log_log(LOG_ERROR, "Process %d does not exist: nothing to attach to", user_pid);
        return false;
    }
    const int process = thread_group_of(user_pid);
    if (process > 0 && process != user_pid) {
        InfoWindow window;
        log_log(LOG_INFO, "Process %d is a thread of process %d: attaching to %d", user_pid, process, process);
        user_pid = process;
    }
    // A stopped process handles no signal and writes no line until it is
    // continued; a signal sent now would have it register for nobody then.
    const char state = process_state(user_pid);
    if (state == 'T' || state == 't') {
        log_log(LOG_ERROR, "Process %d is stopped (state %c): it can not register until it is continued; "
                           "nothing was sent to it", user_pid, state);
        return false;
    }
    // A port it listens on in a namespace of its own is not reached through
    // the tracer's loopback, where another process may serve the same port.
    switch (network_namespace_of(user_pid)) {
    case NamespaceMatch::kSame:
        break;
    case NamespaceMatch::kOther:
        log_log(LOG_ERROR, "Process %d is in another network namespace than the tracer: its port can not be "
                           "reached from here", user_pid);
        return false;
    case NamespaceMatch::kUnknown: {
        const std::string why = std::strerror(errno);
        InfoWindow window;
        log_log(LOG_INFO, "The network namespace of process %d can not be read (%s): taken to be the tracer's",
                user_pid, why.c_str());
        break;
    }
    }
    return true;
}

// One look of an attach; false when the port file cannot be opened (errno kept).
bool look_for_target(AttachSearch &search, bool last)
{
    const int fd = open_port_file();
    if (fd >= 0) {
        note_lines_of(fd, user_pid, search.lines, last);
        close(fd);
    }
    const int open_errno = errno;
    server_port = live_port(search);
    errno = open_errno;
    return fd >= 0;
}

}  // namespace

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
    const int port_file = open_port_file();
    if (port_file >= 0) {
        skip_existing_lines(port_file, state.cursor);
        close(port_file);
    }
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
    if (cpid < 0 && !RUN_FAILED && g_untold_lines) {
        log_log(LOG_ERROR, "No process of this run was traced, and the port-file lines named above may have "
                           "been its own: the run fails");
        RUN_FAILED = true;
    } else if (cpid < 0 && !RUN_FAILED) {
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
    if (!attachable()) {
        RUN_FAILED = true;
        return -1;
    }
    AttachSearch search;
    bool opened = false;
    for (int read_file_cycles = 0; read_file_cycles < kMaxLooks;) {
        if (stop_requested())
            return -1;
        const int look = read_file_cycles + 1;
        opened = look_for_target(search, look == kMaxLooks);
        if (!opened) {
            // Nothing can register in it: the search is over.
            if (g_not_regular_reported)
                break;
            if (look >= 3) {
                log_log(LOG_ERROR, "Can not open port file.");
                print_open_error(port_file_path);
            }
        }
        read_file_cycles = look;
        if (look >= 6 && !ATTACH_NEXT) {
            send_sigusr1_safely(user_pid);
            ATTACH_NEXT = true;
        }
        if (server_port != -1)
            break;
        if (look == kMaxLooks)
            break;
        // No line of the process names a port it serves: it is asked to write one.
        if (look == 1)
            send_sigusr1_safely(user_pid);
        usleep(kLookPeriodUs);
    }
    if (server_port == -1) {
        if (!opened && !g_not_regular_reported)
            log_log(LOG_ERROR, "Can not find port file!!!");
        if (search.lines.ports.empty())
            log_log(LOG_ERROR, "No line of process %d appeared in the port file %s", user_pid,
                    port_file_path.c_str());
        else
            log_log(LOG_ERROR, "No line of process %d in the port file %s names a port it listens on", user_pid,
                    port_file_path.c_str());
        log_log(LOG_ERROR, "Get port failed!!!");
        RUN_FAILED = true;
        return -1;
    }
    {
        InfoWindow window;
        log_log(LOG_INFO, "Port file line \"%d %d\" taken: process %d listens on port %d", user_pid, server_port,
                user_pid, server_port);
    }
    rpc_work(pti_config, server_port, output_name + "-" + std::to_string(user_pid), outdir_name);
    return -1;
}
