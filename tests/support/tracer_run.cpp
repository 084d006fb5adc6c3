/*
 * Runs the tracer program in a TracerSandbox, a temporary root whose home, etc and cwd folders the
 * constructor makes. env() and spec() turn a test's words into a RunSpec for run_program or Child;
 * run_ending_targets_after() and WaitingRun send the console to a file and poll it for a text.
 * Other helpers read back what a run leaves: port-file process ids, the one output folder and the
 * copied driver log.
 */
#include "tracer_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <sstream>

#include "files.h"

extern char **environ;

namespace qv_test {

TracerSandbox::TracerSandbox()
{
    for (const char *sub : {"home", "home/wqlog", "home/wqlog/umd", "etc", "cwd"})
        mkdir((root_ / sub).c_str(), 0700);
}

static std::string name_of(const std::string &assignment)
{
    return assignment.substr(0, assignment.find('='));
}

std::vector<std::string> TracerSandbox::env(const std::vector<std::string> &set,
                                            const std::vector<std::string> &unset) const
{
    // A traced program waits this long at its start for a tracer's
    // configuration (the runtime's default is 5 s): on a busy machine the
    // tracer may take longer to connect, and the wait ends when it does.
    std::vector<std::string> vars = {"HOME=" + home(), "QUVA_ETC_PATH=" + etc(), "PATH=/usr/bin:/bin",
                                     "QVPTI_START_WAIT_MS=" + std::to_string(kStartWaitMs)};
    // Sanitizer settings are copied from the test's own environment so the tracer and its targets
    // keep the same options; every other inherited variable is dropped.
    for (char **e = environ; *e != nullptr; ++e) {
        const char *keep[] = {"ASAN_OPTIONS=", "LSAN_OPTIONS=", "UBSAN_OPTIONS="};
        for (const char *k : keep)
            if (std::strncmp(*e, k, std::strlen(k)) == 0)
                vars.push_back(*e);
    }
    // Each set entry first removes every variable of the same name, so it replaces rather than
    // duplicates; set runs before unset, so a name given to both ends up removed.
    for (const std::string &s : set) {
        for (auto it = vars.begin(); it != vars.end();)
            it = name_of(*it) == name_of(s) ? vars.erase(it) : it + 1;
        vars.push_back(s);
    }
    for (const std::string &u : unset) {
        for (auto it = vars.begin(); it != vars.end();)
            it = name_of(*it) == u ? vars.erase(it) : it + 1;
    }
    return vars;
}

std::vector<std::string> with_room(const std::vector<std::string> &words)
{
    // An empty list stays empty, so a run without arguments does not gain a lone --port_time.
    if (words.empty())
        return words;
    // --port_time goes first so that one given in words comes after it; for example {"ls"} becomes
    // --port_time 40 ls.
    std::vector<std::string> roomy = {"--port_time", std::to_string(kPortTime)};
    roomy.insert(roomy.end(), words.begin(), words.end());
    return roomy;
}

RunSpec TracerSandbox::spec(const std::vector<std::string> &words, const std::vector<std::string> &set,
                           const std::vector<std::string> &unset, const std::string &stdin_path) const
{
    RunSpec spec;
    spec.argv = {tracer_program()};
    const std::vector<std::string> roomy = with_room(words);
    spec.argv.insert(spec.argv.end(), roomy.begin(), roomy.end());
    spec.env = env(set, unset);
    spec.cwd = cwd();
    spec.stdin_path = stdin_path;
    return spec;
}

RunResult TracerSandbox::run(const std::vector<std::string> &words, const std::vector<std::string> &set,
                             const std::vector<std::string> &unset, int timeout_s,
                             const std::string &stdin_path) const
{
    return run_program(spec(words, set, unset, stdin_path), std::chrono::seconds(timeout_s));
}

RunResult TracerSandbox::run_ending_targets_after(const std::vector<std::string> &words, const std::string &seen,
                                                  const std::vector<std::string> &set) const
{
    // Output and error share one file, so the poll below sees whatever the tracer prints to
    // either.
    RunSpec run = spec(words, set);
    run.out_path = root_ / "tracer.out";
    run.err_path = run.out_path;
    Child tracer(run);
    const bool shown = eventually([&] { return read_file(run.out_path).find(seen) != std::string::npos; },
                                  std::chrono::seconds(120));
    EXPECT_TRUE(shown) << "no \"" << seen << "\" in:\n" << read_file(run.out_path);
    // The targets are the tracer's children, unreaped while it runs.
    if (shown)
        for (const std::string &pid : registered_pids(home() + "/qvRpcPort.ini"))
            kill(std::stoi(pid), SIGTERM);
    RunResult result;
    result.status = tracer.wait(std::chrono::seconds(120));
    // wait() gives kRunning after its timeout, so that value marks a timed-out run; stop() then
    // kills the group.
    result.timed_out = result.status == kRunning;
    tracer.stop();
    result.out = read_file(run.out_path);
    return result;
}

std::string TracerSandbox::copied_log() const
{
    std::vector<std::string> logs = list_dir(home() + "/wqlog/umd");
    return logs.size() == 1 ? read_file(home() + "/wqlog/umd/" + logs[0]) : "";
}

std::string tracer_program()
{
    return QVTRACER_PROGRAM;
}

std::string platform_program(const std::string &name)
{
    return std::string(QV_PLATFORM_DIR) + "/" + name;
}

RunSpec traced_program(const TracerSandbox &box, int port, const std::vector<std::string> &argv)
{
    RunSpec spec;
    spec.argv = argv;
    // Both variables go through env(), so they replace any inherited or sandbox variables of the
    // same names.
    spec.env = box.env({"QVTX_TARGET_INIT=true", "QVPTI_RPC_PORT=" + std::to_string(port)});
    spec.cwd = box.cwd();
    return spec;
}

std::vector<std::string> independent_launch(int port, const std::vector<std::string> &more)
{
    std::vector<std::string> words = {"--split_debug", "--ip", "127.0.0.1", "--port", std::to_string(port),
                                      "--proto"};
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

std::vector<std::string> registered_pids(const std::string &port_file)
{
    std::vector<std::string> pids;
    std::istringstream lines(read_file(port_file));
    std::string pid, port;
    // Reads whitespace-separated pairs and keeps each first word; reading stops once a pair cannot
    // be completed.
    while (lines >> pid >> port)
        pids.push_back(pid);
    return pids;
}

std::string output_folder(const TracerSandbox &box)
{
    std::vector<std::string> dirs = list_dir(box.cwd());
    EXPECT_EQ(dirs.size(), 1u);
    // The 11 characters compared are the length of "tracer_out_"; an empty listing compares "" so
    // the check fails too.
    EXPECT_EQ(dirs.empty() ? "" : dirs[0].substr(0, 11), "tracer_out_");
    return dirs.size() == 1 ? box.cwd() + "/" + dirs[0] : "";
}

WaitingRun::WaitingRun(const TracerSandbox &box, const std::string &name, const std::vector<std::string> &options,
                       const std::vector<std::string> &wrapper)
    : cwd_(box.cwd() + "/" + name), out_(box.home() + "/" + name + ".out")
{
    mkdir(cwd_.c_str(), 0700);
    std::vector<std::string> words = {"--debug", "--diswlog"};
    words.insert(words.end(), options.begin(), options.end());
    // The target polls every 0.05 s for a file named go in its current folder, which end()
    // creates.
    words.insert(words.end(), {"/bin/sh", "-c", "while [ ! -e go ]; do sleep 0.05; done"});
    RunSpec spec = box.spec(words);
    // The wrapper goes before the tracer's path, so the wrapper is the program started and the
    // tracer's command line becomes its arguments.
    spec.argv.insert(spec.argv.begin(), wrapper.begin(), wrapper.end());
    spec.cwd = cwd_;
    spec.out_path = out_;
    spec.err_path = out_;
    tracer_ = std::make_unique<Child>(spec);
}

std::string WaitingRun::output() const
{
    return read_file(out_);
}

bool WaitingRun::says(const std::string &text, std::chrono::milliseconds timeout) const
{
    return eventually([&] { return output().find(text) != std::string::npos; }, timeout);
}

int WaitingRun::end()
{
    // An empty go file is enough: the loop tests only that it exists.
    write_file(cwd_ + "/go", "");
    return tracer_->wait(std::chrono::seconds(120));
}

}  // namespace qv_test
