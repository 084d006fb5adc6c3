#include "key_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "info_window.h"
#include "log.h"
#include "stop_signals.h"
#include "terminal_state.h"

namespace {

constexpr unsigned char kCtrlT = 20;
constexpr int kLookPeriodMs = 100;

static_assert(std::atomic<pid_t>::is_always_lock_free, "read by a signal handler");

// The process that reads the keys. Processes forked from it inherit a copy of
// everything below: they must never touch the terminal.
std::atomic<pid_t> g_owner{0};
// No key mode any more in this process; its listener ends at its next look.
std::atomic<bool> g_keys_over{false};
// The launching process gives the terminal back: it forks no more RPC children.
std::atomic<bool> g_giving_back{false};
// Only the launching process's main thread starts its listener.
bool g_launcher_started = false;
// The launching process's listener has stopped the RPC children's captures.
std::atomic<bool> g_ctrl_t_stopped{false};

std::mutex g_terminal_mtx;  // guards the values below
bool g_key_mode = false;
bool g_launcher_listening = false;
bool g_launcher_begun = false;  // its thread holds the fork gate
std::condition_variable g_launcher_done;

// ctrl+Z: the handler hands the stop to the listener, which gives the
// terminal back before the process stops.
int g_stop_pipe[2] = {-1, -1};

enum class Key { kNone, kCtrlT, kEnd };

bool is_owner()
{
    return g_owner.load() == getpid();
}

// True while the terminal is in key mode. The settings it finds on taking it
// are the user's: a tracer started in the background saw the terminal as the
// shell's line editor held it, and a shell may change it while the tracer is
// stopped.
bool take_key_mode()
{
    std::lock_guard<std::mutex> lock(g_terminal_mtx);
    if (!g_key_mode && !g_keys_over && owns_terminal() && tcgetattr(STDIN_FILENO, &oldt) == 0) {
        struct termios keys = oldt;
        keys.c_lflag &= ~(ICANON | ECHO);
        keys.c_cc[VTIME] = 0;
        keys.c_cc[VMIN] = 1;
        g_key_mode = tcsetattr(STDIN_FILENO, TCSANOW, &keys) == 0;
    }
    return g_key_mode;
}

void put_back_terminal()
{
    std::lock_guard<std::mutex> lock(g_terminal_mtx);
    // Key mode in the background only follows a stop that no handler sees
    // (SIGSTOP): the shell has set the terminal its own way since.
    if (g_key_mode && owns_terminal())
        tcsetattr(STDIN_FILENO, TCSANOW, &oldt);
    g_key_mode = false;
}

void on_terminal_stop(int sig)
{
    const int saved = errno;
    if (is_owner()) {
        const unsigned char code = 1;
        ssize_t written = write(g_stop_pipe[1], &code, 1);
        (void)written;
    } else {
        // A process forked from the reader stops as it would by default.
        signal(sig, SIG_DFL);
        raise(sig);
    }
    errno = saved;
}

// True when a ctrl+Z came since the last look.
bool stop_asked()
{
    bool asked = false;
    unsigned char codes[16];
    while (read(g_stop_pipe[0], codes, sizeof codes) > 0)
        asked = true;
    return asked;
}

// The terminal goes back to the user, then the process stops as it would
// have by default; once continued, the listener looks for the foreground.
void stop_as_asked()
{
    put_back_terminal();
    struct sigaction by_default = {};
    by_default.sa_handler = SIG_DFL;
    struct sigaction mine = {};
    sigaction(SIGTSTP, &by_default, &mine);
    raise(SIGTSTP);
    sigaction(SIGTSTP, &mine, nullptr);
}

// The ctrl+Z handler, for the life of a terminal listener.
class StopHandler {
public:
    StopHandler()
    {
        if (g_stop_pipe[0] < 0 && pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        // A stop ignored at start (no job control) stays ignored.
        installed_ = handle_unless_ignored(SIGTSTP, on_terminal_stop, &before_);
    }
    ~StopHandler()
    {
        if (!installed_)
            return;
        sigaction(SIGTSTP, &before_, nullptr);
        // A ctrl+Z that came as the listener ended: the terminal is back already.
        if (stop_asked())
            raise(SIGTSTP);
    }
    StopHandler(const StopHandler &) = delete;
    StopHandler &operator=(const StopHandler &) = delete;
    int fd() const { return installed_ ? g_stop_pipe[0] : -1; }

private:
    struct sigaction before_ = {};
    bool installed_ = false;
};

// A descriptor of the terminal of its own, so that reads never wait without
// changing the flags of standard input, which the shell and the target share.
// Opened through /proc: the terminal's name may not exist in this file system.
class TerminalReader {
public:
    TerminalReader() : fd_(open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC))
    {
        if (fd_ < 0)
            log_log(LOG_DEBUG, "The terminal can not be read without waiting: %d", errno);
    }
    ~TerminalReader()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    TerminalReader(const TerminalReader &) = delete;
    TerminalReader &operator=(const TerminalReader &) = delete;
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// In the background a read or a setting of the terminal would stop the whole
// job (SIGTTIN, SIGTTOU): blocked in the listener's thread, they fail instead.
class TerminalStopsBlocked {
public:
    TerminalStopsBlocked()
    {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTTIN);
        sigaddset(&blocked, SIGTTOU);
        pthread_sigmask(SIG_BLOCK, &blocked, &saved_);
    }
    ~TerminalStopsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    TerminalStopsBlocked(const TerminalStopsBlocked &) = delete;
    TerminalStopsBlocked &operator=(const TerminalStopsBlocked &) = delete;

private:
    sigset_t saved_;
};

// One key from `fd`, which a poll has just found readable.
Key read_key(int fd, bool terminal)
{
    unsigned char code = 0;
    const ssize_t got = read(fd, &code, 1);
    if (got == 1) {
        log_log(LOG_DEBUG, "detected ascii: %d", code);
        return code == kCtrlT ? Key::kCtrlT : Key::kNone;
    }
    // Taken by the target meanwhile, or the job was sent to the background.
    if (got < 0 && (errno == EAGAIN || errno == EINTR || (terminal && !owns_terminal())))
        return Key::kNone;
    log_log(LOG_DEBUG, "detected ascii: %d", EOF);
    return Key::kEnd;
}

// True on ctrl+t, false once `done` holds. `stops` reports ctrl+Z (-1: none).
// `gate`, when given, is held but while the listener waits for its input.
bool wait_for_ctrl_t(const std::function<bool()> &done, int input, bool terminal, int stops,
                     std::unique_lock<std::mutex> *gate)
{
    bool input_open = input >= 0;
    // After any other key the input rests for a period: a file is not read
    // through at full speed.
    bool resting = false;
    while (!done()) {
        const bool reading = !resting && input_open && (!terminal || take_key_mode());
        resting = false;
        pollfd fds[2] = {{reading ? input : -1, POLLIN, 0}, {stops, POLLIN, 0}};
        if (gate != nullptr)
            gate->unlock();
        const int ready = poll(fds, 2, kLookPeriodMs);
        if (gate != nullptr)
            gate->lock();
        if (ready <= 0)
            continue;
        if (fds[1].revents != 0 && stop_asked()) {
            stop_as_asked();
            continue;
        }
        if (fds[0].revents == 0)
            continue;
        const Key key = read_key(input, terminal);
        if (key == Key::kCtrlT)
            return true;
        input_open = key != Key::kEnd;
        resting = true;
    }
    return false;
}

bool listen_on_terminal(const std::function<bool()> &done, std::unique_lock<std::mutex> *gate)
{
    g_owner = getpid();
    TerminalStopsBlocked blocked;
    StopHandler stops;
    TerminalReader reader;
    const bool ctrl_t = wait_for_ctrl_t(done, reader.fd(), true, stops.fd(), gate);
    g_keys_over = true;
    put_back_terminal();
    return ctrl_t;
}

void announce_ctrl_t()
{
    // Shown even on a console silenced by TLOG_CTRL.
    InfoWindow window(InfoWindow::kEvenSilenced);
    log_log(LOG_INFO, "Received \"ctrl+t\", This attach will stop!");
}

// Reads keys on the terminal or on standard input, until ctrl+t (announced).
bool listen(const std::function<bool()> &done, std::unique_lock<std::mutex> *gate)
{
    // Nobody else reads the input of an attach or an independent launch: a
    // read after the poll finds its byte there.
    const bool ctrl_t = isatty(STDIN_FILENO) ? listen_on_terminal(done, gate)
                                             : wait_for_ctrl_t(done, STDIN_FILENO, false, -1, gate);
    if (ctrl_t)
        announce_ctrl_t();
    return ctrl_t;
}

void listen_for_rpc_children()
{
    // RPC children are forked while this thread runs: it holds the fork gate
    // from its first step, and its starter waits for that.
    std::unique_lock<std::mutex> gate(fork_gate());
    {
        std::lock_guard<std::mutex> lock(g_terminal_mtx);
        g_launcher_begun = true;
    }
    g_launcher_done.notify_all();
    if (listen([] { return g_keys_over.load(); }, &gate)) {
        stop_rpc_captures();
        g_ctrl_t_stopped = true;
    }
    // A thread that ends takes locks on its way out: it ends only once no
    // RPC child is forked any more.
    while (!g_giving_back) {
        gate.unlock();
        poll(nullptr, 0, kLookPeriodMs);
        gate.lock();
    }
    {
        std::lock_guard<std::mutex> lock(g_terminal_mtx);
        g_launcher_listening = false;
    }
    g_launcher_done.notify_all();
}

}  // namespace

bool listen_for_ctrl_t(const std::function<bool()> &done)
{
    return listen(done, nullptr);
}

void listen_keys_for_rpc_children()
{
    if (g_launcher_started || !isatty(STDIN_FILENO))
        return;
    g_launcher_started = true;
    g_owner = getpid();
    {
        std::lock_guard<std::mutex> lock(g_terminal_mtx);
        g_launcher_listening = true;
    }
    // Detached: a run that leaves early must not meet a joinable thread at
    // its exit; restore_terminal waits for its end instead.
    std::thread(listen_for_rpc_children).detach();
    // Started, it holds the fork gate: the next fork waits until it waits.
    std::unique_lock<std::mutex> lock(g_terminal_mtx);
    g_launcher_done.wait(lock, [] { return g_launcher_begun; });
}

bool ctrl_t_read()
{
    return g_launcher_started && !g_keys_over;
}

bool ctrl_t_stopped_rpc_captures()
{
    return g_ctrl_t_stopped;
}

void restore_terminal()
{
    if (!terminal_state_saved() || !is_owner())
        return;
    g_giving_back = true;
    g_keys_over = true;
    {
        std::unique_lock<std::mutex> lock(g_terminal_mtx);
        g_launcher_done.wait(lock, [] { return !g_launcher_listening; });
    }
    put_back_terminal();
}
