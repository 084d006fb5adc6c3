/*
 * Prints the logger's console mask as set at load time.
 */
#include <cstdio>

#include "log.h"

int main() {
  std::printf("%d\n", log_get_filter());
  return 0;
}
