#include "process_state.h"

#include <fstream>
#include <string>

char process_state(int pid)
{
    if (pid <= 0)
        return 0;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return 0;
    // The state follows the command name, which may hold anything but ends with the last ')'.
    const std::size_t name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= text.size())
        return 0;
    return text[name_end + 2];
}

bool process_has_ended(int pid)
{
    const char state = process_state(pid);
    return state == 0 || state == 'Z' || state == 'X' || state == 'x';
}
