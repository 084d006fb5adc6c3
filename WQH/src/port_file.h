#pragma once
// The port file: the lines that traced processes append to announce their RPC
// port, and how far a run has read them.
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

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

// How far a run has read the port file. The file is shared by every run
// under the same HOME and only ever appended to, so each reading takes only
// what was appended since the one before; it starts again from the beginning
// when the file was replaced (another file at the path), got shorter, or no
// longer holds before the offset what was read there (emptied and written
// anew, or created again under the same inode number).
struct PortFileCursor {
    bool known = false;  // a file was read: the identity and offset below are its
    dev_t device = 0;
    ino_t inode = 0;
    off_t offset = 0;  // where the first line not yet decided begins
    std::string before;  // the last bytes before `offset`, as read
    // A last line without newline may still be being written ("4711 5" of
    // "4711 50060"): it is decided once it reads the same in two readings in
    // a row, or in a reading after which none follows (`last`). It stays at
    // `offset` until its newline comes, so that it can grow.
    std::string unterminated;  // that line as the previous reading found it
    std::string decided;       // that line once decided
};

// Lines already in the file are earlier processes': the cursor goes past them
// unread.
void skip_existing_lines(int port_file, PortFileCursor &cursor);

// Hands every line appended since the last reading to `line`, in order, and
// stops when it returns true (the result is then true). A line whose number
// does not fit is the handler's to report: it is read only once.
bool read_new_lines(int port_file, PortFileCursor &cursor, bool last,
                    const std::function<bool(const std::string &)> &line);

// What a tool launch keeps from one reading of the port file to the next: no
// more than the ports served to each of its own processes.
struct PortFileState {
    PortFileCursor cursor;
    std::map<int, std::vector<int>> served;
};

// Decides every new line of the port file as soon as it is read: a line that
// `ours` refuses is passed over for good, a port already served to its
// process is not served again, any other line is handed to `serve`. `ours`
// may name the line's process by another id (the one the tracer sees). Reading
// stops when `serve` returns true (an RPC child whose capture has ended: it
// reads no further line); the result is then true.
bool serve_new_port_lines(int port_file, PortFileState &state, bool last,
                          const std::function<bool(PortLine &)> &ours,
                          const std::function<bool(const PortLine &)> &serve);

// The lines that serve_new_port_lines would serve, in file order.
std::vector<PortLine> new_port_lines(int port_file, PortFileState &state, bool last,
                                     const std::function<bool(PortLine &)> &ours);

// The lines of one process in the port file, for an attach.
struct ProcessLines {
    PortFileCursor cursor;
    // The distinct ports of its lines, the port of the newest line last.
    std::vector<int> ports;
};

// Reads the lines appended since the last reading and notes those of `pid`.
void note_lines_of(int port_file, int pid, ProcessLines &lines, bool last);
