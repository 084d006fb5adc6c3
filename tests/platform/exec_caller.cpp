// A traced program that launches kernels, synchronises and replaces itself
// through one call of the exec family:
//   exec_caller CALL KERNELS PROGRAM [ARG]
// CALL is execv, execve, execvp, execvpe, execl, execle, execlp or fexecve;
// the p-calls search PROGRAM in PATH. When the call fails the program says
// "exec failed" on standard output, launches KERNELS kernels more and ends
// with status 3.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvpti_rt.h"

namespace {

void tick(void *) {}

void launch(long kernels) {
  for (long i = 0; i < kernels; ++i)
    qvLaunchKernel("_Z4tickv", qvDim3{1, 1, 1}, qvDim3{1, 1, 1}, 1, tick, nullptr);
  qvStreamSynchronize(1);
}

int call_exec(const std::string &call, char *program, char *arg) {
  char *argv[] = {program, arg, nullptr};
  if (call == "execv") return execv(program, argv);
  if (call == "execve") return execve(program, argv, environ);
  if (call == "execvp") return execvp(program, argv);
  if (call == "execvpe") return execvpe(program, argv, environ);
  if (call == "execl") return execl(program, program, arg, static_cast<char *>(nullptr));
  if (call == "execle") return execle(program, program, arg, static_cast<char *>(nullptr), environ);
  if (call == "execlp") return execlp(program, program, arg, static_cast<char *>(nullptr));
  if (call == "fexecve") {
    int fd = open(program, O_RDONLY | O_CLOEXEC);
    return fd < 0 ? -1 : fexecve(fd, argv, environ);
  }
  errno = EINVAL;
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: exec_caller CALL KERNELS PROGRAM [ARG]\n");
    return 2;
  }
  const long kernels = std::atol(argv[2]);
  launch(kernels);
  call_exec(argv[1], argv[3], argc == 5 ? argv[4] : nullptr);
  std::printf("exec failed: %s\n", std::strerror(errno));
  std::fflush(stdout);
  launch(kernels);
  return 3;
}
