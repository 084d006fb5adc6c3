// The tracer's command line: trace options first, then the target command.
#pragma once

#include <string>
#include <vector>

struct OptionsResult {
    int opt_end = 0;     // position of the first target word; 0 means none
    bool help = false;   // --help: show the help text and end the run
    bool odname = false; // --odname named the output folder (else the run's default name)
    // The first option value refused, as the one line that says so; empty when
    // none was. A numeric value must be a whole decimal number in its range
    // (--port 1 to 65535, --port_time 0 to 100000, --attach and --getpid a
    // process id), and an attach needs a process id.
    std::string mistake;
};

// Reads the options of argv[1..] into the process-wide settings, logging each
// banner at INFO (the caller opens the forced-INFO window).
OptionsResult parse_options(int argc, char **argv);

// Stores argv[opt_end..] in `cmd` (null-terminated) and returns the shell
// form logged for the user. False when the command has more words than `cmd`
// can hold.
bool collect_target_command(int argc, char **argv, int opt_end, std::string &boot_str);

// The options parse_options knows, in the order it compares a word with them.
std::vector<std::string> tracer_option_names();
