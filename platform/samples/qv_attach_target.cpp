// Long-running attach target: emits a little work every 20 ms for the given
// number of seconds (default 60), or until SIGTERM/SIGINT. It registers in the
// port file when it receives SIGUSR1 (the runtime catches that signal).
// With --count-input after the seconds, it then reads its standard input to
// the end and prints how many bytes it got.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qvpti_rt.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

void count_up(void *arg) { ++*static_cast<long *>(arg); }

double now_s() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  signal(SIGTERM, on_stop);
  signal(SIGINT, on_stop);
  long counter = 0;
  char buffer[256] = {0};
  char copy[256];
  double end = now_s() + seconds;
  while (!g_stop && now_s() < end) {
    qvtxRangePushA("tick");
    qvLaunchKernel("_Z4tickPl", qvDim3{1, 1, 1}, qvDim3{32, 1, 1}, 0, count_up, &counter);
    qvMemcpy(copy, buffer, sizeof buffer, qvMemcpyDeviceToHost);
    qvtxMarkA("tock");
    qvtxRangePop();
    usleep(20000);
  }
  if (argc > 2 && std::strcmp(argv[2], "--count-input") == 0) {
    unsigned long long bytes = 0;
    ssize_t got;
    char input[4096];
    while ((got = read(STDIN_FILENO, input, sizeof input)) > 0) bytes += static_cast<unsigned long long>(got);
    std::printf("read %llu bytes of input\n", bytes);
  }
  return 0;
}
