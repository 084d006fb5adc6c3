#include "target_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "qvToolsExt_lite.h"

extern char **environ;

namespace qvtest {

const char kDefaultConfig[] =
    "  {\n        \"callback\":     [{\n                        \"action\":       \"ENABLE\",\n"
    "                        \"domain\":       2,\n                        \"cbid\": [120, 75]\n"
    "                }, {\n                        \"action\":       \"DISABLE\",\n"
    "                        \"domain\":       2,\n"
    "                        \"cbid\": [\"qvMemcpy\", \"qvLaunchKernel\"]\n                }],\n"
    "        \"activity\":     [{\n                        \"action\":       \"ENABLE\",\n"
    "                        \"kind\": [1, 2, 4, 5, 10, 51]\n                }, {\n"
    "                        \"action\":       \"DISABLE\",\n                        \"kind\": [22]\n"
    "                }]\n}\n\n";

namespace {

// Variables of the runtime that a test sets explicitly, never inherits.
const char *const kOwnVariables[] = {"HOME", "QVTX_TARGET_INIT", "QVPTI_RPC_PORT",
                                     "QVPTI_START_WAIT_MS", "ZIDADED_MEMSTACK_LEVEL1"};

std::vector<std::string> child_environment(const std::string &home,
                                           const std::map<std::string, std::string> &env) {
  std::vector<std::string> out;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool own = false;
    for (const char *name : kOwnVariables)
      own = own || entry.rfind(std::string(name) + "=", 0) == 0;
    if (!own) out.push_back(entry);
  }
  out.push_back("HOME=" + home);
  for (const auto &kv : env) out.push_back(kv.first + "=" + kv.second);
  return out;
}

std::vector<char *> pointers(std::vector<std::string> &texts) {
  std::vector<char *> out;
  for (std::string &t : texts) out.push_back(&t[0]);
  out.push_back(nullptr);
  return out;
}

std::mutex g_batches_mtx;
std::condition_variable g_batches_cv;
std::vector<std::string> g_batches;

void collect(char *batch) {
  if (batch == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_batches_mtx);
    g_batches.emplace_back(batch);
  }
  g_batches_cv.notify_all();
  std::free(batch);
}

}  // namespace

TempDir::TempDir() {
  char pattern[] = "/tmp/qv_platform_test.XXXXXX";
  char *made = mkdtemp(pattern);
  path_ = made != nullptr ? made : "";
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

Target::Target(const std::string &program, const std::vector<std::string> &args,
               const std::string &home, const std::map<std::string, std::string> &env) {
  std::vector<std::string> argv_texts{std::string(QV_PLATFORM_BIN_DIR) + "/" + program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = child_environment(home, env);
  std::vector<char *> argv = pointers(argv_texts);
  std::vector<char *> envp = pointers(env_texts);
  static int serial = 0;
  stdout_path_ = home + "/stdout." + program + "." + std::to_string(serial++);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Target::~Target() {
  if (pid_ <= 0 || reaped_) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool Target::wait_exit(std::chrono::milliseconds timeout, int *status) {
  if (pid_ <= 0 || reaped_) return false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t done = waitpid(pid_, status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Target::signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

int wait_port_line(const std::string &home, pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string prefix = std::to_string(pid) + " ";
  do {
    std::istringstream lines(read_file(home + "/qvRpcPort.ini"));
    std::string line;
    while (std::getline(lines, line))
      if (line.rfind(prefix, 0) == 0) return std::atoi(line.c_str() + prefix.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

std::vector<std::string> received_batches() {
  std::lock_guard<std::mutex> lock(g_batches_mtx);
  return g_batches;
}

void clear_batches() {
  std::lock_guard<std::mutex> lock(g_batches_mtx);
  g_batches.clear();
}

bool wait_batches(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_batches_mtx);
  return g_batches_cv.wait_for(lock, timeout, [n] { return g_batches.size() >= n; });
}

std::future<std::string> start_stream() {
  return std::async(std::launch::async, [] {
    char *end = qvtxStreamTracerSliceDataGet(collect);
    std::string text = end != nullptr ? end : "<null>";
    std::free(end);
    return text;
  });
}

std::string connect_and_configure(int port, const std::string &config) {
  std::string reply = "<none>";
  for (int attempt = 0; attempt < 20; ++attempt) {
    qvtxRpcInit("127.0.0.1", port, 100, 3);
    char *text = qvtxTracerParamsSet(config.c_str());
    reply = text != nullptr ? text : "<null>";
    std::free(text);
    if (reply.find("Failed") == std::string::npos) return reply;
    qvtxRpcFree();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return reply;
}

}  // namespace qvtest
