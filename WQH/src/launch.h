#pragma once
// The tool launch and the attach: bring the tracer together with the traced
// program through the port file, then run one capture per traced process.
#include <functional>
#include <istream>
#include <map>
#include <set>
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
};

// False when the line holds fewer than two digit runs. Throws std::out_of_range
// when a number does not fit in an int.
bool parse_port_line(const std::string &line, PortLine &out);

// Port-file lines whose number does not fit, already reported: the file is
// read again and again, and each such line is reported once.
using ReportedLines = std::set<std::string>;

// Reading a port file takes only lines that end with a newline; a line whose
// number does not fit is reported (unless in `reported`, which it joins) and
// skipped like a line without a process.

// Reads a port file line by line and hands every line whose process id is not
// yet in `port_map` to `serve` as soon as it is read, after adding it to
// `port_map`. Reading stops when `serve` returns true (an RPC child whose
// capture has ended: it reads no further line); the result is then true.
bool serve_new_port_lines(std::istream &port_file, std::map<int, int> &port_map, ReportedLines &reported,
                          const std::function<bool(const PortLine &)> &serve);

// The lines that serve_new_port_lines would serve, in file order.
std::vector<PortLine> new_port_lines(std::istream &port_file, std::map<int, int> &port_map,
                                     ReportedLines &reported);

// The port of the first line of `pid`, or -1.
int find_port_of(std::istream &port_file, int pid, ReportedLines &reported);
