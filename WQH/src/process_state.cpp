#include "process_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <vector>

namespace {

// The whole file: a line-wise read would stop inside a name holding a newline.
std::string read_stat(long pid)
{
    std::string text;
    const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char chunk[512];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    close(fd);
    return text;
}

bool ended_state(char state)
{
    return state == 0 || state == 'Z' || state == 'X' || state == 'x';
}

// The fields after the command name, which ends with the last ')': [0] is the
// state letter (field 3 in proc(5)), [19] the start time (field 22). Empty
// when there is no such process.
std::vector<std::string> stat_fields(long pid)
{
    std::vector<std::string> fields;
    if (pid <= 0)
        return fields;
    const std::string text = read_stat(pid);
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos)
        return fields;
    std::istringstream words(text.substr(name_end + 1));
    std::string word;
    while (words >> word)
        fields.push_back(word);
    return fields;
}

}  // namespace

char process_state(long pid)
{
    const std::vector<std::string> fields = stat_fields(pid);
    return fields.empty() ? 0 : fields[0][0];
}

bool process_has_ended(long pid)
{
    return ended_state(process_state(pid));
}

std::string process_start_time(long pid)
{
    const std::vector<std::string> fields = stat_fields(pid);
    if (fields.size() < 20 || ended_state(fields[0][0]))
        return "";
    return fields[19];
}
