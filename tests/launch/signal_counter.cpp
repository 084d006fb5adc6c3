// A process that catches SIGUSR1, as a traced program's runtime does, but
// never registers: it writes "1" to its standard output for each SIGUSR1 it
// handles, and "2" for each SIGUSR2. Standard signals are handled lowest
// number first, so once a "2" is out, every SIGUSR1 sent before the SIGUSR2
// has been counted.
#include <signal.h>
#include <unistd.h>

namespace {

void note(int sig)
{
    const char mark = sig == SIGUSR1 ? '1' : '2';
    ssize_t written = write(STDOUT_FILENO, &mark, 1);
    (void)written;
}

}  // namespace

int main()
{
    struct sigaction action {};
    action.sa_handler = note;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
    sigaction(SIGUSR2, &action, nullptr);
    for (;;)
        pause();
}
