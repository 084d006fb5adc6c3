// The exec family, wrapped: before a traced process replaces its program, the
// runtime hands the tracer every record of the old one and ends the stream as
// an exec's, so that the tracer can tell an exec from a cut. The calls are
// forwarded to the C library's own; one that fails leaves the runtime working.
//
// <unistd.h> is not included: its declarations carry `noexcept`-style
// throw() markers that the definitions here would have to repeat exactly.
#include <dlfcn.h>

#include <cerrno>
#include <cstdarg>
#include <vector>

#include "registration.h"

namespace {

using ExecveFn = int (*)(const char *, char *const[], char *const[]);
using ExecvFn = int (*)(const char *, char *const[]);
using FexecveFn = int (*)(int, char *const[], char *const[]);

// Looked up at load: a vfork child calling exec must not run the dynamic
// linker's look-up. An exec before that (from another library's constructor)
// looks its function up then.
template <typename Fn>
Fn next_symbol(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

template <typename Fn>
Fn resolved(Fn &cached, const char *name) {
  if (cached == nullptr) cached = next_symbol<Fn>(name);
  return cached;
}

ExecveFn g_execve = next_symbol<ExecveFn>("execve");
ExecvFn g_execv = next_symbol<ExecvFn>("execv");
ExecvFn g_execvp = next_symbol<ExecvFn>("execvp");
ExecveFn g_execvpe = next_symbol<ExecveFn>("execvpe");
FexecveFn g_fexecve = next_symbol<FexecveFn>("fexecve");

// Runs `exec` with the runtime's end at exec before it, and starts the
// runtime over when it returns (a failed exec), keeping the call's errno.
template <typename Exec>
int exec_with_runtime_end(Exec exec) {
  const bool ended = qvpti::prepare_exec();
  const int result = exec();
  if (ended) {
    const int saved = errno;
    qvpti::exec_failed();
    errno = saved;
  }
  return result;
}

int missing() {
  errno = ENOSYS;
  return -1;
}

// The arguments of an execl-style call after `first`, up to its null; `rest`
// is left just past the null.
std::vector<char *> list_arguments(const char *first, va_list &rest) {
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(first));
  while (argv.back() != nullptr) argv.push_back(va_arg(rest, char *));
  return argv;
}

}  // namespace

extern "C" int execve(const char *path, char *const argv[], char *const envp[]) {
  if (resolved(g_execve, "execve") == nullptr) return missing();
  return exec_with_runtime_end([&] { return g_execve(path, argv, envp); });
}

extern "C" int execv(const char *path, char *const argv[]) {
  if (resolved(g_execv, "execv") == nullptr) return missing();
  return exec_with_runtime_end([&] { return g_execv(path, argv); });
}

extern "C" int execvp(const char *file, char *const argv[]) {
  if (resolved(g_execvp, "execvp") == nullptr) return missing();
  return exec_with_runtime_end([&] { return g_execvp(file, argv); });
}

extern "C" int execvpe(const char *file, char *const argv[], char *const envp[]) {
  if (resolved(g_execvpe, "execvpe") == nullptr) return missing();
  return exec_with_runtime_end([&] { return g_execvpe(file, argv, envp); });
}

extern "C" int fexecve(int fd, char *const argv[], char *const envp[]) {
  if (resolved(g_fexecve, "fexecve") == nullptr) return missing();
  return exec_with_runtime_end([&] { return g_fexecve(fd, argv, envp); });
}

extern "C" int execl(const char *path, const char *arg, ...) {
  va_list rest;
  va_start(rest, arg);
  std::vector<char *> argv = list_arguments(arg, rest);
  va_end(rest);
  return execv(path, argv.data());
}

extern "C" int execlp(const char *file, const char *arg, ...) {
  va_list rest;
  va_start(rest, arg);
  std::vector<char *> argv = list_arguments(arg, rest);
  va_end(rest);
  return execvp(file, argv.data());
}

extern "C" int execle(const char *path, const char *arg, ...) {
  va_list rest;
  va_start(rest, arg);
  std::vector<char *> argv = list_arguments(arg, rest);
  char *const *envp = va_arg(rest, char *const *);
  va_end(rest);
  return execve(path, argv.data(), envp);
}
