#include "port_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "log.h"

namespace {

constexpr size_t kReadChunk = 65536;
// How much of what lies before the cursor's offset it keeps to recognise the
// file at the next reading: a few lines, enough that lines written anew to
// the same length hardly ever end the same way.
constexpr size_t kKeptBytes = 256;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// parse_port_line for a reading of the file: a line whose number does not fit
// holds no process, and is reported (each line is read once).
bool take_port_line(const std::string &text, PortLine &out)
{
    try {
        return parse_port_line(text, out);
    } catch (const std::out_of_range &e) {
        log_log(LOG_ERROR, "ini exception occurred: %s", e.what());
        return false;
    }
}

// A cursor at the beginning of the file `st` describes.
PortFileCursor cursor_of(const struct stat &st)
{
    PortFileCursor cursor;
    cursor.known = true;
    cursor.device = st.st_dev;
    cursor.inode = st.st_ino;
    return cursor;
}

// Up to `size` bytes of the file from `offset` on; fewer where it ends first,
// and none when it cannot be read.
std::string bytes_at(int fd, off_t offset, size_t size)
{
    std::string bytes(size, '\0');
    size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, &bytes[got], size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// The bytes the cursor keeps of what lies just before `offset`.
std::string kept_before(int fd, off_t offset)
{
    const off_t from = std::max<off_t>(0, offset - static_cast<off_t>(kKeptBytes));
    return bytes_at(fd, from, static_cast<size_t>(offset - from));
}

// Whether the file still holds, just before the cursor's offset, what the
// cursor read there. A file emptied and written anew, or deleted and created
// again under the same inode number (ext4 hands a freed one out at once), can
// be as long as before or longer: neither its identity nor its size tells.
bool still_the_file_read(int fd, const PortFileCursor &cursor)
{
    if (cursor.before.empty())
        return true;
    const off_t from = cursor.offset - static_cast<off_t>(cursor.before.size());
    return bytes_at(fd, from, cursor.before.size()) == cursor.before;
}

// Notes a line the cursor went past.
void went_past(PortFileCursor &cursor, const std::string &line)
{
    cursor.before += line;
    cursor.before += '\n';
    if (cursor.before.size() > kKeptBytes)
        cursor.before.erase(0, cursor.before.size() - kKeptBytes);
}

}  // namespace

void print_open_error(const std::string &filename)
{
    const int err = errno;
    const std::string text = std::strerror(err);
    log_log(LOG_DEBUG, "port file name: %s", filename.c_str());
    log_log(LOG_ERROR, "Failed to open port file , error: %s, errno: %d", text.c_str(), err);
}

bool parse_port_line(const std::string &line, PortLine &out)
{
    // Scanned by hand: a regular expression engine recurses once per character
    // of a match and overflows the stack on a long digit run.
    std::string runs[2];
    size_t found = 0;
    for (size_t i = 0; i < line.size() && found < 2;) {
        if (!is_digit(line[i])) {
            ++i;
            continue;
        }
        const size_t begin = i;
        while (i < line.size() && is_digit(line[i]))
            ++i;
        runs[found++] = line.substr(begin, i - begin);
    }
    if (found < 2)
        return false;
    out.pid = std::stoi(runs[0]);
    out.port = std::stoi(runs[1]);
    out.pid_text = runs[0];
    return true;
}

void skip_existing_lines(int port_file, PortFileCursor &cursor)
{
    struct stat st;
    if (fstat(port_file, &st) != 0)
        return;
    cursor = cursor_of(st);
    cursor.offset = st.st_size;
    cursor.before = kept_before(port_file, cursor.offset);
}

bool read_new_lines(int port_file, PortFileCursor &cursor, bool last,
                    const std::function<bool(const std::string &)> &line)
{
    struct stat st;
    if (fstat(port_file, &st) != 0)
        return false;
    if (!cursor.known || st.st_dev != cursor.device || st.st_ino != cursor.inode || st.st_size < cursor.offset ||
        !still_the_file_read(port_file, cursor))
        cursor = cursor_of(st);
    // The line at the offset may be one decided without its newline.
    std::string decided = std::move(cursor.decided);
    cursor.decided.clear();
    bool first = true;
    std::string text;
    char buffer[kReadChunk];
    off_t at = cursor.offset;
    for (;;) {
        const ssize_t got = pread(port_file, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR)
            continue;
        // The rest is read again by the next reading.
        if (got < 0)
            return false;
        if (got == 0)
            break;
        at += got;
        const char *next = buffer;
        const char *const end = buffer + got;
        while (next < end) {
            const char *newline = static_cast<const char *>(std::memchr(next, '\n', static_cast<size_t>(end - next)));
            if (newline == nullptr) {
                text.append(next, end);
                break;
            }
            text.append(next, newline);
            next = newline + 1;
            cursor.offset += static_cast<off_t>(text.size()) + 1;
            went_past(cursor, text);
            const bool seen = first && !decided.empty() && text == decided;
            first = false;
            if (!seen && line(text))
                return true;
            text.clear();
        }
    }
    const std::string previous = std::move(cursor.unterminated);
    cursor.unterminated = text;
    if (text.empty())
        return false;
    if (first && text == decided) {
        cursor.decided = text;
        return false;
    }
    if (!last && text != previous)
        return false;
    cursor.decided = text;
    return line(text);
}

bool serve_new_port_lines(int port_file, PortFileState &state, bool last,
                          const std::function<bool(PortLine &)> &ours,
                          const std::function<bool(const PortLine &)> &serve)
{
    return read_new_lines(port_file, state.cursor, last, [&](const std::string &text) {
        PortLine line;
        if (!take_port_line(text, line))
            return false;
        const auto served_before = [&] {
            const auto served = state.served.find(line.pid);
            return served != state.served.end() &&
                   std::find(served->second.begin(), served->second.end(), line.port) != served->second.end();
        };
        if (served_before())
            return false;
        const int written_pid = line.pid;
        if (!ours(line))
            return false;
        if (line.pid != written_pid && served_before())
            return false;
        std::vector<int> &ports = state.served[line.pid];
        ports.push_back(line.port);
        line.registration = static_cast<int>(ports.size());
        return serve(line);
    });
}

std::vector<PortLine> new_port_lines(int port_file, PortFileState &state, bool last,
                                     const std::function<bool(PortLine &)> &ours)
{
    std::vector<PortLine> fresh;
    serve_new_port_lines(port_file, state, last, ours, [&](const PortLine &line) {
        fresh.push_back(line);
        return false;
    });
    return fresh;
}

void note_lines_of(int port_file, int pid, ProcessLines &lines, bool last)
{
    read_new_lines(port_file, lines.cursor, last, [&](const std::string &text) {
        PortLine line;
        if (take_port_line(text, line) && line.pid == pid) {
            lines.ports.erase(std::remove(lines.ports.begin(), lines.ports.end(), line.port), lines.ports.end());
            lines.ports.push_back(line.port);
        }
        return false;
    });
}
