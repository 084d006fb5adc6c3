// Test helpers: traced programs started with a temporary HOME, their
// port-file lines, and a capture run through the client library.
#ifndef QV_TESTS_PLATFORM_TARGET_PROCESS_H
#define QV_TESTS_PLATFORM_TARGET_PROCESS_H

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"

namespace qvtest {

// A program of the platform folder (or at an absolute path), started with
// HOME set to a temp dir and the runtime's variables only as given. Killed at
// the end of the test.
class Target : public qv_test::Child {
 public:
  Target(const std::string &program, const std::vector<std::string> &args, const std::string &home,
         const std::map<std::string, std::string> &env);
  std::string stdout_text() const;

 private:
  explicit Target(const qv_test::RunSpec &spec);
  std::string stdout_path_;
};

// The port of pid's nth line in home's port file (a process that registers
// again writes another), waiting up to timeout; -1 when none.
int wait_port_line(const std::string &home, pid_t pid, std::chrono::milliseconds timeout, int nth = 1);

// Batches received by the stream callback, in order.
std::vector<std::string> received_batches();
void clear_batches();

// Runs qvtxStreamTracerSliceDataGet on another thread, handing the batches to
// `callback` (by default: kept for received_batches()).
std::future<std::string> start_stream(void (*callback)(char *batch) = nullptr);

// Connects (qvtxRpcInit + qvtxTracerParamsSet, retried for up to 60 s while
// the reply says "Failed") and returns the last reply; the client stays open.
std::string connect_and_configure(int port, const std::string &config);

// Waits until at least n batches have arrived; false on time-out.
bool wait_batches(size_t n, std::chrono::milliseconds timeout);

extern const char kDefaultConfig[];

// Bounds of waits for things that happen at once on a quiet machine, with
// room for one whose every core is busy.
constexpr std::chrono::seconds kStart{60};  // a target registers / a capture connects
constexpr std::chrono::seconds kEnd{60};    // a stream ends after its cause

// The variables of a target that registers at its start, as a tool launch's.
extern const std::map<std::string, std::string> kTraced;

}  // namespace qvtest

#endif
