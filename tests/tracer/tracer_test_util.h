// Helpers shared by the tracer's tests: temporary folders, whole files,
// child processes with a bounded wait.
#pragma once

#include <string>
#include <vector>

namespace tracer_test {

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
bool file_exists(const std::string &path);
// Names of the entries of a folder (without "." and ".."), sorted.
std::vector<std::string> list_dir(const std::string &path);
// Lines of `text` (without their newlines) that contain `part`.
std::vector<std::string> lines_with(const std::string &text, const std::string &part);

struct RunResult {
    int status = -1;        // exit status, or -1 when killed or timed out
    bool timed_out = false;
    std::string out;        // standard output
    std::string err;        // standard error
};

struct RunSpec {
    std::vector<std::string> argv;
    std::vector<std::string> env;   // the whole environment of the child
    std::string cwd;
    std::string stdin_path = "/dev/null";  // file read as standard input
    int timeout_s = 60;
};

// Runs a program; kills it after the timeout.
RunResult run_program(const RunSpec &spec);

// A child process left running in the background (killed by the destructor).
class Background {
public:
    explicit Background(const RunSpec &spec);
    ~Background();
    Background(const Background &) = delete;
    Background &operator=(const Background &) = delete;
    int pid() const { return pid_; }
    // Waits up to timeout_s for the child to end; its exit status or -1.
    int wait(int timeout_s);

private:
    int pid_ = -1;
    bool reaped_ = false;
};

// A TCP port on the loopback interface that was free a moment ago.
int free_port();

}  // namespace tracer_test
