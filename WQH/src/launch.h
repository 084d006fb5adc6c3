#pragma once
// The tool launch and the attach: bring the tracer together with the traced
// program through the port file, then run one capture per traced process.
#include <string>

#include "port_file.h"

// Each mode returns to main. Result -1: main continues with the end of run.
// Any other result: main returns that status at once, without the end of run
// (the forked target whose setenv failed uses 255).
int tool_launch(const std::string &pti_config);
int attach_launch(const std::string &pti_config);

// File-name prefix of the traces of a registration served in a tool launch.
std::string trace_prefix(const PortLine &line);
