#pragma once
// The tool launch and the attach: bring the tracer together with the traced
// program through the port file, then run one capture per traced process.
#include <functional>
#include <istream>
#include <map>
#include <set>
#include <utility>
#include <string>
#include <vector>

// Each mode returns to main. Result -1: main continues with the end of run.
// Any other result: main returns that status at once, without the end of run
// (the forked target whose setenv failed uses 255).
int tool_launch(const std::string &pti_config);
int attach_launch(const std::string &pti_config);

// Reports a failed open of the port file; errno must still be the open's.
void print_open_error(const std::string &filename);

// One line of the port file: the first digit run is the process id (its text
// kept as written, leading zeros included), the second the RPC port.
struct PortLine {
    std::string pid_text;
    int pid = 0;
    int port = 0;
    // 1 for the first line served for its process id; a process that replaced
    // itself with exec registers again with another port: 2, 3, ...
    int registration = 1;
};

// False when the line holds fewer than two digit runs. Throws std::out_of_range
// when a number does not fit in an int.
bool parse_port_line(const std::string &line, PortLine &out);

// Port-file lines whose number does not fit, already reported: the file is
// read again and again, and each such line is reported once.
using ReportedLines = std::set<std::string>;

// What a run keeps from one reading of the port file to the next. The file
// is shared by every run under the same HOME and only ever appended to.
struct PortFileState {
    // Lines (process id, port) already served or passed over: each line is
    // decided once, however often the file is read.
    std::set<std::pair<int, int>> taken;
    // Registrations served per process id.
    std::map<int, int> registrations;
    ReportedLines reported;
    // The last line of the previous reading, when it had no newline.
    std::string unterminated;
};

// A reading takes the lines that end with a newline. A last line without one
// may still be being written ("4711 5" of "4711 50060"): it is taken once it
// reads the same in two readings in a row, or when `last` (no reading follows).
// A line whose number does not fit is reported (unless in `reported`, which
// it joins) and skipped like a line without a process.

// Reads a port file line by line and decides every line not yet taken as
// soon as it is read: a line that `ours` refuses is passed over for good, any
// other is handed to `serve`. Reading stops when `serve` returns true (an RPC
// child whose capture has ended: it reads no further line); the result is then true.
bool serve_new_port_lines(std::istream &port_file, PortFileState &state, bool last,
                          const std::function<bool(const PortLine &)> &ours,
                          const std::function<bool(const PortLine &)> &serve);

// The lines that serve_new_port_lines would serve, in file order.
std::vector<PortLine> new_port_lines(std::istream &port_file, PortFileState &state, bool last,
                                     const std::function<bool(const PortLine &)> &ours);

// The port of the first line of `pid`, or -1.
int find_port_of(std::istream &port_file, int pid, PortFileState &state, bool last);

// True when process `pid` holds exactly `entry` ("NAME=value") in the
// environment its program was started with. False when that cannot be read
// (the process is gone, or not the user's).
bool process_environment_holds(int pid, const std::string &entry);

// File-name prefix of the traces of a registration served in a tool launch.
std::string trace_prefix(const PortLine &line);
