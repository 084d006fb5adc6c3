#include "free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

namespace qv_test {

namespace {

// Below the kernel's ephemeral range (32768 and up by default): a port picked
// there could be taken, before the test's server binds it, as the local end
// of any client connection the parallel tests open.
constexpr int kFirstPort = 20000;
constexpr int kPortCount = 12000;
constexpr int kTries = 200;

bool bindable(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("no socket for a free port");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return bound;
}

}  // namespace

int free_port()
{
    // Each test runs in a process of its own: seeded apart, parallel tests
    // rarely pick the same port.
    static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> in_range(kFirstPort, kFirstPort + kPortCount - 1);
    for (int i = 0; i < kTries; ++i) {
        const int port = in_range(pick);
        if (bindable(port))
            return port;
    }
    throw std::runtime_error("no free port");
}

int loopback_listener(int &port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), size) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &size) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace qv_test
