// What tells whose a registration is: the processes that serve a port, the
// network namespace of a process, the process of a thread.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "free_port.h"
#include "registration.h"

namespace {

// Every process that holds the listening socket serves its port, a child
// that inherited it as well; a socket that was closed serves nothing.
TEST(ListeningSocketHolders, EveryProcessHoldingTheSocket)
{
    int port = 0;
    const int fd = qv_test::loopback_listener(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(listening_socket_holders(port), std::vector<int>{getpid()});

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        // The socket is held across the fork; the child says it is there.
        if (write(ready[1], "x", 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    close(ready[0]);
    std::vector<int> both = {getpid(), child};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(listening_socket_holders(port), both);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    close(fd);
    EXPECT_EQ(listening_socket_holders(port), std::vector<int>{});
}

TEST(NetworkNamespace, OwnIsTheTracersAndAMissingOneIsUnknown)
{
    EXPECT_EQ(network_namespace_of(getpid()), NamespaceMatch::kSame);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);  // reaped: the id names no process
    EXPECT_EQ(network_namespace_of(child), NamespaceMatch::kUnknown);
}

TEST(ThreadGroup, ThreadStandsForItsProcess)
{
    EXPECT_EQ(thread_group_of(getpid()), getpid());
    std::atomic<int> tid{0};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        tid = static_cast<int>(syscall(SYS_gettid));
        while (!done)
            std::this_thread::yield();
    });
    while (tid == 0)
        std::this_thread::yield();
    EXPECT_NE(tid.load(), getpid());
    EXPECT_EQ(thread_group_of(tid), getpid());
    done = true;
    worker.join();
}

}  // namespace
