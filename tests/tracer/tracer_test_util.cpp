/*
 * Test helpers that run programs and inspect files. TempDir makes a private folder and removes its
 * whole tree when destroyed, and run_program uses one to capture a child's standard output and
 * error. spawn forks the child into its own process group, and wait_bounded polls for it with a
 * deadline. A timed-out run, or a Background being destroyed, is killed as a whole group, so any
 * children it started die with it.
 */
#include "tracer_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tracer_test {

static void remove_tree(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link is unlinked rather than followed into its
    // target.
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        // Children are removed first because rmdir fails on a folder that is not empty.
        for (const std::string &name : list_dir(path))
            remove_tree(path + "/" + name);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

TempDir::TempDir()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/qvtracer_test_XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    remove_tree(path_);
}

std::string read_file(const std::string &path)
{
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return names;
    // readdir order is unspecified; the sort afterwards makes results repeatable.
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> lines_with(const std::string &text, const std::string &part)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    std::string line;
    // getline drops each newline, and a last line without one is still checked.
    while (std::getline(in, line)) {
        if (line.find(part) != std::string::npos)
            found.push_back(line);
    }
    return found;
}

static std::vector<char *> c_strings(const std::vector<std::string> &words)
{
    std::vector<char *> out;
    // The pointers borrow from `words`, which must outlive the returned vector and last until
    // execve.
    for (const std::string &w : words)
        out.push_back(const_cast<char *>(w.c_str()));
    out.push_back(nullptr);
    return out;
}

// Forks and executes the requested program with its standard input and the given
// descriptors as standard output and error (-1: /dev/null).
static pid_t spawn(const RunSpec &spec, int out_fd, int err_fd)
{
    std::vector<char *> argv = c_strings(spec.argv);
    std::vector<char *> envp = c_strings(spec.env);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Making the child its own group leader lets callers signal -pid to reach every process it
    // starts.
    setpgid(0, 0);
    int null_fd = open("/dev/null", O_RDWR);
    // If stdin_path cannot be opened, the child reads /dev/null instead.
    int in_fd = open(spec.stdin_path.c_str(), O_RDONLY);
    dup2(in_fd >= 0 ? in_fd : null_fd, 0);
    dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    dup2(err_fd >= 0 ? err_fd : null_fd, 2);
    // Exit status 126 means chdir failed, and 127 means execve failed. execve takes argv[0] as a
    // path without searching PATH.
    if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0)
        _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

// Waits for `pid` up to timeout_s; kills its process group when it takes longer.
static int wait_bounded(pid_t pid, int timeout_s, bool *timed_out)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0)
            return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            if (timed_out)
                *timed_out = true;
            // The group id equals pid because of setpgid in spawn. The second kill also reaches a
            // child that has not yet called setpgid.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        // The 10 ms polling means a 60 s timeout allows about 6000 checks.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Death by a signal gives -1, just like a timeout.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

RunResult run_program(const RunSpec &spec)
{
    TempDir capture;
    const std::string out_path = capture / "out";
    const std::string err_path = capture / "err";
    int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = spawn(spec, out_fd, err_fd);
    // The child has its own copies of these descriptors, so the parent's copies can be closed.
    close(out_fd);
    close(err_fd);
    RunResult result;
    result.status = wait_bounded(pid, spec.timeout_s, &result.timed_out);
    // Processes the run left in its group (RPC children) end with it.
    kill(-pid, SIGKILL);
    // The files are read only after the child has ended; `capture` deletes them when the function
    // returns.
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

Background::Background(const RunSpec &spec) : pid_(spawn(spec, -1, -1)) {}

Background::~Background()
{
    // Once wait has reaped the child, its pid may be reused, so it must not be signalled again.
    if (!reaped_) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int Background::wait(int timeout_s)
{
    int status = wait_bounded(pid_, timeout_s, nullptr);
    // Even after a timeout wait_bounded has killed and reaped the child, so it counts as reaped
    // either way.
    reaped_ = true;
    return status;
}

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel to choose a free ephemeral port, which getsockname then reports.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(fd);
        throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace tracer_test
