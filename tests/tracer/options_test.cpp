// Option parsing: the words before the target command and what they set.
// Each case runs in a child process, so every case starts from the defaults.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "options.h"
#include "run_settings.h"

namespace {

// The settings after parsing `words` (the program name is added), as one line.
std::string settings_after(const std::vector<std::string> &words)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        std::vector<std::string> storage = {"qvTracer"};
        storage.insert(storage.end(), words.begin(), words.end());
        std::vector<char *> argv;
        for (std::string &w : storage)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        const int argc = static_cast<int>(storage.size());
        OptionsResult r = parse_options(argc, argv.data());
        std::string line = "end=" + std::to_string(r.opt_end);
        if (r.help)
            line += " help";
        line += " mode=" + std::to_string(ulaunch_mode) + " port=" + std::to_string(server_port) +
                " pid=" + std::to_string(user_pid) + " timeout=" + std::to_string(RPC_CON_TIMEOUT) +
                " srv=" + srv + " name=" + output_name + " odname=" + outdir_name;
        if (DSTPATH_ENABLE)
            line += " dst=" + dst_path;
        const struct {
            bool on;
            const char *name;
        } flags[] = {{FILE_READ_FLAG, "f"},  {QVTX_ENABLE, "qvtx"},     {ATTACH_NEXT, "n"},
                     {FLOW_DISABLE, "disflow"}, {DIS_ULOG, "disulog"}, {DIS_WFLOG, "diswlog"},
                     {DEBUG_ENABLE, "debug"}, {PROTO_ENABLE, "proto"}};
        for (const auto &f : flags)
            if (f.on)
                line += std::string(" ") + f.name;
        if (r.opt_end > 0) {
            std::string boot;
            collect_target_command(argc, argv.data(), r.opt_end, boot);
            line += " |";
            for (int i = 0; i < cmd_index; ++i)
                line += std::string(" ") + cmd[i];
            if (cmd[cmd_index] != nullptr)
                line += " (not null-terminated)";
        }
        ssize_t written = write(fds[1], line.data(), line.size());
        _exit(written == static_cast<ssize_t>(line.size()) ? 0 : 1);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return out;
}

// Defaults of the settings the line shows: tool launch, port 50056, pid 0,
// retry limit 6, address 0.0.0.0, file prefix tracer_out, folder name empty
// (start-up sets it before parsing).
const std::string D = " srv=0.0.0.0 name=tracer_out odname=";

}  // namespace

TEST(Options, Table)
{
    struct Case {
        std::vector<std::string> words;
        std::string settings;
    } cases[] = {
        {{"./app", "a1"}, "end=1 mode=0 port=50056 pid=0 timeout=6" + D + " | ./app a1"},
        {{"--qvtx", "--proto"}, "end=0 mode=0 port=50056 pid=0 timeout=6" + D + " qvtx proto"},
        {{"--f", "--n", "--disflow", "--disulog", "--diswlog", "x"},
         "end=6 mode=0 port=50056 pid=0 timeout=6" + D + " f n disflow disulog diswlog | x"},
        {{"--ip", "10.0.0.7", "--port", "6000", "x"},
         "end=5 mode=0 port=6000 pid=0 timeout=6 srv=10.0.0.7 name=tracer_out odname= | x"},
        // A zero port is not skipped: it heads the target command.
        {{"--port", "0", "./app"}, "end=2 mode=0 port=0 pid=0 timeout=6" + D + " | 0 ./app"},
        {{"--port", " +12abc", "x"}, "end=3 mode=0 port=12 pid=0 timeout=6" + D + " | x"},
        {{"--port", "abc", "x"}, "end=2 mode=0 port=0 pid=0 timeout=6" + D + " | abc x"},
        {{"--port", "99999999999", "x"}, "end=3 mode=0 port=2147483647 pid=0 timeout=6" + D + " | x"},
        {{"--attach", "4242"}, "end=2 mode=2 port=50056 pid=4242 timeout=6" + D + " | 4242"},
        {{"--attach", "4242", "--proto"}, "end=2 mode=2 port=50056 pid=4242 timeout=6" + D + " proto | 4242 --proto"},
        {{"--attach"}, "end=0 mode=2 port=50056 pid=0 timeout=6" + D},
        {{"--attach", "0", "x"}, "end=2 mode=2 port=50056 pid=0 timeout=6" + D + " | 0 x"},
        {{"--debug", "--port_time", "5", "x"}, "end=4 mode=0 port=50056 pid=0 timeout=10" + D + " debug | x"},
        {{"--port_time", "5", "--debug", "x"}, "end=4 mode=0 port=50056 pid=0 timeout=60" + D + " debug | x"},
        {{"--port_time"}, "end=0 mode=0 port=50056 pid=0 timeout=6" + D},
        {{"--port_time", "-4", "x"}, "end=3 mode=0 port=50056 pid=0 timeout=-8" + D + " | x"},
        {{"--split_debug"}, "end=1 mode=3 port=50056 pid=0 timeout=360" + D + " | --split_debug"},
        {{"--split_debug", "--name", "x"},
         "end=1 mode=3 port=50056 pid=0 timeout=360 srv=0.0.0.0 name=x odname= | --split_debug --name x"},
        {{"--split_debug", "--port_time", "1", "./app"},
         "end=4 mode=3 port=50056 pid=0 timeout=2" + D + " | ./app"},
        {{"--attach", "7", "--split_debug"}, "end=3 mode=3 port=50056 pid=7 timeout=360" + D + " | --split_debug"},
        {{"--split_debug", "--attach", "7"}, "end=3 mode=2 port=50056 pid=7 timeout=360" + D + " | 7"},
        {{"--getpid", "31", "x"}, "end=3 mode=0 port=50056 pid=31 timeout=6" + D + " | x"},
        {{"--odname", "run1", "--dst_path", "/data", "x"},
         "end=5 mode=0 port=50056 pid=0 timeout=6 srv=0.0.0.0 name=tracer_out odname=run1 dst=/data | x"},
        {{"--dst_path"}, "end=0 mode=0 port=50056 pid=0 timeout=6" + D + " dst="},
        {{"--help", "--qvtx"}, "end=0 help mode=0 port=50056 pid=0 timeout=6" + D},
        {{"--qvtx", "--help", "x"}, "end=0 help mode=0 port=50056 pid=0 timeout=6" + D + " qvtx"},
        // Options after the program belong to the program.
        {{"./app", "--debug"}, "end=1 mode=0 port=50056 pid=0 timeout=6" + D + " | ./app --debug"},
        // Exact, case-sensitive words only.
        {{"--port=7", "x"}, "end=1 mode=0 port=50056 pid=0 timeout=6" + D + " | --port=7 x"},
        {{"--QVTX", "x"}, "end=1 mode=0 port=50056 pid=0 timeout=6" + D + " | --QVTX x"},
        {{"--name", "--qvtx", "x"}, "end=3 mode=0 port=50056 pid=0 timeout=6 srv=0.0.0.0 name=--qvtx odname= | x"},
    };
    for (const Case &c : cases) {
        std::string words;
        for (const std::string &w : c.words)
            words += w + " ";
        EXPECT_EQ(settings_after(c.words), c.settings) << words;
    }
}

TEST(Options, TargetCommandOfTheMostWordsThatFit)
{
    struct Case {
        int words;
        bool fits;
    } cases[] = {{2047, true}, {2048, false}};
    for (const Case &c : cases) {
        std::vector<std::string> storage(c.words + 1, "w");
        std::vector<char *> argv;
        for (std::string &w : storage)
            argv.push_back(&w[0]);
        std::string boot;
        EXPECT_EQ(collect_target_command(c.words + 1, argv.data(), 1, boot), c.fits) << c.words;
        if (c.fits) {
            EXPECT_EQ(cmd_index, c.words);
            EXPECT_EQ(cmd[c.words], nullptr);
            EXPECT_EQ(boot.substr(0, 36), "export QVTX_TARGET_INIT=true && w w ");
        }
    }
}
