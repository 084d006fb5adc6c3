// The qvTracer program run in a sandbox of its own: HOME (with the driver log
// folder), the pti config folder and the current folder are fresh temporary
// folders. Also the pieces of an independent launch against a traced program.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace qv_test {

// How long a traced program started by a test waits at its start for the
// tracer's configuration: room for a machine with every core busy.
constexpr int kStartWaitMs = 60000;

// The tracer's connection limit in the runs of the tests (--port_time, about
// 0.8 s per unit): its default of a few seconds is too short for a machine
// with every core busy.
constexpr int kPortTime = 40;

// `words` with --port_time kPortTime in front, for every run of the tracer
// that a test starts; a --port_time, --debug or --split_debug among `words`
// still decides (the last one wins). No words stay none.
std::vector<std::string> with_room(const std::vector<std::string> &words);

class TracerSandbox {
public:
    TracerSandbox();
    std::string home() const { return root_ / "home"; }
    std::string etc() const { return root_ / "etc"; }
    std::string cwd() const { return root_ / "cwd"; }
    std::string pti_config() const { return etc() + "/qvTracer.json"; }
    std::string port_file() const { return home() + "/qvRpcPort.ini"; }

    // The environment of a run: HOME, QUVA_ETC_PATH, PATH, QVPTI_START_WAIT_MS
    // (kStartWaitMs) and the sanitizer settings of the test itself; `set` adds or replaces variables ("NAME=value"),
    // `unset` removes them by name.
    std::vector<std::string> env(const std::vector<std::string> &set = {},
                                 const std::vector<std::string> &unset = {}) const;
    // A run of with_room(words) in the current folder; its standard output and
    // error go to /dev/null unless the caller names a file. For runs that the
    // test starts and ends itself.
    RunSpec spec(const std::vector<std::string> &words, const std::vector<std::string> &set = {},
                 const std::vector<std::string> &unset = {}, const std::string &stdin_path = "/dev/null") const;
    RunResult run(const std::vector<std::string> &words, const std::vector<std::string> &set = {},
                  const std::vector<std::string> &unset = {}, int timeout_s = 120,
                  const std::string &stdin_path = "/dev/null") const;
    // A tool launch whose target would wait long for a configuration that is
    // not coming (its runtime refused it): once the tracer's output holds
    // `seen`, the processes registered in the port file are ended and the
    // tracer is waited for. Output and error are both in `out`; a test
    // failure when `seen` never shows.
    RunResult run_ending_targets_after(const std::vector<std::string> &words, const std::string &seen,
                                       const std::vector<std::string> &set = {}) const;
    // The copy of the tracer log in the driver log folder ("" when none).
    std::string copied_log() const;

private:
    TempDir root_;
};

// A tool launch in a current folder of its own (`name` under the sandbox's)
// whose target waits until the test lets it end: the run lives meanwhile.
// `wrapper` goes in front of the tracer's command line.
class WaitingRun {
public:
    WaitingRun(const TracerSandbox &box, const std::string &name, const std::vector<std::string> &options,
               const std::vector<std::string> &wrapper = {});
    const std::string &cwd() const { return cwd_; }
    std::string output() const;
    // Whether the run's console shows `text` within `timeout`.
    bool says(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Lets the target end; the run's status once it has ended.
    int end();
    Child &child() { return *tracer_; }

private:
    std::string cwd_;
    std::string out_;
    std::unique_ptr<Child> tracer_;
};

// Paths fixed when the tests are configured.
std::string tracer_program();
std::string platform_program(const std::string &name);

// `argv` as a traced program that registers at once and serves its RPC on
// `port`, waiting up to kStartWaitMs for the tracer's configuration.
RunSpec traced_program(const TracerSandbox &box, int port, const std::vector<std::string> &argv);
// The tracer's words for an independent launch against `port`, with --proto.
std::vector<std::string> independent_launch(int port, const std::vector<std::string> &more = {});
// Process ids of the lines of a port file, as written, in line order.
std::vector<std::string> registered_pids(const std::string &port_file);

// The one output folder of a run under the current folder, named as the
// tracer names it; a test failure otherwise, and "" when there is not one.
std::string output_folder(const TracerSandbox &box);

}  // namespace qv_test
