// Setting aside a pti config file that --f would otherwise overwrite.
#pragma once

#include <string>

// With --f, a file already standing at the pti config path is renamed aside
// before the --f text is written there. Returns false (and keeps the file in
// place) when it cannot be moved; then the path must not be written.
bool set_aside_pti_config(const std::string &path, const std::string &stamp);
// Puts a set-aside file back (over whatever stands at the path now). Runs at
// most once, only in the process that set it aside; also runs at exit.
void restore_pti_config();
