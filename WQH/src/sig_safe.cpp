#include "sig_safe.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

#include "log.h"

namespace {

constexpr int sigusr1_bit = 9;  // bit n - 1 of a status mask stands for signal n
constexpr size_t mask_name_len = 6;  // "SigIgn", "SigCgt"
constexpr size_t mask_value_pos = 7;  // after the name and its colon

bool line_is(const std::string &line, const char *name)
{
    return line.size() >= mask_name_len && line.compare(0, mask_name_len, name) == 0;
}

// A malformed mask leaves the earlier value: the check must never end the tracer.
void read_mask(const std::string &line, unsigned long long &mask)
{
    try {
        mask = hexToUInt64(line.substr(std::min(line.size(), mask_value_pos)));
    } catch (const std::invalid_argument &e) {
        log_log(LOG_DEBUG, "status mask not readable: %s", e.what());
    }
}

}  // namespace

uint64_t hexToUInt64(const std::string &hexStr)
{
    std::string digits;
    for (char c : hexStr) {
        if (!std::isspace(static_cast<unsigned char>(c)))
            digits += c;
    }
    if (digits.size() != 16)
        throw std::invalid_argument("The string length is not 16.");
    size_t end = 0;
    uint64_t value = std::stoull(digits, &end, 16);
    // stoull also takes a sign or a "0x" prefix, which no mask holds: a "-1"
    // would read as all bits set and a signal would be sent unchecked.
    bool all_hex = std::all_of(digits.begin(), digits.end(),
                               [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (end != digits.size() || !all_hex)
        throw std::invalid_argument("String parsing error");
    return value;
}

bool status_allows_sigusr1(std::istream &status)
{
    unsigned long long sigign = 0;
    unsigned long long sigcgt = 0;
    std::string line;
    while (std::getline(status, line)) {
        if (line_is(line, "SigIgn"))
            read_mask(line, sigign);
        else if (line_is(line, "SigCgt"))
            read_mask(line, sigcgt);
    }
    log_log(LOG_DEBUG, "sigign: %llu", sigign);
    log_log(LOG_DEBUG, "sigcgt: %llu", sigcgt);
    const unsigned long long bit = 1ULL << sigusr1_bit;
    return (sigign & bit) != 0 || (sigcgt & bit) != 0;
}

bool is_sigusr1_safe(int target_pid)
{
    std::ifstream status("/proc/" + std::to_string(target_pid) + "/status");
    return status_allows_sigusr1(status);
}

void send_sigusr1_safely(int b_pid)
{
    // kill() with 0 or a negative id would signal a whole process group.
    if (b_pid > 0 && is_sigusr1_safe(b_pid))
        kill(b_pid, SIGUSR1);
    else
        log_log(LOG_WARN, "Signal may terminate target process");
}
