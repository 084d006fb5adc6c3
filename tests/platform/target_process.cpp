/*
 * Starts platform programs as traced targets with a built environment, reads the ports they write
 * to their HOME's port file, and drives the client library to configure a target and stream its
 * batches. Target turns its arguments into a RunSpec through target_spec and child_environment,
 * then hands it to Child. The default stream callback, collect, appends each batch to a
 * mutex-guarded list that received_batches, wait_batches and clear_batches share. A successful
 * connect_and_configure leaves its client open.
 */
#include "target_process.h"

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "files.h"
#include "tracer_run.h"
#include "qvToolsExt_lite.h"

namespace qvtest {

// A JSON configuration with callback and activity lists, each holding one ENABLE and one DISABLE
// entry; callback ids appear both as numbers and as names.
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

// A value of exactly "true" also makes child_environment add a start wait of
// qv_test::kStartWaitMs.
const std::map<std::string, std::string> kTraced = {{"QVTX_TARGET_INIT", "true"}};

namespace {

// Variables of the runtime that a test sets explicitly, never inherits.
const char *const kOwnVariables[] = {"HOME", "QVTX_TARGET_INIT", "QVPTI_RPC_PORT",
                                     "QVPTI_START_WAIT_MS", "ZIDADED_MEMSTACK_LEVEL1"};

// The environment of a target: the test's own, with HOME and the runtime's
// variables only as given.
std::vector<std::string> child_environment(const std::string &home,
                                           const std::map<std::string, std::string> &env) {
  // Each own variable starts as "", which make_env treats as removal, so inherited values of these
  // never reach the child unless the test sets them.
  std::map<std::string, std::string> changes;
  for (const char *name : kOwnVariables) changes[name] = "";
  changes["HOME"] = home;
  // A target that registers at its start waits for the test's configuration
  // as long as a busy machine may need, unless the test says otherwise.
  const auto init = env.find("QVTX_TARGET_INIT");
  if (init != env.end() && init->second == "true")
    changes["QVPTI_START_WAIT_MS"] = std::to_string(qv_test::kStartWaitMs);
  // The test's entries go last, so they override HOME and the added wait; an entry with an empty
  // value removes that variable.
  for (const auto &kv : env) changes[kv.first] = kv.second;
  return qv_test::make_env(changes);
}

qv_test::RunSpec target_spec(const std::string &program, const std::vector<std::string> &args,
                             const std::string &home, const std::map<std::string, std::string> &env) {
  // Shared by every Target in the process, so two runs of one program get distinct stdout files;
  // it is not guarded by a lock.
  static int serial = 0;
  // With no '/', rfind gives npos and npos + 1 wraps to 0, so "app" stays "app" and "bin/app"
  // gives "app".
  const std::string name = program.substr(program.rfind('/') + 1);
  const std::string output = home + "/stdout." + name + "." + std::to_string(serial++);
  qv_test::RunSpec spec;
  // Relative names resolve against QV_PLATFORM_BIN_DIR; only a leading '/' keeps the path as
  // given.
  spec.argv = {program.front() == '/' ? program : std::string(QV_PLATFORM_BIN_DIR) + "/" + program};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = child_environment(home, env);
  spec.out_path = output;
  spec.err_path = output + ".err";
  return spec;
}

std::mutex g_batches_mtx;
std::condition_variable g_batches_cv;
std::vector<std::string> g_batches;

// Takes ownership of each batch: it is copied into g_batches and then released with free. A null
// batch is ignored.
void collect(char *batch) {
  if (batch == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(g_batches_mtx);
    g_batches.emplace_back(batch);
  }
  // Waiters are woken after the lock is released, so they do not block on it at once.
  g_batches_cv.notify_all();
  std::free(batch);
}

}  // namespace

Target::Target(const std::string &program, const std::vector<std::string> &args,
               const std::string &home, const std::map<std::string, std::string> &env)
    : Target(target_spec(program, args, home, env)) {}

Target::Target(const qv_test::RunSpec &spec) : Child(spec), stdout_path_(spec.out_path) {}

std::string Target::stdout_text() const { return qv_test::read_file(stdout_path_); }

// Rereads the whole file every 10 ms and counts the lines of pid in order, so with lines "42 5000"
// and "42 5001", nth 2 gives 5001. The do-while makes at least one pass even with a zero timeout.
int wait_port_line(const std::string &home, pid_t pid, std::chrono::milliseconds timeout, int nth) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string prefix = std::to_string(pid) + " ";
  do {
    std::istringstream lines(qv_test::read_file(home + "/qvRpcPort.ini"));
    std::string line;
    int seen = 0;
    while (std::getline(lines, line))
      if (line.rfind(prefix, 0) == 0 && ++seen == nth) return std::atoi(line.c_str() + prefix.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

// Returns a copy, so the caller can inspect it without holding the lock.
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
  // The predicate covers batches that arrived before the call and spurious wakeups; at time-out it
  // returns the predicate's value.
  return g_batches_cv.wait_for(lock, timeout, [n] { return g_batches.size() >= n; });
}

std::future<std::string> start_stream(void (*callback)(char *batch)) {
  // Detached, unlike std::async, whose future would wait for a stream that
  // never ends when the test gives up on it.
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> end_text = done->get_future();
  std::thread([done, callback] {
    // Blocks until the stream ends; the end text it returns is freed here, and null becomes
    // "<null>".
    char *end = qvtxStreamTracerSliceDataGet(callback != nullptr ? callback : collect);
    std::string text = end != nullptr ? end : "<null>";
    std::free(end);
    done->set_value(text);
  }).detach();
  return end_text;
}

// Each attempt opens a fresh client, and a failing one is freed before the 100 ms pause. After 60
// s the last failing reply is returned with its client already freed.
std::string connect_and_configure(int port, const std::string &config) {
  std::string reply = "<none>";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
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
