// Load generator: emits N records as fast as it can (N from argv[1]). Under a
// configuration enabling kinds 4, 5 and 10 (the default does), each kernel
// launch yields two records and an odd N ends with one mark.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "qvpti_rt.h"

int main(int argc, char **argv) {
  char *end = nullptr;
  errno = 0;
  unsigned long long n = argc > 1 ? std::strtoull(argv[1], &end, 10) : 0;
  if (argc != 2 || errno != 0 || *end != '\0' || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: qv_load_gen RECORDS\n");
    return 2;
  }
  for (unsigned long long i = 0; i + 1 < n; i += 2)
    qvLaunchKernel("_Z4loadv", qvDim3{1, 1, 1}, qvDim3{1, 1, 1}, 0, nullptr, nullptr);
  if (n % 2 == 1) qvtxMarkA("load");
  return 0;
}
