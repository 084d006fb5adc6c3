// A traced program whose listening socket is inherited by a child that is
// not its runtime: it registers at load (QVTX_TARGET_INIT=true), then forks
// a child that only waits, holding the parent's descriptors, and writes the
// child's id and a newline to the file named by its argument. The parent
// ends when the child does.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "qvpti_rt.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: socket_heir PID_FILE\n");
    return 2;
  }
  // A call into the runtime, so that the program links it and loads it.
  if (qvSetDevice(0) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    // Nothing but waiting: the threads of the runtime were not copied.
    for (;;) pause();
  }
  const std::string temp = std::string(argv[1]) + ".part";
  if (FILE *out = std::fopen(temp.c_str(), "w")) {
    std::fprintf(out, "%d\n", static_cast<int>(child));
    std::fclose(out);
    std::rename(temp.c_str(), argv[1]);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return 0;
}
