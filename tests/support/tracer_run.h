// The qvTracer program run in a sandbox of its own: HOME (with the driver log
// folder), the pti config folder and the current folder are fresh temporary
// folders. Also the pieces of an independent launch against a traced program.
#pragma once

#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace qv_test {

class TracerSandbox {
public:
    TracerSandbox();
    std::string home() const { return root_ / "home"; }
    std::string etc() const { return root_ / "etc"; }
    std::string cwd() const { return root_ / "cwd"; }
    std::string pti_config() const { return etc() + "/qvTracer.json"; }

    // The environment of a run: HOME, QUVA_ETC_PATH, PATH and the sanitizer
    // settings of the test itself; `set` adds or replaces variables ("NAME=value"),
    // `unset` removes them by name.
    std::vector<std::string> env(const std::vector<std::string> &set = {},
                                 const std::vector<std::string> &unset = {}) const;
    // The tracer with `words`, in the current folder and the environment of a run.
    RunSpec spec(const std::vector<std::string> &words, const std::vector<std::string> &set = {},
                 const std::vector<std::string> &unset = {}) const;
    RunResult run(const std::vector<std::string> &words, const std::vector<std::string> &set = {},
                  const std::vector<std::string> &unset = {}, int timeout_s = 60,
                  const std::string &stdin_path = "/dev/null") const;
    // The copy of the tracer log in the driver log folder ("" when none).
    std::string copied_log() const;

private:
    TempDir root_;
};

// Paths fixed when the tests are configured.
std::string tracer_program();
std::string platform_program(const std::string &name);

// `argv` as a traced program that registers at once and serves its RPC on
// `port`, waiting up to 30 s for the tracer's configuration.
RunSpec traced_program(const TracerSandbox &box, int port, const std::vector<std::string> &argv);
// The tracer's words for an independent launch against `port`, with --proto.
std::vector<std::string> independent_launch(int port, const std::vector<std::string> &more = {});
// The one output folder of a run under the current folder, named as the
// tracer names it; a test failure otherwise, and "" when there is not one.
std::string output_folder(const TracerSandbox &box);

}  // namespace qv_test
