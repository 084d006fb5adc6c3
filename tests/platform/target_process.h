// Test helpers: a temporary HOME, traced programs started in it, their
// port-file lines, and a capture run through the client library.
#ifndef QV_TESTS_PLATFORM_TARGET_PROCESS_H
#define QV_TESTS_PLATFORM_TARGET_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

namespace qvtest {

// A fresh directory, removed with its content at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string &path);
bool file_exists(const std::string &path);

// A program of the platform folder, started with HOME set to a temp dir and
// the runtime's variables only as given. Killed at the end of the test.
class Target {
 public:
  Target(const std::string &program, const std::vector<std::string> &args, const std::string &home,
         const std::map<std::string, std::string> &env);
  ~Target();
  pid_t pid() const { return pid_; }
  // True when it exited within the timeout; status as waitpid gives it.
  bool wait_exit(std::chrono::milliseconds timeout, int *status);
  void signal(int sig);
  std::string stdout_text() const { return read_file(stdout_path_); }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string stdout_path_;
};

// The port of pid's line in home's port file, waiting up to timeout; -1 when none.
int wait_port_line(const std::string &home, pid_t pid, std::chrono::milliseconds timeout);

// Batches received by the stream callback, in order.
std::vector<std::string> received_batches();
void clear_batches();

// Runs qvtxStreamTracerSliceDataGet on another thread.
std::future<std::string> start_stream();

// Connects (qvtxRpcInit + qvtxTracerParamsSet with retries) and returns the
// last reply; the client stays open.
std::string connect_and_configure(int port, const std::string &config);

// Waits until at least n batches have arrived; false on time-out.
bool wait_batches(size_t n, std::chrono::milliseconds timeout);

extern const char kDefaultConfig[];

}  // namespace qvtest

#endif
