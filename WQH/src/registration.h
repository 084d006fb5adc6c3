#pragma once
// Whether a registration in the port file is still alive, and whose it is:
// what the system shows of the process that wrote it.
#include <set>
#include <string>
#include <vector>

// The TCP ports that process `pid` listens on with sockets of its own (not
// merely of its network namespace). False, errno set, when its descriptors
// cannot be read (it is gone, or not the user's).
bool listening_ports(int pid, std::set<int> &ports);

// True when process `pid` holds exactly `entry` ("NAME=value") in the
// environment its program was started with. False when that cannot be read
// (the process is gone, or not the user's).
bool process_environment_holds(int pid, const std::string &entry);

// The processes that hold a TCP socket listening on `port` in the tracer's own
// network namespace, lowest id first: whoever serves that port to the tracer,
// whatever id it gave itself in the port file.
std::vector<int> listening_socket_holders(int port);

// Whether process `pid` shares the tracer's network namespace: only then does
// a port it listens on reach it from here. kUnknown, errno set, when its
// namespace cannot be read (it is gone, or not the user's).
enum class NamespaceMatch { kSame, kOther, kUnknown };
NamespaceMatch network_namespace_of(int pid);

// The process (thread group) that thread `tid` belongs to, `tid` itself for
// a process's first thread; 0 when that cannot be read.
int thread_group_of(int tid);

// The command name the system shows for process `pid`, "?" once it is gone.
std::string process_name(int pid);
