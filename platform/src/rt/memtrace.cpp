/*
 * Keeps a per-process allocation log. memtrace_open_if_asked creates the folder and file only when
 * the environment variable holds exactly "1" and HOME is set and non-empty. The alloc and free
 * notes then each append one line through write_line under a shared mutex, and memtrace_close
 * closes the file. Notes made before opening or after closing are dropped, because write_line
 * checks for a null file. Each line is flushed as soon as it is written.
 */
#include "memtrace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace qvpti {
namespace {

// The file is null whenever the log is not open; mtx guards it so that lines from several threads
// do not interleave and a close cannot race a write.
struct MemLog {
  std::mutex mtx;
  FILE *file = nullptr;
};

// Allocated and never deleted, so a note written late in the process still finds a live mutex.
MemLog &memlog() {
  static MemLog *log = new MemLog;
  return *log;
}

// A folder that already exists counts as success, so a second open in the same home passes.
bool make_dir(const std::string &path) {
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

void write_line(const std::string &line) {
  MemLog &log = memlog();
  std::lock_guard<std::mutex> lock(log.mtx);
  if (log.file == nullptr) return;
  std::fputs(line.c_str(), log.file);
  std::fflush(log.file);
}

std::string address(const void *ptr) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", ptr);
  return text;
}

}  // namespace

void memtrace_open_if_asked() {
  const char *level = std::getenv("ZIDADED_MEMSTACK_LEVEL1");
  const char *home = std::getenv("HOME");
  if (level == nullptr || std::strcmp(level, "1") != 0 || home == nullptr || *home == '\0') return;
  // The driver creates its log folder itself.
  std::string folder = std::string(home) + "/wqlog";
  if (!make_dir(folder) || !make_dir(folder + "/umd")) {
    std::fprintf(stderr, "qvpti: cannot create %s/umd: %s\n", folder.c_str(), std::strerror(errno));
    return;
  }
  // For pid 4242 this gives <home>/wqlog/umd/memTracing.4242.log.
  std::string path = folder + "/umd/memTracing." + std::to_string(getpid()) + ".log";
  MemLog &log = memlog();
  std::lock_guard<std::mutex> lock(log.mtx);
  // The "e" mode flag is glibc's close-on-exec, so a program started by exec does not inherit this
  // file.
  log.file = std::fopen(path.c_str(), "we");
  if (log.file == nullptr) {
    std::fprintf(stderr, "qvpti: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  std::fprintf(log.file, "memTracing pid %d\n", static_cast<int>(getpid()));
  std::fflush(log.file);
}

void memtrace_note_alloc(const void *ptr, size_t bytes) {
  // One line per allocation, for example "alloc <address> 4096".
  write_line("alloc " + address(ptr) + " " + std::to_string(bytes) + "\n");
}

void memtrace_note_free(const void *ptr) { write_line("free " + address(ptr) + "\n"); }

void memtrace_close() {
  MemLog &log = memlog();
  std::lock_guard<std::mutex> lock(log.mtx);
  if (log.file != nullptr) std::fclose(log.file);
  log.file = nullptr;
}

}  // namespace qvpti
