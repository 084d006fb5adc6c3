// Sample application: API calls, kernels, copies, nested and overlapping
// annotation ranges and marks; it starts a second traced process (itself with
// --child) so that a tool launch traces two processes. --no-child skips that.
// --exec PROGRAM ARGS... does no work: a second after start-up (its runtime
// registered, and configured when launched) the process replaces itself with
// PROGRAM, as a launcher script does. --launch N --exec PROGRAM ARGS...
// launches N kernels and synchronises first, then replaces itself at once:
// the runtime delivers every record of them before the exec.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qvpti_rt.h"

extern char **environ;

namespace {

constexpr size_t kCount = 4096;

struct VectorAdd {
  const float *a;
  const float *b;
  float *out;
  size_t n;
};

void vector_add(void *arg) {
  auto *v = static_cast<VectorAdd *>(arg);
  for (size_t i = 0; i < v->n; ++i) v->out[i] = v->a[i] + v->b[i];
}

struct Scale {
  float *data;
  float factor;
  size_t n;
};

void scale(void *arg) {
  auto *s = static_cast<Scale *>(arg);
  for (size_t i = 0; i < s->n; ++i) s->data[i] *= s->factor;
}

int work() {
  std::vector<float> host_a(kCount, 1.0f), host_b(kCount, 2.0f), host_out(kCount, 0.0f);
  const size_t bytes = kCount * sizeof(float);
  void *dev_a = nullptr;
  void *dev_b = nullptr;
  qvtxMarkA("sample start");
  qvtxRangePushA("main");
  if (qvMalloc(&dev_a, bytes) != 0 || qvMalloc(&dev_b, bytes) != 0) return 1;
  qvMemcpy(dev_a, host_a.data(), bytes, qvMemcpyHostToDevice);
  qvMemcpy(dev_b, host_b.data(), bytes, qvMemcpyHostToDevice);

  qvtxRangePushPayloadA("compute", 42);
  qvtxRangePushA("inner");
  VectorAdd add{static_cast<float *>(dev_a), static_cast<float *>(dev_b),
                static_cast<float *>(dev_a), kCount};
  qvLaunchKernel("_Z10vector_addPKfS0_Pfm", qvDim3{16, 1, 1}, qvDim3{256, 1, 1}, 1, vector_add, &add);
  qvtxRangePop();
  // Two ranges that overlap without nesting.
  unsigned long long first = qvtxRangeStartA("overlap A");
  Scale half{static_cast<float *>(dev_a), 0.5f, kCount};
  qvLaunchKernel("_Z5scalePffm", qvDim3{8, 2, 1}, qvDim3{128, 2, 1}, 2, scale, &half);
  unsigned long long second = qvtxRangeStartA("overlap B");
  qvtxRangeEnd(first);
  qvMemset(dev_b, 0, bytes, 2);
  qvtxRangeEnd(second);
  qvtxRangePop();

  qvStreamSynchronize(1);
  qvMemcpy(host_out.data(), dev_a, bytes, qvMemcpyDeviceToHost);
  qvFree(dev_a);
  qvFree(dev_b);
  qvtxMarkPayloadA("sample end", 7);
  qvtxRangePop();
  return host_out[0] == 1.5f ? 0 : 1;
}

// posix_spawn, not a bare fork: the runtime's RPC threads must not be
// duplicated into a child that goes on running.
pid_t start_child(const char *self) {
  char child_flag[] = "--child";
  char *argv[] = {const_cast<char *>(self), child_flag, nullptr};
  pid_t pid = -1;
  int err = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ);
  if (err != 0) {
    std::fprintf(stderr, "qv_sample_app: cannot start the second process: %s\n", std::strerror(err));
    return -1;
  }
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int exec_program(char **argv) {
  execv(argv[0], argv);
  std::fprintf(stderr, "qv_sample_app: cannot execute %s: %s\n", argv[0], std::strerror(errno));
  return 1;
}

void tick(void *) {}

// N kernels of no work on stream 1, synchronised.
int launch_kernels(const char *count) {
  char *end = nullptr;
  const long n = std::strtol(count, &end, 10);
  if (*end != '\0' || n < 0 || n > 1000000) {
    std::fprintf(stderr, "qv_sample_app: --launch takes a count from 0 to 1000000\n");
    return 1;
  }
  for (long i = 0; i < n; ++i)
    qvLaunchKernel("_Z4tickv", qvDim3{1, 1, 1}, qvDim3{1, 1, 1}, 1, tick, nullptr);
  return qvStreamSynchronize(1) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 2 && std::strcmp(argv[1], "--exec") == 0) {
    sleep(1);
    return exec_program(argv + 2);
  }
  if (argc > 4 && std::strcmp(argv[1], "--launch") == 0 && std::strcmp(argv[3], "--exec") == 0)
    return launch_kernels(argv[2]) != 0 ? 1 : exec_program(argv + 4);
  bool is_child = argc > 1 && std::strcmp(argv[1], "--child") == 0;
  bool no_child = argc > 1 && std::strcmp(argv[1], "--no-child") == 0;
  long children = 1;
  if (argc > 2 && std::strcmp(argv[1], "--children") == 0) {
    char *end = nullptr;
    children = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || children < 0 || children > 10000) {
      std::fprintf(stderr, "qv_sample_app: --children takes a count from 0 to 10000\n");
      return 1;
    }
  }
  if (is_child || no_child) children = 0;
  std::vector<pid_t> started;
  for (long i = 0; i < children; ++i) started.push_back(start_child(argv[0]));
  int rc = work();
  for (pid_t child : started) {
    if (child < 0 || wait_child(child) != 0) rc = 1;
  }
  return rc;
}
