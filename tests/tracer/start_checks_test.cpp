// What the qvTracer program refuses before anything is started, and how it
// names a target command that cannot run; the help text against the options
// the parser knows.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "options.h"
#include "run_settings.h"
#include "tracer_run.h"

using namespace qv_test;
using namespace std::chrono_literals;

namespace {

// A target that leaves a mark when it runs at all.
std::vector<std::string> marking_target(const TracerSandbox &box)
{
    // The shell creates "started" in the sandbox home, so a later check for that file shows
    // whether the target command ran at all.
    return {"/bin/sh", "-c", "touch " + box.home() + "/started"};
}

// Quotes each word and follows it with a space, so a failing case prints its exact argument list;
// {"--port", "0"} becomes "'--port' '0' ".
std::string words_of(const std::vector<std::string> &words)
{
    std::string text;
    for (const std::string &w : words)
        text += "'" + w + "' ";
    return text;
}

// `text` with {cwd} and {home} replaced by the sandbox's folders.
std::string in_box(const TracerSandbox &box, std::string text)
{
    // Replaces every {cwd} first, then every {home}; "{cwd}/no/such/dir" becomes the sandbox's
    // current folder followed by "/no/such/dir".
    for (const auto &[mark, path] : {std::pair<std::string, std::string>{"{cwd}", box.cwd()}, {"{home}", box.home()}}) {
        // Each search starts again from the beginning after a replacement, and the loop ends once
        // find reports npos.
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), path);
    }
    return text;
}

// Takes `words` by value and returns the extended copy, so a braced list can be passed straight
// in, as the usable-location test does.
std::vector<std::string> plus(std::vector<std::string> words, const std::vector<std::string> &more)
{
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

}  // namespace

// Each case must end with status 255 and exactly one matching [ERROR] line on standard output. It
// must also leave no started mark, an empty etc folder and an unchanged current folder.
TEST(StartChecks, OutputLocationMistakesAreRefusedBeforeAnythingStarts)
{
    struct Case {
        const char *what;
        // With `launch` false no target command is given, so these cases cover runs that would
        // attach or launch independently instead of starting a program.
        std::vector<std::string> words;  // the marking target follows when `launch`
        bool launch;
        // Matched as a substring, with placeholders expanded at check time. Some messages are only
        // a prefix, such as the /proc case ending at "(", which leaves the reason open.
        std::string message;  // after "[ERROR] "
        // Runs on the fresh sandbox before the current folder is listed, so anything it creates
        // counts as already standing.
        std::function<void(const TracerSandbox &)> before = nullptr;
        // Set for cases that rely on mode 0500 folders refusing writes; those are skipped under an
        // effective uid of 0.
        bool needs_non_root = false;
    };
    // 300 bytes, past the 255-byte limit the expected message names for a folder name.
    const std::string long_name(300, 'o');
    // 240 bytes is under 255 on its own; the expected refusal is about the longer trace file names
    // built from it.
    const std::string long_prefix(240, 'p');
    const std::vector<Case> cases = {
        {"--dst_path missing", {"--dst_path", "{cwd}/no/such/dir"}, true,
         "--dst_path '{cwd}/no/such/dir': No such file or directory"},
        {"--dst_path relative, missing", {"--dst_path", "no/such/dir"}, true,
         "--dst_path 'no/such/dir': No such file or directory"},
        {"--dst_path a file", {"--dst_path", "{home}/file"}, true, "--dst_path '{home}/file': not a folder",
         [](const TracerSandbox &b) { write_file(b.home() + "/file", "x"); }},
        {"--dst_path not writable", {"--dst_path", "{home}/ro"}, true,
         "--dst_path '{home}/ro': nothing can be created in it (Permission denied)",
         [](const TracerSandbox &b) { mkdir((b.home() + "/ro").c_str(), 0500); }, true},
        // Permission bits grant root everything: the check tries instead.
        {"--dst_path where no folder can be made", {"--dst_path", "/proc"}, true,
         "--dst_path '/proc': nothing can be created in it ("},
        {"--dst_path empty", {"--dst_path", ""}, true, "--dst_path '': no folder named"},
        {"--dst_path standing last", {"--split_debug", "--dst_path"}, false, "--dst_path '': no folder named"},
        {"--odname absolute", {"--odname", "/abs/od"}, true,
         "--odname '/abs/od': a folder name, not a path; name the folder that holds it with --dst_path"},
        {"--odname climbing", {"--odname", "../od"}, true, "--odname '../od': a folder name, not a path"},
        {"--odname ..", {"--odname", ".."}, true, "--odname '..': a folder name, not a path"},
        {"--odname with a slash", {"--odname", "a/b"}, true, "--odname 'a/b': a folder name, not a path"},
        {"--odname empty", {"--odname", ""}, true, "--odname '': an empty folder name"},
        {"--odname too long", {"--odname", long_name}, true, "--odname '" + long_name + "': longer than 255 bytes"},
        {"--odname names a file", {"--dst_path", "{home}", "--odname", "taken"}, true,
         "--odname 'taken': {home}/taken stands there: not a folder",
         [](const TracerSandbox &b) { write_file(b.home() + "/taken", "x"); }},
        {"--odname names a dangling link", {"--odname", "out"}, true,
         "--odname 'out': out stands there: a link to nothing",
         [](const TracerSandbox &b) { symlink("nowhere", (b.cwd() + "/out").c_str()); }},
        {"--odname names a folder that is not writable", {"--odname", "out"}, true,
         "--odname 'out': out stands there: nothing can be created in it (Permission denied)",
         [](const TracerSandbox &b) { mkdir((b.cwd() + "/out").c_str(), 0500); }, true},
        {"--name with a slash", {"--name", "a/b"}, true, "--name 'a/b': a file-name prefix cannot hold '/'"},
        {"--name empty", {"--name", ""}, true, "--name '': an empty file-name prefix"},
        {"--name too long", {"--name", long_prefix}, true,
         "--name '" + long_prefix + "': the trace file names would be longer than 255 bytes"},
        // Neither does an attach signal nor an independent launch connect.
        {"attach", {"--dst_path", "{cwd}/none", "--attach", std::to_string(getpid())}, false,
         "--dst_path '{cwd}/none': No such file or directory"},
        {"independent launch", {"--split_debug", "--odname", "/abs/od"}, false,
         "--odname '/abs/od': a folder name, not a path"},
    };
    // A skipped case prints a note and moves on, so it counts neither as a pass nor as a failure.
    for (const Case &c : cases) {
        if (c.needs_non_root && geteuid() == 0) {
            std::printf("skipped \"%s\": permissions do not bind root\n", c.what);
            continue;
        }
        TracerSandbox box;
        if (c.before)
            c.before(box);
        // Taken after `before`, so the comparison below demands that a refused run adds or removes
        // nothing here, including any --odname folder.
        const std::vector<std::string> standing = list_dir(box.cwd());
        std::vector<std::string> words;
        for (const std::string &w : c.words)
            words.push_back(in_box(box, w));
        if (c.launch)
            words = plus(words, marking_target(box));
        // Only the marking target would create "started"; the tracer's own reply is judged from
        // status and output.
        RunResult r = box.run(words);
        // A timeout stops the whole test, because the remaining expectations would say nothing
        // about a run that never finished.
        ASSERT_FALSE(r.timed_out) << c.what;
        EXPECT_EQ(r.status, 255) << c.what << "\n" << r.out << r.err;
        // The refusal is looked for in r.out, not r.err, and must appear on exactly one line.
        EXPECT_EQ(lines_with(r.out, "[ERROR] " + in_box(box, c.message)).size(), 1u) << c.what << "\n" << r.out;
        EXPECT_FALSE(file_exists(box.home() + "/started")) << c.what << ": the target ran";
        // Refused before the pti config file was written, and no folder made.
        EXPECT_EQ(list_dir(box.etc()), std::vector<std::string>{}) << c.what;
        EXPECT_EQ(list_dir(box.cwd()), standing) << c.what;
    }
}

// A prefix such as "..x" is accepted, since it holds no '/', unlike the refused --odname "..".
// Success means status 0, no [ERROR] line and a target that ran.
TEST(StartChecks, AUsableOutputLocationLetsTheTargetRun)
{
    // A folder already there for --odname is written into; relative paths are
    // taken from the current folder.
    TracerSandbox box;
    // Both folders exist with mode 0700 before the run, so --odname meets an existing writable
    // folder.
    mkdir((box.cwd() + "/dst").c_str(), 0700);
    mkdir((box.cwd() + "/dst/out").c_str(), 0700);
    RunResult r = box.run(plus({"--dst_path", "dst", "--odname", "out", "--name", "..x"}, marking_target(box)));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lines_with(r.out, "[ERROR]"), std::vector<std::string>{}) << r.out;
    EXPECT_TRUE(file_exists(box.home() + "/started"));
}

// Numeric values and the attach's process id are checked before anything is
// written, started, signalled or connected to; one line names the mistake.
TEST(StartChecks, OptionValueMistakesAreRefusedBeforeAnythingStarts)
{
    struct Case {
        // The literal word "{port}" is swapped for the listener's actual port number before the
        // run.
        std::vector<std::string> words;  // the marking target follows when `launch`; {port} is a listener's
        bool launch;
        std::string message;
    } cases[] = {
        {{"--port", "abc"}, true, "--port abc: not a port number; a decimal number from 1 to 65535 is needed"},
        {{"--port", "0"}, true, "--port 0: not a port number"},
        {{"--port", "70000"}, true, "--port 70000: not a port number"},
        {{"--port", "-5"}, true, "--port -5: not a port number"},
        {{"--split_debug", "--port", "abc"}, false, "--port abc: not a port number"},
        {{"--split_debug", "--port", "0"}, false, "--port 0: not a port number"},
        {{"--split_debug", "--port", "70000"}, false, "--port 70000: not a port number"},
        {{"--split_debug", "--port", "-5"}, false, "--port -5: not a port number"},
        {{"--split_debug", "--port"}, false, "--port: no port number follows it"},
        {{"--split_debug", "--ip", "127.0.0.1", "--port", "{port}", "--port_time", "abc"}, false,
         "--port_time abc: not a retry count; a decimal number from 0 to 100000 is needed"},
        {{"--split_debug", "--ip", "127.0.0.1", "--port", "{port}", "--port_time", "-5"}, false,
         "--port_time -5: not a retry count"},
        {{"--split_debug", "--ip", "127.0.0.1", "--port", "{port}", "--port_time", "100001"}, false,
         "--port_time 100001: not a retry count"},
        {{"--split_debug", "--ip", "127.0.0.1", "--port", "{port}", "--port_time"}, false,
         "--port_time: no retry count follows it"},
        {{"--port_time", "1e3"}, true, "--port_time 1e3: not a retry count"},
        {{"--getpid", "abc"}, true, "--getpid abc: not a process id; a decimal number from 1 to 2147483647 is needed"},
        {{"--attach"}, false, "--attach: no process id follows it"},
        {{"--split_debug", "--attach"}, false, "--attach: no process id follows it"},
        {{"--attach", "abc"}, false,
         "--attach abc: not a process id; a decimal number from 1 to 2147483647 is needed"},
        {{"--attach", "0"}, false, "--attach 0: not a process id"},
        {{"--attach", "-5"}, false, "--attach -5: not a process id"},
        {{"--attach", "12abc"}, false, "--attach 12abc: not a process id"},
        {{"--attach", "2147483648"}, false, "--attach 2147483648: not a process id"},
        {{"--attach", "99999999999999999999"}, false, "--attach 99999999999999999999: not a process id"},
        {{"--attach", "--proto"}, false, "--attach: no process id follows it"},
        {{"--attach", "--getpid", "0", "--proto"}, false, "--getpid 0: not a process id"},
        {{"--getpid", "4242", "--attach"}, false, "--attach: no process id follows it"},
        // Checked before the output location.
        {{"--dst_path", "/no/such", "--attach", "x"}, false, "--attach x: not a process id"},
        {{"--dst_path", "/no/such", "--port", "x"}, true, "--port x: not a port number"},
    };
    for (const Case &c : cases) {
        TracerSandbox box;
        // Written with known content before each run; a later check requires it to be
        // byte-for-byte unchanged after the refusal.
        const std::string port_file = box.home() + "/qvRpcPort.ini";
        write_file(port_file, "1 50001\n");
        // An independent launch given a usable port would connect to it.
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        // The port is left at zero, so bind picks a free loopback port; getsockname then reads
        // that port back into `address`.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // getsockname uses this both as the buffer size and as the length it returns.
        socklen_t size = sizeof address;
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        // A connection attempt from the tracer would wait in this backlog until the accept below
        // picks it up.
        ASSERT_EQ(listen(listener, 8), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size), 0);
        std::vector<std::string> words;
        for (const std::string &w : c.words)
            words.push_back(w == "{port}" ? std::to_string(ntohs(address.sin_port)) : w);
        if (c.launch)
            words = plus(words, marking_target(box));
        RunResult r = box.run(words);
        ASSERT_FALSE(r.timed_out) << words_of(words);
        EXPECT_EQ(r.status, 255) << words_of(words) << "\n" << r.out << r.err;
        EXPECT_EQ(lines_with(r.out, "[ERROR] " + c.message).size(), 1u) << words_of(words) << "\n" << r.out;
        // No second [ERROR] line is allowed. In the /no/such cases this shows the value check
        // comes first and the output location is never examined.
        EXPECT_EQ(lines_with(r.out, "[ERROR]").size(), 1u) << words_of(words) << "\n" << r.out;
        // Any output line containing " launch" fails the case.
        EXPECT_EQ(lines_with(r.out, " launch"), std::vector<std::string>{}) << r.out;
        EXPECT_FALSE(file_exists(box.home() + "/started")) << words_of(words) << ": the target ran";
        EXPECT_EQ(list_dir(box.etc()), std::vector<std::string>{}) << words_of(words);
        EXPECT_EQ(read_file(port_file), "1 50001\n") << words_of(words);
        // On the non-blocking listener a negative result means no connection was waiting.
        EXPECT_LT(accept(listener, nullptr, nullptr), 0) << words_of(words) << ": the tracer connected";
        // Closed in every iteration, so each case gets its own fresh port and listener.
        close(listener);
    }
}

TEST(StartChecks, AnAttachCanTakeItsProcessIdFromGetpid)
{
    // The parse runs inside run_in_child with a 30-second limit. The lambda returns 0 only when
    // parse_options reports no mistake and user_pid holds 4242.
    const int state = run_in_child(
        [] {
            // "--attach" is followed by another option, so its process id must come from "--getpid
            // 4242". The reverse order, "--getpid 4242 --attach", is refused in the previous test.
            std::vector<std::string> words = {"qvTracer", "--attach", "--getpid", "4242"};
            std::vector<char *> argv;
            // &w[0] gives the writable char* that argv needs; `words` outlives the parse, so these
            // pointers stay valid.
            for (std::string &w : words)
                argv.push_back(&w[0]);
            // argv ends with a null pointer as a real main's does, while argc counts only the four
            // words.
            argv.push_back(nullptr);
            const OptionsResult options = parse_options(static_cast<int>(words.size()), argv.data());
            return options.mistake.empty() && user_pid == 4242 ? 0 : 1;
        },
        30s);
    EXPECT_EQ(state, 0);
}

// A target that cannot start yields status 1 and exactly one "execvpe: <program>: <reason>" line
// on standard error.
TEST(StartChecks, ATargetCommandThatCannotRunIsNamed)
{
    struct Case {
        const char *what;
        std::string program;  // in the sandbox's current folder when it begins with "./"
        std::string error;
        // Only the "--protoo" case expects the hint, because its program word is a mistyped tracer
        // option.
        bool hint;
    } cases[] = {
        {"missing program", "./no-such-program", "No such file or directory", false},
        {"program not found along PATH", "no-such-program", "No such file or directory", false},
        {"mistyped option", "--protoo", "No such file or directory", true},
        {"file that is not executable", "./app.sh", "Permission denied", false},
    };
    for (const Case &c : cases) {
        TracerSandbox box;
        // Written in every case, but only the "./app.sh" case runs it; that case expects
        // Permission denied.
        write_file(box.cwd() + "/app.sh", "#!/bin/sh\n");
        RunResult r = box.run({"--odname", "out", c.program, "arg"});
        ASSERT_FALSE(r.timed_out) << c.what;
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out << r.err;
        const std::string said = "execvpe: " + c.program + ": " + c.error;
        // Comparing against a one-element vector requires the line to appear exactly once.
        EXPECT_EQ(lines_with(r.err, said), std::vector<std::string>{said}) << c.what << "\n" << r.err;
        const std::vector<std::string> hint = lines_with(r.err, "is not a tracer option");
        // A hint, when expected, must be exactly one line naming the word and pointing to --help;
        // otherwise no hint line may appear.
        if (c.hint)
            EXPECT_EQ(hint, std::vector<std::string>{c.program + " is not a tracer option (see --help)"}) << r.err;
        else
            EXPECT_EQ(hint, std::vector<std::string>{}) << c.what;
    }
}

TEST(StartChecks, HelpNamesEveryOptionAndVariableOnALineOfItsOwn)
{
    TracerSandbox box;
    RunResult r = box.run({"--help"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> help;
    // Each help line is cut to begin at "*****", which drops any text before it; lines without
    // "*****" are left out.
    for (const std::string &line : lines_with(r.out, "*****"))
        help.push_back(line.substr(line.find("*****")));
    // The parser's own list of option names, plus four environment variables, must each be
    // documented.
    std::vector<std::string> names = tracer_option_names();
    for (const char *variable : {"HOME", "QUVA_ETC_PATH", "TLOG_CTRL", "ZIDADED_MEMSTACK_LEVEL1"})
        names.push_back(variable);
    // The prefix is "*****" plus nine spaces, and the name must be followed by ": ", so a name
    // that merely appears inside another line does not count.
    for (const std::string &name : names)
        EXPECT_EQ(lines_with(r.out, "*****         " + name + ": ").size(), 1u) << name << "\n" << r.out;
    // The lines that were there before stay where they stood.
    ASSERT_GE(help.size(), 16u) << r.out;
    const std::vector<std::string> head = {
        "***** Usage: ",
        "*****         " + tracer_program() + " <trace options> '[target commands]'",
        "***** Where: ",
        "*****         <tracer options> specify trace behavior",
        "*****         [target commands] are commands of target application",
        "***** Available tracer options: ",
        "*****         --help: Print help info",
        "*****         --debug: Enable debugging function",
        "*****         --qvtx: Enable qvtx function",
        "*****         --odname: Set the output folder name, followed by the corresponding name",
        "*****         --name: Set the prefix of the output file name, default is tracer_out",
        "*****         --attach: Enable attach mode, followed by the corresponding pid, press 'ctrl+t' to stop attach",
    };
    // help[1] is left unchecked; only the version label at index 0 is fixed.
    EXPECT_EQ(help[0], "***** Version: ");
    // help[2] through help[13] must equal the twelve head lines, in order and word for word.
    EXPECT_EQ(std::vector<std::string>(help.begin() + 2, help.begin() + 14), head);
    EXPECT_EQ(help[help.size() - 2], "***** Usage example: ");
    // The expected example line keeps its trailing space.
    EXPECT_EQ(help.back(), "*****         " + tracer_program() + " --qvtx ./hello_world hello_args1 --helo_args2=... ");
}
