#include "options.h"

#include <climits>
#include <cstdlib>
#include <cstring>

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

// Applies one word; false when the word is no option (it ends the options).
bool apply_option(Parser &p, const char *word)
{
    if (std::strcmp(word, "--f") == 0) {
        FILE_READ_FLAG = true;
    } else if (std::strcmp(word, "--qvtx") == 0) {
        QVTX_ENABLE = true;
        banner("=====Qvtx Enable=====");
    } else if (std::strcmp(word, "--ip") == 0) {
        text_option(p, srv);
    } else if (std::strcmp(word, "--n") == 0) {
        ATTACH_NEXT = true;
    } else if (std::strcmp(word, "--port") == 0) {
        number_option(p, server_port);
    } else if (std::strcmp(word, "--attach") == 0) {
        ulaunch_mode = ATTACH_LAUNCH;
        if (p.value() != nullptr)
            p.result.opt_end = p.pos + 1;
        number_option(p, user_pid);
    } else if (std::strcmp(word, "--port_time") == 0) {
        banner("=====Port_time Enable=====");
        if (const char *v = p.value()) {
            RPC_CON_TIMEOUT = clamp_int(2 * read_number(v));
            p.skip_value();
        }
    } else if (std::strcmp(word, "--disflow") == 0) {
        FLOW_DISABLE = true;
        banner("=====Flow event Disable=====");
    } else if (std::strcmp(word, "--disulog") == 0) {
        DIS_ULOG = true;
        banner("=====User log Disable=====");
    } else if (std::strcmp(word, "--diswlog") == 0) {
        DIS_WFLOG = true;
        banner("=====Write log Disable=====");
    } else if (std::strcmp(word, "--debug") == 0) {
        RPC_CON_TIMEOUT = 60;
        DEBUG_ENABLE = true;
        banner("=====Debug Enable=====");
    } else if (std::strcmp(word, "--proto") == 0) {
        PROTO_ENABLE = true;
    } else if (std::strcmp(word, "--help") == 0) {
        banner("=====Help Info=====");
        p.result.help = true;
    } else if (std::strcmp(word, "--split_debug") == 0) {
        banner("=====Split_debug Enable=====");
        ulaunch_mode = INDEPEND_LAUNCH;
        RPC_CON_TIMEOUT = 360;
        p.result.opt_end = p.pos;
    } else if (std::strcmp(word, "--getpid") == 0) {
        number_option(p, user_pid);
    } else if (std::strcmp(word, "--name") == 0) {
        banner("=====Name Enable=====");
        text_option(p, output_name);
    } else if (std::strcmp(word, "--odname") == 0) {
        if (p.value() != nullptr)
            p.result.odname = true;
        text_option(p, outdir_name);
    } else if (std::strcmp(word, "--dst_path") == 0) {
        DSTPATH_ENABLE = true;
        text_option(p, dst_path);
    } else {
        return false;
    }
    return true;
}

}  // namespace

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
