/*
 * Forks and executes test programs with a given argv, environment, standard streams and working
 * directory, each in a process group of its own or as leader of a tty session. A Child looks at
 * its process with waitid and WNOWAIT, so the process stays unreaped and its pid cannot be reused
 * until stop kills the whole group and reaps it. run_program wraps a Child to capture its output,
 * and run_in_child runs a function in a fork. make_env builds environments, and on_full_filesystem
 * rewrites a spec to run over a full tmpfs.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "files.h"
#include "temp_dir.h"

extern char **environ;

namespace qv_test {

// The pointers point into words, so they stay valid only while words lives unchanged. The trailing
// null is the terminator that execve needs.
static std::vector<char *> c_strings(const std::vector<std::string> &words)
{
    std::vector<char *> out;
    for (const std::string &w : words)
        out.push_back(const_cast<char *>(w.c_str()));
    out.push_back(nullptr);
    return out;
}

// Sets up the standard streams and the group of a forked child. Only
// async-signal-safe calls: the test may have threads (gRPC) at the fork.
static void enter_child(const RunSpec &spec)
{
    // Tty branch: a new session, the tty made its controlling terminal, and all three streams on
    // it.
    if (spec.tty >= 0) {
        setsid();
        ioctl(spec.tty, TIOCSCTTY, 0);
        dup2(spec.tty, 0);
        dup2(spec.tty, 1);
        dup2(spec.tty, 2);
    } else {
        setpgid(0, 0);
        // /dev/null stands in for any stream whose file is not given or fails to open; an empty
        // stdin_path fails to open and falls back to it.
        const int null_fd = open("/dev/null", O_RDWR);
        const int in = open(spec.stdin_path.c_str(), O_RDONLY);
        const int flags = O_WRONLY | O_CREAT | O_TRUNC;
        const int out = spec.out_path.empty() ? null_fd : open(spec.out_path.c_str(), flags, 0644);
        // When err and out name the same file they share one descriptor, so the two streams do not
        // truncate and overwrite each other.
        const int err = spec.err_path.empty()        ? null_fd
                        : spec.err_path == spec.out_path ? out
                                                         : open(spec.err_path.c_str(), flags, 0644);
        dup2(in >= 0 ? in : null_fd, 0);
        dup2(out >= 0 ? out : null_fd, 1);
        dup2(err >= 0 ? err : null_fd, 2);
    }
    // Exit code 126 marks a failed chdir, as 127 marks a failed exec and 125 an exception in
    // run_in_child.
    if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0)
        _exit(126);
}

Child::Child(const RunSpec &spec)
{
    // Built before the fork, so the child only calls exec and does no allocation.
    std::vector<char *> argv = c_strings(spec.argv);
    std::vector<char *> envp = c_strings(spec.env);
    pid_ = fork();
    if (pid_ == 0) {
        enter_child(spec);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Also here, so that no kill of the group can come before the child's own
    // setpgid. A session leader (tty) makes its group itself: a setpgid here
    // would make its setsid fail.
    if (pid_ > 0 && spec.tty < 0)
        setpgid(pid_, pid_);
}

// The state of `pid`, left unreaped.
static int peek_state(pid_t pid)
{
    siginfo_t info;
    // Zeroed so that si_pid stays 0 when WNOHANG finds no exited child, which reads as running.
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid)
        return kRunning;
    // A normal exit gives its code; death by signal gives kKilledBase plus the signal number, so
    // SIGKILL gives kKilledBase + 9.
    return info.si_code == CLD_EXITED ? info.si_status : kKilledBase + info.si_status;
}

static int wait_state(pid_t pid, std::chrono::milliseconds timeout)
{
    // Polls every 10 ms and returns kRunning on time-out; it checks once even when the timeout is
    // zero.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int state = peek_state(pid);
    while (state == kRunning && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        state = peek_state(pid);
    }
    return state;
}

int Child::state() const
{
    // After stop this is the state taken just before the kill; it is also returned when the fork
    // failed.
    if (reaped_ || pid_ <= 0)
        return final_state_;
    return peek_state(pid_);
}

int Child::wait(std::chrono::milliseconds timeout) const
{
    if (reaped_ || pid_ <= 0)
        return final_state_;
    return wait_state(pid_, timeout);
}

void Child::signal(int sig) const
{
    // No signal once reaped, since the pid may then belong to another process.
    if (pid_ > 0 && !reaped_)
        kill(pid_, sig);
}

void Child::stop()
{
    if (pid_ <= 0 || reaped_)
        return;
    // Taken before the kill, so an exit that already happened keeps its own code; a process still
    // running records kRunning.
    final_state_ = peek_state(pid_);
    // The negative pid signals the whole group, including processes the child started; the child
    // is also signalled directly.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
}

RunResult run_program(const RunSpec &spec, std::chrono::milliseconds timeout)
{
    TempDir capture;
    RunSpec captured = spec;
    // The spec's own output paths are replaced with files in a temp dir that are read back below.
    captured.out_path = capture / "out";
    captured.err_path = capture / "err";
    RunResult result;
    {
        Child child(captured);
        result.status = child.wait(timeout);
        result.timed_out = result.status == kRunning;
    }  // processes the run left in its group (RPC children) end with it
    result.out = read_file(captured.out_path);
    result.err = read_file(captured.err_path);
    return result;
}

int run_in_child(const std::function<int()> &body, std::chrono::milliseconds timeout)
{
    // Without this, output still buffered in the parent would be copied into the child and flushed
    // by both.
    std::fflush(nullptr);  // nothing buffered may be written twice
    const pid_t pid = fork();
    if (pid < 0)
        return kRunning;
    if (pid == 0) {
        int code = 125;
        try {
            code = body();
        } catch (...) {
        }
        _exit(code);
    }
    const int state = wait_state(pid, timeout);
    // The pid is killed whether or not it finished, then reaped.
    kill(pid, SIGKILL);  // still unreaped: the id is ours
    waitpid(pid, nullptr, 0);
    return state;
}

bool eventually(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline, so a condition that holds at time-out still counts.
    return done();
}

bool runs_program(pid_t pid, const std::string &comm, std::chrono::milliseconds timeout)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/comm";
    // The kernel's comm text ends in a newline.
    return eventually([&] { return read_file(path) == comm + "\n"; }, timeout);
}

// Inherited entries whose name appears in changes are dropped, then the changes with non-empty
// values are appended. With {HOME: "/tmp/h", X: ""}, HOME is replaced and X is removed.
std::vector<std::string> make_env(const std::map<std::string, std::string> &changes)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (changes.count(entry.substr(0, entry.find('='))) == 0)
            env.push_back(entry);
    }
    for (const auto &change : changes) {
        if (!change.second.empty())
            env.push_back(change.first + "=" + change.second);
    }
    return env;
}

// A probe run of /bin/true comes first; spec is left unchanged and false is returned when unshare
// is missing or the probe fails. Otherwise spec.argv is prefixed so the program runs over the full
// mount.
bool on_full_filesystem(RunSpec &spec, const std::string &folder)
{
    // Mounted over `folder` and filled up; the mount goes with the namespace.
    static const char kMountFull[] =
        "mount -t tmpfs -o size=64k,mode=0700 qv_full \"$1\" || exit 125; "
        "cat /dev/zero > \"$1/.filler\" 2>/dev/null; shift; exec \"$@\"";
    // Root needs no user namespace, which some containers refuse.
    std::vector<std::string> argv = {"/usr/bin/unshare"};
    if (geteuid() != 0)
        argv.push_back("--map-root-user");
    // "sh" fills $0 and folder $1; the script's shift drops folder, so exec runs the command that
    // follows.
    argv.insert(argv.end(), {"--mount", "/bin/sh", "-c", kMountFull, "sh", folder});
    RunSpec probe = spec;
    probe.argv = argv;
    probe.argv.push_back("/bin/true");
    if (access(argv[0].c_str(), X_OK) != 0 || run_program(probe, std::chrono::seconds(30)).status != 0)
        return false;
    argv.insert(argv.end(), spec.argv.begin(), spec.argv.end());
    spec.argv = argv;
    return true;
}

}  // namespace qv_test
