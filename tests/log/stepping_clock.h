#pragma once

#include <ctime>

// This test program replaces the C library's time(): every reading is one
// second after the previous one, so a message whose receivers read the clock
// more than once would print different seconds.
// First reading after reset_clock(): 2026-12-10 14:03:27 UTC.
constexpr time_t kFirstReading = 1796911407;

void reset_clock();
int clock_reads();
