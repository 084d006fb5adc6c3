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
    // The parse runs in a forked child because parse_options writes process-wide settings; each
    // case therefore starts from the defaults, and the one-line summary comes back through this
    // pipe.
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    // The child (fork returned 0) parses and writes the line; the parent skips this block and
    // reads it.
    pid_t child = fork();
    if (child == 0) {
        // The child only writes, so it drops its copy of the read end.
        close(fds[0]);
        // The program name is prepended as argv[0], so opt_end counts from it: {"./app", "a1"}
        // gives end=1, the index of "./app".
        std::vector<std::string> storage = {"qvTracer"};
        storage.insert(storage.end(), words.begin(), words.end());
        std::vector<char *> argv;
        // argv points into storage's strings, so storage must outlive every use of argv; &w[0]
        // gives the writable char * an argv holds.
        for (std::string &w : storage)
            argv.push_back(&w[0]);
        // A null entry ends argv as it does in a real process; argc below leaves it out.
        argv.push_back(nullptr);
        const int argc = static_cast<int>(storage.size());
        // Besides returning opt_end, mistake and help, the call sets the global settings that the
        // line reads next.
        OptionsResult r = parse_options(argc, argv.data());
        std::string line = "end=" + std::to_string(r.opt_end);
        // A refusal is put in front and end= is kept, so a case shows both the message and how far
        // the parse got.
        if (!r.mistake.empty())
            line = "refused: " + r.mistake + " " + line;
        if (r.help)
            line += " help";
        line += " mode=" + std::to_string(ulaunch_mode) + " port=" + std::to_string(server_port) +
                " pid=" + std::to_string(user_pid) + " timeout=" + std::to_string(RPC_CON_TIMEOUT) +
                " srv=" + srv + " name=" + output_name + " odname=" + outdir_name;
        // dst= appears only when the path is enabled, so a bare "--dst_path" shows " dst=" with an
        // empty path.
        if (DSTPATH_ENABLE)
            line += " dst=" + dst_path;
        // The fixed order of this table keeps the flag words of the line in a stable order,
        // matching the expected strings.
        const struct {
            bool on;
            const char *name;
        } flags[] = {{FILE_READ_FLAG, "f"},  {QVTX_ENABLE, "qvtx"},     {ATTACH_NEXT, "n"},
                     {FLOW_DISABLE, "disflow"}, {DIS_ULOG, "disulog"}, {DIS_WFLOG, "diswlog"},
                     {DEBUG_ENABLE, "debug"}, {PROTO_ENABLE, "proto"}};
        for (const auto &f : flags)
            if (f.on)
                line += std::string(" ") + f.name;
        // The target command is shown only when opt_end is past argv[0]; a refused "--attach
        // --proto" has end=2 and still shows "| --proto".
        if (r.opt_end > 0) {
            std::string boot;
            // This fills the globals cmd and cmd_index from argv[opt_end] on; boot is built but
            // not shown here.
            collect_target_command(argc, argv.data(), r.opt_end, boot);
            line += " |";
            for (int i = 0; i < cmd_index; ++i)
                line += std::string(" ") + cmd[i];
            // After the last collected word, cmd holds a null entry; the line notes it when that
            // entry is not null.
            if (cmd[cmd_index] != nullptr)
                line += " (not null-terminated)";
        }
        // The exit status tells whether the whole line was written.
        ssize_t written = write(fds[1], line.data(), line.size());
        // _exit leaves the forked copy without running exit handlers or test teardown.
        _exit(written == static_cast<ssize_t>(line.size()) ? 0 : 1);
    }
    // The parent must close its write end, or the read below never sees end of file and blocks
    // after the child exits.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    // Reads until end of file (0) or an error (-1), appending whatever has come.
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    // Reaps the child; its exit status is not looked at, only the text it sent.
    waitpid(child, nullptr, 0);
    return out;
}

// Defaults of the settings the line shows: tool launch, port 50056, pid 0,
// retry limit 6, address 0.0.0.0, file prefix tracer_out, folder name empty
// (start-up sets it before parsing).
const std::string D = " srv=0.0.0.0 name=tracer_out odname=";
// The settings as they stand at start.
const std::string R = " mode=0 port=50056 pid=0 timeout=6" + D;
// What each numeric option's refusal says is needed.
const std::string P = "a decimal number from 1 to 65535 is needed";
// The accepted retry count is 0 to 100000; the table shows the timeout setting at twice the count
// in most cases, e.g. 100000 gives timeout=200000.
const std::string T = "a decimal number from 0 to 100000 is needed";
// The upper bound is the largest 32-bit signed int, so 2147483648 is refused as a process id.
const std::string I = "a decimal number from 1 to 2147483647 is needed";

}  // namespace

// Each case's expected line is built from D and R, so a change of default shows in every case at
// once.
TEST(Options, Table)
{
    struct Case {
        std::vector<std::string> words;
        // The exact line settings_after returns: end, refusal, help, settings, flags, then "|" and
        // the target words.
        std::string settings;
    } cases[] = {
        {{"./app", "a1"}, "end=1 mode=0 port=50056 pid=0 timeout=6" + D + " | ./app a1"},
        {{"--qvtx", "--proto"}, "end=0 mode=0 port=50056 pid=0 timeout=6" + D + " qvtx proto"},
        {{"--f", "--n", "--disflow", "--disulog", "--diswlog", "x"},
         "end=6 mode=0 port=50056 pid=0 timeout=6" + D + " f n disflow disulog diswlog | x"},
        {{"--ip", "10.0.0.7", "--port", "6000", "x"},
         "end=5 mode=0 port=6000 pid=0 timeout=6 srv=10.0.0.7 name=tracer_out odname= | x"},
        // A numeric value is consumed, whatever follows it.
        {{"--port", "1", "--proto", "x"}, "end=4 mode=0 port=1 pid=0 timeout=6" + D + " proto | x"},
        {{"--port", "65535", "x"}, "end=3 mode=0 port=65535 pid=0 timeout=6" + D + " | x"},
        // Any other value ends the parse, refused; the settings stay as they were.
        {{"--port", "0", "./app"}, "refused: --port 0: not a port number; " + P + " end=0" + R},
        {{"--port", "65536", "x"}, "refused: --port 65536: not a port number; " + P + " end=0" + R},
        {{"--port", "70000", "x"}, "refused: --port 70000: not a port number; " + P + " end=0" + R},
        {{"--port", "-5", "x"}, "refused: --port -5: not a port number; " + P + " end=0" + R},
        {{"--port", " +12abc", "x"}, "refused: --port  +12abc: not a port number; " + P + " end=0" + R},
        {{"--port", "abc", "x"}, "refused: --port abc: not a port number; " + P + " end=0" + R},
        {{"--port", "12abc", "x"}, "refused: --port 12abc: not a port number; " + P + " end=0" + R},
        {{"--port", "", "x"}, "refused: --port : not a port number; " + P + " end=0" + R},
        {{"--port", "99999999999999999999999", "x"},
         "refused: --port 99999999999999999999999: not a port number; " + P + " end=0" + R},
        {{"--port", "--proto", "x"}, "refused: --port --proto: not a port number; " + P + " end=0" + R},
        {{"--split_debug", "--port"},
         "refused: --port: no port number follows it; " + P + " end=1 mode=3 port=50056 pid=0 timeout=360" + D +
             " | --split_debug --port"},
        // The first mistake is the one refused.
        {{"--port", "abc", "--port_time", "-1"}, "refused: --port abc: not a port number; " + P + " end=0" + R},
        {{"--attach", "4242"}, "end=2 mode=2 port=50056 pid=4242 timeout=6" + D + " | 4242"},
        {{"--attach", "4242", "--proto"}, "end=2 mode=2 port=50056 pid=4242 timeout=6" + D + " proto | 4242 --proto"},
        {{"--attach", "--getpid", "4242"},
         "end=2 mode=2 port=50056 pid=4242 timeout=6" + D + " | --getpid 4242"},
        {{"--attach"}, "refused: --attach: no process id follows it; " + I + " end=0 mode=2 port=50056 pid=0 timeout=6" + D},
        {{"--attach", "--proto"},
         "refused: --attach: no process id follows it; " + I + " end=2 mode=2 port=50056 pid=0 timeout=6" + D +
             " proto | --proto"},
        {{"--attach", "0", "x"},
         "refused: --attach 0: not a process id; " + I + " end=2 mode=2 port=50056 pid=0 timeout=6" + D + " | 0 x"},
        {{"--attach", "2147483648"},
         "refused: --attach 2147483648: not a process id; " + I + " end=2 mode=2 port=50056 pid=0 timeout=6" + D +
             " | 2147483648"},
        {{"--getpid", "-31", "x"}, "refused: --getpid -31: not a process id; " + I + " end=0" + R},
        {{"--getpid"}, "refused: --getpid: no process id follows it; " + I + " end=0" + R},
        {{"--debug", "--port_time", "5", "x"}, "end=4 mode=0 port=50056 pid=0 timeout=10" + D + " debug | x"},
        {{"--port_time", "5", "--debug", "x"}, "end=4 mode=0 port=50056 pid=0 timeout=60" + D + " debug | x"},
        {{"--port_time", "0", "x"}, "end=3 mode=0 port=50056 pid=0 timeout=0" + D + " | x"},
        {{"--port_time", "100000", "x"}, "end=3 mode=0 port=50056 pid=0 timeout=200000" + D + " | x"},
        {{"--port_time", "100001", "x"}, "refused: --port_time 100001: not a retry count; " + T + " end=0" + R},
        {{"--port_time", "1073741824", "x"},
         "refused: --port_time 1073741824: not a retry count; " + T + " end=0" + R},
        {{"--port_time"}, "refused: --port_time: no retry count follows it; " + T + " end=0" + R},
        {{"--port_time", "-4", "x"}, "refused: --port_time -4: not a retry count; " + T + " end=0" + R},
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
    // The words are joined only to name the failing case in the message.
    for (const Case &c : cases) {
        std::string words;
        for (const std::string &w : c.words)
            words += w + " ";
        EXPECT_EQ(settings_after(c.words), c.settings) << words;
    }
}

// Finds the limit of the target command: 2047 words are collected and 2048 are refused.
TEST(Options, TargetCommandOfTheMostWordsThatFit)
{
    struct Case {
        int words;
        bool fits;
    } cases[] = {{2047, true}, {2048, false}};
    for (const Case &c : cases) {
        // Word 0 stands for the program name; with opt_end 1, every word after it belongs to the
        // target command.
        std::vector<std::string> storage(c.words + 1, "w");
        std::vector<char *> argv;
        for (std::string &w : storage)
            argv.push_back(&w[0]);
        std::string boot;
        EXPECT_EQ(collect_target_command(c.words + 1, argv.data(), 1, boot), c.fits) << c.words;
        if (c.fits) {
            // When the words fit, cmd_index equals the word count and the entry after the last
            // word is null.
            EXPECT_EQ(cmd_index, c.words);
            EXPECT_EQ(cmd[c.words], nullptr);
            // The first 36 characters are the 32-character export prefix followed by the first two
            // words, each followed by a space.
            EXPECT_EQ(boot.substr(0, 36), "export QVTX_TARGET_INIT=true && w w ");
        }
    }
}
