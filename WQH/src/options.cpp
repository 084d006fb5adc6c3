#include "options.h"

#include <sys/types.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "log.h"
#include "run_settings.h"

namespace {

// A decimal integer as atoi reads it (leading blanks and a sign, up to the
// first other character, 0 without digits), clamped to the int range.
long long read_number(const char *text)
{
    long long value = std::strtoll(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return value;
}

int clamp_int(long long value)
{
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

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
};

// Options whose value is a number skipped only when it reads as non-zero.
void number_option(Parser &p, int &setting)
{
    if (const char *v = p.value()) {
        setting = clamp_int(read_number(v));
        if (setting != 0)
            p.skip_value();
    }
}

void text_option(Parser &p, std::string &setting)
{
    if (const char *v = p.value()) {
        setting = v;
        p.skip_value();
    }
}

void set_attach(Parser &p)
{
    ulaunch_mode = ATTACH_LAUNCH;
    p.result.attach_value = p.value();
    if (p.value() != nullptr)
        p.result.opt_end = p.pos + 1;
    number_option(p, user_pid);
}

void set_port_time(Parser &p)
{
    banner("=====Port_time Enable=====");
    if (const char *v = p.value()) {
        RPC_CON_TIMEOUT = clamp_int(2 * read_number(v));
        p.skip_value();
    }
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
    {"--port", [](Parser &p) { number_option(p, server_port); }},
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
    {"--getpid", [](Parser &p) { number_option(p, user_pid); }},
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

bool attach_target_named(const OptionsResult &options)
{
    if (ulaunch_mode != ATTACH_LAUNCH)
        return true;
    const char *text = options.attach_value;
    // An option right after --attach is parsed as one: the id can still come from --getpid.
    const bool option_follows = text != nullptr && find_option(text) != nullptr;
    if (text == nullptr || (option_follows && user_pid < 1)) {
        log_log(LOG_ERROR,
                "--attach: no process id follows it; name the running process to trace, as in --attach 4242");
        return false;
    }
    if (option_follows)
        return true;
    // Digits only: a sign, blanks or trailing letters are a mistyped id, and a
    // negative one would signal a whole process group.
    const std::size_t digits = std::strspn(text, "0123456789");
    const bool number = digits > 0 && text[digits] == '\0';
    const long long value = number && digits <= 10 ? std::strtoll(text, nullptr, 10) : 0;
    if (!number || value < 1 || value > std::numeric_limits<pid_t>::max()) {
        log_log(LOG_ERROR, "--attach %s: not a process id; a decimal number from 1 to %d is needed", text,
                std::numeric_limits<pid_t>::max());
        return false;
    }
    return true;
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
        if (p.result.help)
            break;
    }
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
