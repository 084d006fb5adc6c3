#include "options.h"

#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "log.h"
#include "run_settings.h"

namespace {

void banner(const char *text)
{
    log_log(LOG_INFO, "%s", text);
}

struct Parser {
    int argc;
    char **argv;
    int pos;
    OptionsResult result;

    // The option's value, or null when the option stands last.
    const char *value() const { return pos + 1 < argc ? argv[pos + 1] : nullptr; }
    void skip_value() { CONTINUE_ENABLE = true; }
    // The first mistake ends the parse: the run refuses it before anything starts.
    void refuse(const std::string &why) { result.mistake = why; }
};

// The values a numeric option takes.
struct Range {
    const char *noun;
    long long low;
    long long high;
};

const Range kPort = {"port number", 1, 65535};
// Twice the count stays far below INT_MAX; 100000 already lets a connection
// be tried for about two days.
const Range kRetries = {"retry count", 0, 100000};
const Range kProcessId = {"process id", 1, std::numeric_limits<pid_t>::max()};

// The option's value as a whole decimal number within `range`, consumed
// whatever it is; false, with the run's mistake set, when it is missing or
// anything else (a sign, a blank, letters, out of range): a mistyped value is
// not guessed at.
std::string needed(const Range &range)
{
    return "a decimal number from " + std::to_string(range.low) + " to " + std::to_string(range.high) + " is needed";
}

bool number_value(Parser &p, const Range &range, long long &value)
{
    const std::string option = p.argv[p.pos];
    const char *text = p.value();
    if (text == nullptr) {
        p.refuse(option + ": no " + range.noun + " follows it; " + needed(range));
        return false;
    }
    p.skip_value();
    const std::size_t digits = std::strspn(text, "0123456789");
    const bool number = digits > 0 && text[digits] == '\0' && digits <= 18;
    value = number ? std::strtoll(text, nullptr, 10) : 0;
    if (!number || value < range.low || value > range.high) {
        p.refuse(option + " " + text + ": not a " + range.noun + "; " + needed(range));
        return false;
    }
    return true;
}

void int_option(Parser &p, const Range &range, int &setting)
{
    long long value = 0;
    if (number_value(p, range, value))
        setting = static_cast<int>(value);
}

void text_option(Parser &p, std::string &setting)
{
    if (const char *v = p.value()) {
        setting = v;
        p.skip_value();
    }
}

bool is_option(const char *word);

void set_attach(Parser &p)
{
    ulaunch_mode = ATTACH_LAUNCH;
    // What follows is logged as the run's command, never run.
    if (p.value() != nullptr)
        p.result.opt_end = p.pos + 1;
    // An option right after --attach is parsed as one: the id can still come from --getpid.
    if (p.value() != nullptr && is_option(p.value()))
        return;
    int_option(p, kProcessId, user_pid);
}

void set_port_time(Parser &p)
{
    banner("=====Port_time Enable=====");
    long long count = 0;
    if (number_value(p, kRetries, count))
        RPC_CON_TIMEOUT = static_cast<int>(2 * count);
}

void set_split_debug(Parser &p)
{
    banner("=====Split_debug Enable=====");
    ulaunch_mode = INDEPEND_LAUNCH;
    RPC_CON_TIMEOUT = 360;
    p.result.opt_end = p.pos;
}

void set_odname(Parser &p)
{
    if (p.value() != nullptr)
        p.result.odname = true;
    text_option(p, outdir_name);
}

struct Option {
    const char *name;
    void (*apply)(Parser &);
};

// Every option, in the order a word is compared with them; the first match applies.
const Option kOptions[] = {
    {"--f", [](Parser &) { FILE_READ_FLAG = true; }},
    {"--qvtx",
     [](Parser &) {
         QVTX_ENABLE = true;
         banner("=====Qvtx Enable=====");
     }},
    {"--ip", [](Parser &p) { text_option(p, srv); }},
    {"--n", [](Parser &) { ATTACH_NEXT = true; }},
    {"--port", [](Parser &p) { int_option(p, kPort, server_port); }},
    {"--attach", set_attach},
    {"--port_time", set_port_time},
    {"--disflow",
     [](Parser &) {
         FLOW_DISABLE = true;
         banner("=====Flow event Disable=====");
     }},
    {"--disulog",
     [](Parser &) {
         DIS_ULOG = true;
         banner("=====User log Disable=====");
     }},
    {"--diswlog",
     [](Parser &) {
         DIS_WFLOG = true;
         banner("=====Write log Disable=====");
     }},
    {"--debug",
     [](Parser &) {
         RPC_CON_TIMEOUT = 60;
         DEBUG_ENABLE = true;
         banner("=====Debug Enable=====");
     }},
    {"--proto", [](Parser &) { PROTO_ENABLE = true; }},
    {"--help",
     [](Parser &p) {
         banner("=====Help Info=====");
         p.result.help = true;
     }},
    {"--split_debug", set_split_debug},
    {"--getpid", [](Parser &p) { int_option(p, kProcessId, user_pid); }},
    {"--name",
     [](Parser &p) {
         banner("=====Name Enable=====");
         text_option(p, output_name);
     }},
    {"--odname", set_odname},
    {"--dst_path",
     [](Parser &p) {
         DSTPATH_ENABLE = true;
         text_option(p, dst_path);
     }},
};

const Option *find_option(const char *word)
{
    for (const Option &option : kOptions) {
        if (std::strcmp(word, option.name) == 0)
            return &option;
    }
    return nullptr;
}

bool is_option(const char *word)
{
    return find_option(word) != nullptr;
}

// Applies one word; false when the word is no option (it ends the options).
bool apply_option(Parser &p, const char *word)
{
    const Option *option = find_option(word);
    if (option != nullptr)
        option->apply(p);
    return option != nullptr;
}

}  // namespace

std::vector<std::string> tracer_option_names()
{
    std::vector<std::string> names;
    for (const Option &option : kOptions)
        names.push_back(option.name);
    return names;
}

OptionsResult parse_options(int argc, char **argv)
{
    Parser p{argc, argv, 1, OptionsResult{}};
    for (; p.pos < argc; ++p.pos) {
        if (CONTINUE_ENABLE) {
            CONTINUE_ENABLE = false;
            continue;
        }
        if (!apply_option(p, argv[p.pos])) {
            p.result.opt_end = p.pos;
            break;
        }
        if (p.result.help || !p.result.mistake.empty()) {
            CONTINUE_ENABLE = false;
            return p.result;
        }
    }
    if (ulaunch_mode == ATTACH_LAUNCH && user_pid < 1)
        p.refuse("--attach: no process id follows it; " + needed(kProcessId));
    return p.result;
}

bool collect_target_command(int argc, char **argv, int opt_end, std::string &boot_str)
{
    boot_str = "export QVTX_TARGET_INIT=true &&";
    if (argc - opt_end > CMD_CAPACITY - 1)
        return false;
    cmd_index = 0;
    for (int i = opt_end; i < argc; ++i) {
        cmd[cmd_index++] = argv[i];
        boot_str += " ";
        boot_str += argv[i];
    }
    cmd[cmd_index] = nullptr;
    return true;
}
