#pragma once
// Runs the tracer and the stand-in's programs as real processes, each in a
// process group of its own so that a test can always end everything it
// started, within a bounded time.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

extern char **environ;

// The environment of a test run: ours, with the given names replaced or
// (empty value) removed.
inline std::vector<std::string> make_env(const std::map<std::string, std::string> &changes)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (changes.count(name) == 0)
            env.push_back(entry);
    }
    for (const auto &change : changes) {
        if (!change.second.empty())
            env.push_back(change.first + "=" + change.second);
    }
    return env;
}

// Starts `argv` in `cwd` with `env`, as leader of a new process group.
// stdin/stdout/stderr: `tty` when given (a pseudo-terminal's slave, which
// becomes the controlling terminal), else /dev/null and the file `out_path`.
inline pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   const std::string &cwd, const std::string &out_path, int tty = -1)
{
    pid_t pid = fork();
    if (pid > 0 && tty < 0)
        setpgid(pid, pid);  // also here, so that no kill of the group can come too early
    if (pid != 0)
        return pid;
    if (tty >= 0) {
        setsid();
        ioctl(tty, TIOCSCTTY, 0);
        dup2(tty, 0);
        dup2(tty, 1);
        dup2(tty, 2);
    } else {
        setpgid(0, 0);
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
    }
    if (chdir(cwd.c_str()) != 0)
        _exit(126);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    execve(args[0], args.data(), envp.data());
    _exit(127);
}

constexpr int kRunning = -1;
constexpr int kKilledBase = 1000;

// Exit code of an ended child, kKilledBase + signal when a signal ended it, or
// kRunning. The child is left unreaped, so its id (and its group's) cannot be
// reused before its GroupGuard has killed the group.
inline int exit_state(pid_t pid)
{
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid)
        return kRunning;
    return info.si_code == CLD_EXITED ? info.si_status : kKilledBase + info.si_status;
}

// Waits up to `timeout_ms` for `pid` to end; its exit_state().
inline int wait_for(pid_t pid, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int state = exit_state(pid);
    while (state == kRunning && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        state = exit_state(pid);
    }
    return state;
}

// Polls `done` until it holds or `timeout_ms` passes.
inline bool eventually(const std::function<bool()> &done, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Kills the whole process group of a spawned process when the test ends and
// reaps its leader.
class GroupGuard {
public:
    explicit GroupGuard(pid_t leader) : leader_(leader) {}
    ~GroupGuard()
    {
        if (leader_ <= 0)
            return;
        kill(-leader_, SIGKILL);
        kill(leader_, SIGKILL);
        waitpid(leader_, nullptr, 0);
    }
    GroupGuard(const GroupGuard &) = delete;
    GroupGuard &operator=(const GroupGuard &) = delete;

private:
    pid_t leader_;
};
