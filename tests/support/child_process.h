// Child processes with bounded waits. A started program leads a process
// group of its own, so that a test can always end everything it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qv_test {

// The state of a child: its exit code once it has exited, kKilledBase plus the
// signal once a signal has ended it, else kRunning.
constexpr int kRunning = -1;
constexpr int kKilledBase = 1000;

struct RunSpec {
    std::vector<std::string> argv;         // argv[0] is the program's path
    std::vector<std::string> env;          // the whole environment of the child
    std::string cwd;                       // "": the test's own
    std::string stdin_path = "/dev/null";  // read as standard input
    std::string out_path;                  // standard output; "": /dev/null
    std::string err_path;                  // standard error; "": /dev/null; out_path: the same file
    int tty = -1;  // a pseudo-terminal's slave: controlling terminal and all three streams
};

// A running program (a session leader with `tty`). The destructor kills its
// whole group and reaps it.
class Child {
public:
    explicit Child(const RunSpec &spec);
    ~Child() { stop(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    pid_t pid() const { return pid_; }  // -1 when it could not be started
    // The leader stays unreaped until stop(), so that its id (and its group's)
    // cannot be reused while the test still signals it.
    int state() const;
    int wait(std::chrono::milliseconds timeout) const;  // state() once ended or timed out
    void signal(int sig) const;
    // Kills the group and reaps the leader; state() then stays what it was
    // just before (kRunning when it had to be killed).
    void stop();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int final_state_ = kRunning;
};

struct RunResult {
    int status = kRunning;  // state() at the end; kRunning when it had to be killed
    bool timed_out = false;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a program to its end, or kills it after `timeout`; its group ends with
// it. Standard output and error are captured (out_path and err_path are not used).
RunResult run_program(const RunSpec &spec, std::chrono::milliseconds timeout);

// Runs `body` in a forked copy of this process and returns its state: body's
// result as exit code, or kRunning when it was killed after `timeout`.
int run_in_child(const std::function<int()> &body, std::chrono::milliseconds timeout);

// Polls `done` until it holds or `timeout` passes; its last answer.
bool eventually(const std::function<bool()> &done, std::chrono::milliseconds timeout);

// Waits until process `pid` runs the program named `comm` (its exec is done,
// so its signal dispositions are the program's own); false after `timeout`.
bool runs_program(pid_t pid, const std::string &comm, std::chrono::milliseconds timeout);

// Makes `spec` run in a mount namespace of its own, in which `folder` is a
// small filesystem with no space left: a full disk for that process alone.
// False, `spec` unchanged, where the system allows no such namespace.
bool on_full_filesystem(RunSpec &spec, const std::string &folder);

// This process's environment with the given names replaced or (empty value) removed.
std::vector<std::string> make_env(const std::map<std::string, std::string> &changes);

}  // namespace qv_test
