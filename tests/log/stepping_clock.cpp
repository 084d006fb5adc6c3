/*
 * Each time() call returns kFirstReading plus the calls made since reset_clock().
 */
#include "stepping_clock.h"

namespace {
int g_reads = 0;
}

void reset_clock() { g_reads = 0; }

int clock_reads() { return g_reads; }

extern "C" time_t time(time_t* out) noexcept {
  time_t now = kFirstReading + g_reads++;
  if (out) *out = now;
  return now;
}
