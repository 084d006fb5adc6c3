#include "stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "info_window.h"
#include "log.h"

namespace {

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];
constexpr long long kSameStopNs = kSameStopMs * 1000000LL;

// Written by the handlers, read by the watcher thread of this process.
int g_signal_pipe[2] = {-1, -1};
// A signal ignored at start (nohup, a background job of a script) stays ignored.
bool g_handled[kSignalCount] = {};
// Tool launch: the launching process holds the write end; every RPC child
// watches the read end, which reports a hang-up once the launcher closes it
// (at its first stop signal, or when it ends in any way).
int g_children_pipe[2] = {-1, -1};
bool g_rpc_child = false;
// What a second signal does before the process ends.
void (*g_clean_up)() = nullptr;
// SIGXFSZ as found at start; the tracer itself ignores it.
struct sigaction g_file_size_before = {};
bool g_file_size_ignored = false;

std::mutex g_mtx;  // guards the four values below
bool g_stop = false;
bool g_capture_running = false;
// Ends the record stream of the running capture.
void (*g_stop_stream)() = nullptr;
std::thread g_stopper;  // ends the record stream without holding up the watcher

// One delivery, as the handler saw it: copies of one stop are told apart from
// a later stop by when they arrived, not by when the watcher got round to them.
struct Delivery {
    int sig;
    timespec at;  // monotonic clock
};

void on_stop_signal(int sig)
{
    const int saved = errno;
    Delivery delivery = {sig, {}};
    clock_gettime(CLOCK_MONOTONIC, &delivery.at);
    // Non-blocking: a handler never waits; a full pipe already holds many
    // signals. Smaller than PIPE_BUF: written whole or not at all.
    ssize_t written = write(g_signal_pipe[1], &delivery, sizeof delivery);
    (void)written;
    errno = saved;
}

void notice(int sig)
{
    if (g_rpc_child) {
        log_log(LOG_DEBUG, "Received signal %d, the capture will stop", sig);
        return;
    }
    InfoWindow window;
    log_log(LOG_INFO, "Received signal %d, the tracer will stop; a second one ends it at once", sig);
}

// With g_mtx held.
void stop_children_captures()
{
    if (g_children_pipe[1] >= 0) {
        close(g_children_pipe[1]);
        g_children_pipe[1] = -1;
    }
}

// True for the first request only.
bool request_stop()
{
    std::lock_guard<std::mutex> lock(g_mtx);
    if (g_stop)
        return false;
    g_stop = true;
    // The traces close whatever the console does: a thread waiting for a
    // console nobody reads (the producer logging a batch) gives its line up.
    log_console_stop_waiting();
    stop_children_captures();
    if (g_capture_running)
        g_stopper = std::thread(g_stop_stream);
    return true;
}

// The stop is under way before anything is said, and said by a thread of its
// own: a console that is not read (a paused pager, ctrl+S) holds that thread
// alone, never the watcher, which must still take a second signal.
void stop_on_signal(int sig)
{
    if (request_stop())
        std::thread(notice, sig).detach();
}

[[noreturn]] void end_at_once(int sig)
{
    // What is still logged on the way out goes to the tracer log alone: the
    // console may not be read.
    set_console_filter(0);
    if (g_clean_up != nullptr)
        g_clean_up();
    _exit(128 + sig);
}

long long nanoseconds_between(const timespec &from, const timespec &to)
{
    return (static_cast<long long>(to.tv_sec) - from.tv_sec) * 1000000000LL + (to.tv_nsec - from.tv_nsec);
}

// One ctrl+C can arrive more than once: `timeout` passes the terminal's
// SIGINT on to the tracer and then sends it to its whole process group, so the
// tracer and each RPC child get two or three copies within milliseconds. A
// copy of the first signal within this interval is that same stop; a user who
// asks twice does so later.
bool copy_of_first(const Delivery &first, const Delivery &later)
{
    if (later.sig != first.sig || nanoseconds_between(first.at, later.at) >= kSameStopNs)
        return false;
    log_log(LOG_DEBUG, "Received signal %d again within %lld ms of the first: the same stop", later.sig,
            kSameStopNs / 1000000);
    return true;
}

// A terminal that goes away hangs its foreground job up more than once (the
// shell passes its own SIGHUP on, the kernel sends one too): that is still the
// first stop, not a user asking twice.
bool same_hangup(int first, int sig)
{
    if (first != SIGHUP || sig != SIGHUP)
        return false;
    log_log(LOG_DEBUG, "Received signal %d again: the same hangup", sig);
    return true;
}

void watch(int signal_fd, int launcher_fd)
{
    Delivery first = {0, {}};
    for (;;) {
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {launcher_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            log_log(LOG_ERROR, "Stop signals are no longer watched: %d", errno);
            return;
        }
        Delivery got = {0, {}};
        if ((fds[0].revents & POLLIN) != 0 && read(signal_fd, &got, sizeof got) == sizeof got) {
            if (first.sig == 0) {
                first = got;
                stop_on_signal(got.sig);
            } else if (!copy_of_first(first, got) && !same_hangup(first.sig, got.sig)) {
                end_at_once(got.sig);
            }
        }
        if (launcher_fd >= 0 && fds[1].revents != 0) {
            request_stop();
            launcher_fd = -1;  // a hang-up stays reported: poll it no more
        }
    }
}

void start_watcher(int launcher_fd)
{
    if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        log_log(LOG_ERROR, "Stop signals can not be watched: %d", errno);
        return;
    }
    std::thread(watch, g_signal_pipe[0], launcher_fd).detach();
}

void block_stop_signals(sigset_t *saved)
{
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : kStopSignals)
        sigaddset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, saved);
}

// A console that goes away (`| tee`, its reader ended by the same ctrl+C)
// must not end the tracer while it closes its traces: its writes then only
// fail. A handler, unlike SIG_IGN, does not pass on to the target at its exec.
void on_broken_pipe(int) {}

}  // namespace

bool handle_unless_ignored(int sig, void (*handler)(int), struct sigaction *before)
{
    struct sigaction found = {};
    sigaction(sig, nullptr, &found);
    if (before != nullptr)
        *before = found;
    if (found.sa_handler == SIG_IGN)
        return false;
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigfillset(&action.sa_mask);
    return sigaction(sig, &action, nullptr) == 0;
}

void watch_stop_signals(void (*clean_up)())
{
    g_clean_up = clean_up;
    // A write past the file-size limit (ulimit -f, as batch systems set) then
    // fails with EFBIG like one on a full disk, instead of ending the tracer
    // with its traces and the pti config file left as they stand.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    g_file_size_ignored = sigaction(SIGXFSZ, &ignore, &g_file_size_before) == 0;
    handle_unless_ignored(SIGPIPE, on_broken_pipe);
    start_watcher(-1);
    for (int i = 0; i < kSignalCount; ++i)
        g_handled[i] = handle_unless_ignored(kStopSignals[i], on_stop_signal);
}

void stop_rpc_captures()
{
    std::lock_guard<std::mutex> lock(g_mtx);
    stop_children_captures();
}

bool stop_requested()
{
    std::lock_guard<std::mutex> lock(g_mtx);
    return g_stop;
}

void capture_begins(void (*stop_stream)())
{
    bool stop;
    {
        std::lock_guard<std::mutex> lock(g_mtx);
        g_capture_running = true;
        g_stop_stream = stop_stream;
        stop = g_stop;
    }
    if (stop)
        stop_stream();
}

void capture_ends()
{
    {
        std::lock_guard<std::mutex> lock(g_mtx);
        g_capture_running = false;
    }
    // No stop can start a stopper any more: the RPC client must outlive it.
    if (g_stopper.joinable())
        g_stopper.join();
}

pid_t fork_target()
{
    sigset_t saved;
    block_stop_signals(&saved);
    const pid_t pid = fork();
    if (pid == 0) {
        // Until its exec, a signal must not reach the launcher's pipe.
        for (int i = 0; i < kSignalCount; ++i) {
            if (g_handled[i])
                signal(kStopSignals[i], SIG_DFL);
        }
        // An ignored signal stays ignored across exec: the target gets
        // SIGXFSZ as the tracer found it.
        if (g_file_size_ignored)
            sigaction(SIGXFSZ, &g_file_size_before, nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return pid;
}

std::mutex &fork_gate()
{
    static std::mutex gate;
    return gate;
}

pid_t fork_rpc_child()
{
    std::lock_guard<std::mutex> gate(fork_gate());
    if (g_children_pipe[0] < 0 && pipe2(g_children_pipe, O_CLOEXEC) != 0)
        log_log(LOG_ERROR, "RPC children can not be stopped with the tracer: %d", errno);
    sigset_t saved;
    block_stop_signals(&saved);
    // Held across the fork: the child gets it in a known state.
    g_mtx.lock();
    const pid_t pid = fork();
    g_mtx.unlock();
    if (pid == 0) {
        // Only this thread lives on: the child watches signals of its own.
        close(g_signal_pipe[0]);
        close(g_signal_pipe[1]);
        if (g_children_pipe[1] >= 0)
            close(g_children_pipe[1]);
        g_children_pipe[1] = -1;
        g_rpc_child = true;
        start_watcher(g_children_pipe[0]);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return pid;
}
