// One run of the qvTracer program in a sandbox of its own: HOME (with the
// driver log folder), the pti config folder and the current folder are fresh
// temporary folders.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tracer_test_util.h"

namespace tracer_test {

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

}  // namespace tracer_test
