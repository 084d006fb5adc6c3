/*
 * Reads what /proc shows of other processes: the sockets they hold, the listening TCP sockets of a
 * network namespace, the namespace itself, the thread group, the start environment and the command
 * name. Listening sockets are tied to processes by inode. The tcp tables of /proc/<pid>/net list
 * every socket of the namespace, and only the socket:[inode] links under /proc/<pid>/fd show which
 * of them a process holds. Each function opens and closes its own files, and no state is shared
 * between them.
 */
#include "registration.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

namespace {

// Everything `fd` still holds.
void read_all(int fd, std::string &text)
{
    char buffer[4096];
    // Retries a read cut by a signal; it stops at end of file or on any other error and keeps what
    // it has read so far.
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            return;
    }
}

// The socket inodes among the open descriptors of the process whose /proc
// folder is `process`. False, errno set, when they cannot be read.
bool socket_inodes(const std::string &process, std::set<unsigned long> &sockets)
{
    DIR *fds = opendir((process + "/fd").c_str());
    if (fds == nullptr)
        return false;
    while (const dirent *e = readdir(fds)) {
        char target[64];
        // One byte is kept free for the terminating NUL. The entries "." and ".." are no links, so
        // they fail here and are skipped.
        const ssize_t n = readlinkat(dirfd(fds), e->d_name, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        unsigned long inode = 0;
        // Only links of the form socket:[N] count; pipes and files fail the scan.
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1)
            sockets.insert(inode);
    }
    closedir(fds);
    return true;
}

// Every listening TCP socket of the network namespace of the process whose
// /proc folder is `process`: its port and its inode.
void each_listening_socket(const std::string &process, const std::function<void(int, unsigned long)> &each)
{
    for (const char *table : {"/net/tcp", "/net/tcp6"}) {
        // A table that cannot be opened (for example tcp6 without IPv6) is skipped; "e" adds
        // close-on-exec.
        FILE *in = std::fopen((process + table).c_str(), "re");
        if (in == nullptr)
            continue;
        char row[512];
        while (std::fgets(row, sizeof row, in) != nullptr) {
            // Port and state are hexadecimal in the table, and state 0x0A is a listening socket.
            // The header row fails the scan, because "local_address" does not begin with a hex
            // digit.
            unsigned port = 0;
            unsigned state = 0;
            unsigned long inode = 0;
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            if (std::sscanf(row, " %*s %*[0-9A-Fa-f]:%x %*s %x %*s %*s %*s %*u %*u %lu", &port, &state, &inode) == 3 &&
                state == 0x0A)
                each(static_cast<int>(port), inode);
        }
        std::fclose(in);
    }
}

}  // namespace

bool listening_ports(int pid, std::set<int> &ports)
{
    const std::string process = "/proc/" + std::to_string(pid);
    std::set<unsigned long> sockets;
    if (!socket_inodes(process, sockets))
        return false;
    // The tables list every socket of the process's network namespace; its
    // own are those whose inode it holds.
    each_listening_socket(process, [&](int port, unsigned long inode) {
        if (sockets.count(inode) != 0)
            ports.insert(port);
    });
    return true;
}

std::vector<int> listening_socket_holders(int port)
{
    std::set<unsigned long> wanted;
    // Only the tracer's own tables are read, so a listener on the same port in another namespace
    // does not count.
    each_listening_socket("/proc/self", [&](int listening, unsigned long inode) {
        if (listening == port)
            wanted.insert(inode);
    });
    std::vector<int> holders;
    // With no such listener, the scan of every process is skipped.
    if (wanted.empty())
        return holders;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return holders;
    while (const dirent *e = readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Only all-digit names in /proc are processes.
        if (end == e->d_name || *end != '\0' || pid <= 0)
            continue;
        std::set<unsigned long> sockets;
        // A process whose descriptors cannot be read is skipped.
        if (!socket_inodes(std::string("/proc/") + e->d_name, sockets))
            continue;
        if (std::any_of(wanted.begin(), wanted.end(), [&](unsigned long inode) { return sockets.count(inode) != 0; }))
            holders.push_back(static_cast<int>(pid));
    }
    closedir(proc);
    // readdir gives no order, so the ids are sorted.
    std::sort(holders.begin(), holders.end());
    return holders;
}

NamespaceMatch network_namespace_of(int pid)
{
    struct stat own;
    struct stat theirs;
    // Two namespaces are the same when their ns/net entries have the same device and inode.
    if (stat("/proc/self/ns/net", &own) != 0 || stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &theirs) != 0)
        return NamespaceMatch::kUnknown;
    return own.st_dev == theirs.st_dev && own.st_ino == theirs.st_ino ? NamespaceMatch::kSame : NamespaceMatch::kOther;
}

int thread_group_of(int tid)
{
    std::ifstream status("/proc/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // This is a prefix test, and atoi skips the whitespace after "Tgid:".
        if (line.rfind("Tgid:", 0) == 0)
            return std::atoi(line.c_str() + 5);
    }
    return 0;
}

bool process_environment_holds(int pid, const std::string &entry)
{
    const int fd = open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string environment;
    read_all(fd, environment);
    close(fd);
    // Entries end with a null byte; the last one may lack it.
    for (size_t begin = 0; begin < environment.size();) {
        size_t end = environment.find('\0', begin);
        if (end == std::string::npos)
            end = environment.size();
        // The whole entry must match: "B=2" matches "B=2" but not "B=20". For "A=1\0B=2" the first
        // pass compares "A=1" and the second pass matches at offset 4.
        if (environment.compare(begin, end - begin, entry) == 0)
            return true;
        begin = end + 1;
    }
    return false;
}

std::string process_name(int pid)
{
    const int fd = open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "?";
    std::string name;
    read_all(fd, name);
    close(fd);
    // comm ends in a newline, which is dropped here.
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name.empty() ? "?" : name;
}
