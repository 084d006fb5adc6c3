// The console mask is set from TLOG_CTRL by a constructor that runs when the
// program is loaded, so each case starts a fresh probe program with its own
// environment and reads back the mask it found.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

constexpr int kTimeoutMs = 20000;

// The parent's environment without TLOG_CTRL, plus TLOG_CTRL=value when value is set.
std::vector<std::string> probe_environment(const char* value) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    if (std::strncmp(*e, "TLOG_CTRL=", 10) != 0) env.emplace_back(*e);
  }
  if (value) env.push_back(std::string("TLOG_CTRL=") + value);
  return env;
}

// Runs the probe and returns what it printed; "" on failure or time-out.
std::string run_probe(const char* value) {
  std::vector<std::string> env = probe_environment(value);
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  char path[] = LOG_FILTER_PROBE;
  char* argv[] = {path, nullptr};

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return "";
  }

  std::string out;
  for (;;) {
    pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, kTimeoutMs) <= 0) break;
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  kill(pid, SIGKILL);  // no-op for a probe that has exited; ends a stuck one
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

struct CtrlCase {
  const char* value;  // null: TLOG_CTRL unset
  const char* mask;
};

TEST(LogCtrl, StartupMaskFollowsTlogCtrlLetters) {
  const CtrlCase cases[] = {
      {nullptr, "48\n"},   // ERROR and FATAL
      {"", "0\n"},         // silent console
      {"EW", "24\n"},
      {"WE", "24\n"},
      {"eW", "8\n"},       // lower-case letters are ignored
      {"A", "255\n"},      // all levels and the two bits above them
      {"IWEF", "60\n"},
      {"TDIWEF", "63\n"},
      {"T", "1\n"},
      {"D", "2\n"},
      {"I", "4\n"},
      {"F", "32\n"},
      {"DEBUGS", "0\n"},   // S anywhere silences
      {"SA", "0\n"},
      {"AS", "0\n"},
      {"NI", "0\n"},
      {"IN", "0\n"},
      {"xyz 1", "0\n"},    // no upper-case level letter
      {"W,E", "24\n"},
  };
  for (const CtrlCase& c : cases) {
    SCOPED_TRACE(c.value ? std::string("TLOG_CTRL=\"") + c.value + "\"" : "TLOG_CTRL unset");
    EXPECT_EQ(run_probe(c.value), c.mask);
  }
}

}  // namespace
