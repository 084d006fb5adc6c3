#include "registration.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Everything `fd` still holds.
void read_all(int fd, std::string &text)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            return;
    }
}

}  // namespace

bool listening_ports(int pid, std::set<int> &ports)
{
    const std::string process = "/proc/" + std::to_string(pid);
    DIR *fds = opendir((process + "/fd").c_str());
    if (fds == nullptr)
        return false;
    std::set<unsigned long> sockets;
    while (const dirent *e = readdir(fds)) {
        char target[64];
        const ssize_t n = readlinkat(dirfd(fds), e->d_name, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1)
            sockets.insert(inode);
    }
    closedir(fds);
    // The tables list every socket of the process's network namespace; its
    // own are those whose inode it holds.
    for (const char *table : {"/net/tcp", "/net/tcp6"}) {
        FILE *in = std::fopen((process + table).c_str(), "re");
        if (in == nullptr)
            continue;
        char row[512];
        while (std::fgets(row, sizeof row, in) != nullptr) {
            unsigned port = 0;
            unsigned state = 0;
            unsigned long inode = 0;
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            if (std::sscanf(row, " %*s %*[0-9A-Fa-f]:%x %*s %x %*s %*s %*s %*u %*u %lu", &port, &state, &inode) == 3 &&
                state == 0x0A && sockets.count(inode) != 0)
                ports.insert(static_cast<int>(port));
        }
        std::fclose(in);
    }
    return true;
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
        if (environment.compare(begin, end - begin, entry) == 0)
            return true;
        begin = end + 1;
    }
    return false;
}
