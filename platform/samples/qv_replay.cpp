// Replay mode: streams the lines of a file as batch texts, unchanged, one
// batch per line, so that any input (malformed included) can reach a tracer.
#include <cstdio>
#include <fstream>
#include <string>

#include "qvpti_rt.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qv_replay FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "qv_replay: cannot open %s\n", argv[1]);
    return 1;
  }
  std::string line;
  unsigned long long sent = 0;
  while (std::getline(in, line)) {
    if (!qvptiReplayBatch(line.c_str())) {
      std::fprintf(stderr, "qv_replay: no capture running, %llu batches sent\n", sent);
      return 1;
    }
    ++sent;
  }
  return 0;
}
