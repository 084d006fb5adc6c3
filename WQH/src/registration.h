#pragma once
// Whether a registration in the port file is still alive, and whose it is:
// what the system shows of the process that wrote it.
#include <set>
#include <string>

// The TCP ports that process `pid` listens on with sockets of its own (not
// merely of its network namespace). False, errno set, when its descriptors
// cannot be read (it is gone, or not the user's).
bool listening_ports(int pid, std::set<int> &ports);

// True when process `pid` holds exactly `entry` ("NAME=value") in the
// environment its program was started with. False when that cannot be read
// (the process is gone, or not the user's).
bool process_environment_holds(int pid, const std::string &entry);
