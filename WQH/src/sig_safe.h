#pragma once
// Check before SIGUSR1: its default action ends a process, so an attach sends
// it only to a process that ignores or catches it.
#include <cstdint>
#include <istream>
#include <string>

// True when the process ignores or catches SIGUSR1; false also when its status
// file cannot be read.
bool is_sigusr1_safe(int target_pid);

// True when the "SigIgn" or "SigCgt" mask of a process status text has the
// SIGUSR1 bit. A mask line that cannot be read is logged and ignored.
bool status_allows_sigusr1(std::istream &status);

// A 64-bit mask written as 16 hexadecimal digits, white space anywhere ignored.
// Throws std::invalid_argument on any other text.
uint64_t hexToUInt64(const std::string &hexStr);

// Sends SIGUSR1 to b_pid when that is safe, otherwise only warns.
void send_sigusr1_safely(int b_pid);
