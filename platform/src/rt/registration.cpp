// Life of the runtime in a traced program: at load it registers at once when
// QVTX_TARGET_INIT is "true" (and waits a bounded time for the tracer's
// configuration), otherwise it registers on SIGUSR1. Registering starts the
// RPC server and appends "pid port\n" to $HOME/qvRpcPort.ini. At exit it hands
// the last records to the tracer, waiting a bounded time.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "registration.h"

#include "capture.h"
#include "memtrace.h"
#include "rpc_server.h"

namespace qvpti {
namespace {

constexpr int kDefaultStartWaitMs = 5000;
constexpr int kExitWaitMs = 10000;  // without progress of the tracer
constexpr int kShutdownDeadlineMs = 1000;
constexpr int kDefaultTracerWaitMs = 20000;

int g_signal_pipe[2] = {-1, -1};
bool g_exiting = false;
bool g_exec_pending = false;  // between prepare_exec and the exec's failure
// The process whose server is running, 0 when none is. Read without a lock by
// the exec wrappers, which a vfork child may call.
std::atomic<pid_t> g_server_pid{0};

// Never destroyed: the exit handler may run after static destructors.
std::mutex &register_mtx() {
  static std::mutex *mtx = new std::mutex;
  return *mtx;
}

// A decimal environment value within [lo, hi], or fallback.
int env_int(const char *name, int fallback, int lo, int hi) {
  const char *text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) {
    std::fprintf(stderr, "qvpti: ignoring %s=%s\n", name, text);
    return fallback;
  }
  return static_cast<int>(v);
}

// One write, so that lines of processes registering at once never interleave.
void append_port_line(int port) {
  const char *home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    std::fprintf(stderr, "qvpti: HOME is not set, cannot register\n");
    return;
  }
  std::string path = std::string(home) + "/qvRpcPort.ini";
  std::string line = std::to_string(getpid()) + " " + std::to_string(port) + "\n";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    std::fprintf(stderr, "qvpti: cannot register in %s: %s\n", path.c_str(), std::strerror(errno));
  if (fd >= 0) close(fd);
}

void register_now() {
  std::lock_guard<std::mutex> lock(register_mtx());
  if (g_exiting || g_exec_pending) return;
  int port = rpc_server_start(env_int("QVPTI_RPC_PORT", 0, 0, 65535),
                              env_int("QVPTI_TRACER_WAIT_MS", kDefaultTracerWaitMs, 1000, 600000));
  if (port <= 0) return;
  g_server_pid = getpid();
  append_port_line(port);
}

bool launched_by_tracer() {
  const char *init = std::getenv("QVTX_TARGET_INIT");
  return init != nullptr && std::strcmp(init, "true") == 0;
}

// Registers at once and gives the tracer a bounded time to configure, so that
// the first records are not lost.
void register_launched() {
  register_now();
  capture_wait_configured(env_int("QVPTI_START_WAIT_MS", kDefaultStartWaitMs, 0, 600000));
}

void on_sigusr1(int) {
  int saved = errno;
  char byte = 1;
  ssize_t ignored = write(g_signal_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

// The handler only wakes this thread; the registration itself is not
// async-signal-safe.
void watch_signals() {
  char byte;
  for (;;) {
    ssize_t n = read(g_signal_pipe[0], &byte, 1);
    if (n == 1) register_now();
    else if (n < 0 && errno != EINTR) return;
  }
}

void install_sigusr1() {
  if (pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
  std::thread(watch_signals).detach();
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_sigusr1;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);
}

void at_exit() {
  {
    std::lock_guard<std::mutex> lock(register_mtx());
    g_exiting = true;
  }
  capture_finish_at_exit(kExitWaitMs);
  rpc_server_stop(kShutdownDeadlineMs);
  memtrace_close();
}

__attribute__((constructor)) void load() {
  memtrace_open_if_asked();
  install_sigusr1();
  std::atexit(at_exit);
  if (launched_by_tracer()) register_launched();
}

}  // namespace

// The same bounds as at exit: the tracer keeps the exec waiting only while it
// takes batches, and what is still in flight is cancelled after a second.
bool prepare_exec() {
  if (g_server_pid != getpid()) return false;
  std::lock_guard<std::mutex> lock(register_mtx());
  if (g_exiting || g_server_pid != getpid()) return false;
  g_exec_pending = true;
  capture_finish_at_exec(kExitWaitMs);
  rpc_server_stop(kShutdownDeadlineMs);
  g_server_pid = 0;
  return true;
}

void exec_failed() {
  {
    std::lock_guard<std::mutex> lock(register_mtx());
    g_exec_pending = false;
    capture_exec_failed();
  }
  if (launched_by_tracer()) register_launched();
}

}  // namespace qvpti
