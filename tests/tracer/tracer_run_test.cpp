// The qvTracer program from start-up to exit status: paths, windows of user
// messages, configuration sources and the connection retries.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "free_port.h"
#include "tracer_run.h"

using namespace qv_test;

namespace {

// One row of a run table: the program's arguments, variables to set ("NAME=value") and to unset, a
// setup hook, the expected exit status, strings that must or must not appear on stdout, strings
// the copied log and stderr must hold, and an optional check made after the run.
struct RunCase {
    const char *what;
    std::vector<std::string> words;
    std::vector<std::string> set;
    std::vector<std::string> unset;
    std::function<void(const TracerSandbox &)> before;
    int status;
    std::vector<std::string> out_has;
    std::vector<std::string> out_lacks;
    std::vector<std::string> log_has;
    std::vector<std::string> err_has;
    std::function<void(const TracerSandbox &)> after;
};

// A setup that does nothing; run_cases calls `before` without a check, so each row must supply
// one, and this is the one for rows that need no setup.
void nothing(const TracerSandbox &) {}

// Each row gets a fresh TracerSandbox, so no row sees the files of another; `before` runs ahead of
// the program and `after` once it has exited, and every failure message starts with the row's
// `what`.
void run_cases(const std::vector<RunCase> &cases)
{
    for (const RunCase &c : cases) {
        TracerSandbox box;
        // An empty `before` would throw std::bad_function_call here; rows pass `nothing` instead.
        c.before(box);
        RunResult r = box.run(c.words, c.set, c.unset);
        EXPECT_FALSE(r.timed_out) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
        for (const std::string &s : c.out_has)
            EXPECT_NE(r.out.find(s), std::string::npos) << c.what << ": no \"" << s << "\" in\n" << r.out;
        for (const std::string &s : c.out_lacks)
            EXPECT_EQ(r.out.find(s), std::string::npos) << c.what << ": \"" << s << "\" in\n" << r.out;
        // copied_log() gives "" when the run left no copy, so any `log_has` entry then fails; rows
        // with an empty `log_has` do not look at the log.
        const std::string log = box.copied_log();
        for (const std::string &s : c.log_has)
            EXPECT_NE(log.find(s), std::string::npos) << c.what << ": no \"" << s << "\" in the log\n" << log;
        for (const std::string &s : c.err_has)
            EXPECT_NE(r.err.find(s), std::string::npos) << c.what << ": no \"" << s << "\" in\n" << r.err;
        // `after` is optional: rows pass nullptr when the folders need no check.
        if (c.after)
            c.after(box);
    }
}

// Builds a setup hook that writes `content` to the pti config path; `content` is captured by value
// so the hook outlives the argument.
std::function<void(const TracerSandbox &)> etc_file(const std::string &content)
{
    return [content](const TracerSandbox &box) { write_file(box.pti_config(), content); };
}

// Checks that the etc folder holds qvTracer.json and nothing else (no set-aside copy, no leftover)
// and that its text is exactly `content`.
std::function<void(const TracerSandbox &)> etc_holds(const std::string &content)
{
    return [content](const TracerSandbox &box) {
        EXPECT_EQ(list_dir(box.etc()), std::vector<std::string>{"qvTracer.json"});
        EXPECT_EQ(read_file(box.pti_config()), content);
    };
}

// The run left the etc folder empty: no pti config file and no other file.
void etc_empty(const TracerSandbox &box)
{
    EXPECT_EQ(list_dir(box.etc()), std::vector<std::string>{});
}

// Writes qvTracer.json into the sandbox's current folder, the file that --f reads.
std::function<void(const TracerSandbox &)> cwd_file(const std::string &content)
{
    return [content](const TracerSandbox &box) { write_file(box.cwd() + "/qvTracer.json", content); };
}

// Built at static initialization by calling tracer_program(), since the usage line shows the
// program's own path.
const std::string kUsage = "[INFO ] *****         " + tracer_program() + " <trace options> '[target commands]'";

}  // namespace

TEST(TracerRun, StartUpPathsAndExitStatuses)
{
    // The size rule shows in two rows: "[1,2,345]" is 9 bytes and is refused with "at least 10 are
    // needed", and so are the 2 bytes of "{}" and the 0 bytes of an empty file under --f.
    run_cases({
        {"no arguments", {}, {}, {}, nothing, 0,
         {"(Tracer): ", "[INFO ] Tracer startup", kUsage, "[INFO ] ***** Usage example: "},
         {"Lack of args"},
         {"INFO ]Lack of args", "INFO ]***** Available tracer options: "}, {}, etc_empty},
        {"--help", {"--help", "./app"}, {}, {}, nothing, 0,
         {"[INFO ] =====Help Info=====",
          "[INFO ] *****         --attach: Enable attach mode, followed by the corresponding pid, press 'ctrl+t' to "
          "stop attach"},
         {}, {"INFO ]=====Help Info====="}, {}, etc_empty},
        {"options without a target", {"--qvtx", "--proto"}, {}, {}, nothing, 0,
         {"[INFO ] =====Qvtx Enable====="}, {}, {"INFO ]=====Qvtx Enable====="}, {}, etc_empty},
        {"--attach standing last", {"--attach"}, {}, {}, nothing, 255, {"[ERROR] --attach: no process id follows it"},
         {}, {}, {}, etc_empty},
        {"a silenced console shows the help text only", {}, {"TLOG_CTRL=N"}, {}, nothing, 0,
         {kUsage}, {"Tracer startup"}, {"INFO ]Lack of args"}, {}, nullptr},
        {"a silenced console shows no banner", {"--qvtx"}, {"TLOG_CTRL=N"}, {}, nothing, 0,
         {}, {"Qvtx"}, {"INFO ]=====Qvtx Enable====="}, {}, nullptr},
        {"neither HOME nor QUVA_ETC_PATH", {"/bin/true"}, {}, {"HOME", "QUVA_ETC_PATH"}, nothing, 255,
         {}, {}, {}, {"QUVA_ETC_PATH setenv"}, nullptr},
        {"the pti config folder defaults to HOME", {"/bin/true"}, {}, {"QUVA_ETC_PATH"},
         [](const TracerSandbox &box) { write_file(box.home() + "/qvTracer.json", "{bad"); }, 255,
         {"[ERROR] Etc config file is not a valid json file!", "[ERROR] Gen qvpti config file failed!"}, {}, {}, {},
         nullptr},
        {"a pti config file that is no JSON", {"/bin/true"}, {}, {}, etc_file("{bad"), 255,
         {"[ERROR] Etc config file is not a valid json file!", "[ERROR] Gen qvpti config file failed!"}, {}, {}, {},
         etc_holds("{bad")},
        {"an empty pti config file", {"/bin/true"}, {}, {}, etc_file(""), 255,
         {"[ERROR] Gen qvpti config file failed!"}, {}, {}, {}, etc_holds("")},
        {"NULL anywhere in the configuration", {"/bin/true"}, {}, {}, etc_file("{\"note\": \"is NULL\"}"), 255,
         {"[ERROR] Gen qvpti config file failed!"}, {}, {}, {}, etc_holds("{\"note\": \"is NULL\"}")},
        {"a configuration of nine bytes", {"/bin/true"}, {}, {}, etc_file("[1,2,345]"), 255,
         {"[ERROR] Capture configuration refused: the text of ", "/etc/qvTracer.json is 9 bytes long, at least 10 "
                                                                 "are needed\n"},
         {"Gen qvpti config file failed!"}, {}, {}, etc_holds("[1,2,345]")},
        {"--f with {}", {"--f", "/bin/true"}, {}, {}, cwd_file("{}"), 255,
         {"[ERROR] Capture configuration refused: the text of qvTracer.json in the current folder is 2 bytes long, "
          "at least 10 are needed\n"},
         {}, {}, {}, etc_empty},
        {"--f with an empty file", {"--f", "/bin/true"}, {}, {}, cwd_file(""), 255,
         {"[ERROR] Capture configuration refused: the text of qvTracer.json in the current folder is 0 bytes long, "
          "at least 10 are needed\n"},
         {}, {}, {}, etc_empty},
        {"--f without qvTracer.json in the current folder", {"--f", "/bin/true"}, {}, {}, nothing, 255,
         {"[ERROR] Tracer self file open error. ", "[ERROR] Gen qvpti config file failed!"}, {}, {}, {},
         etc_empty},
        {"no driver log folder: the log copy fails", {"--qvtx"}, {}, {},
         [](const TracerSandbox &box) { rmdir((box.home() + "/wqlog/umd").c_str()); }, 1,
         {"[ERROR] Copy log failed! Can not create log file "}, {}, {}, {}, nullptr},
        {"the memory-tracing copy fails: the pti config file goes all the same",
         // A folder where the traced process's log is to be copied: the copy
         // cannot be made (the shell's process id is the program's after exec).
         {"--diswlog", "--odname", "out", "/bin/sh", "-c", "mkdir -p out/memTracing.$$.log && exec \"$0\" --no-child",
          platform_program("qv_sample_app")},
         {"ZIDADED_MEMSTACK_LEVEL1=1"}, {}, nothing, 1,
         {"[ERROR] Copy log failed! Can not create log file "}, {}, {}, {}, etc_empty},
        {"a target that never registers: no trace, and the run says so", {"--diswlog", "/bin/true"}, {}, {},
         nothing, 0, {"[INFO ] No process registered with the tracer: no trace was written\n"}, {}, {}, {},
         etc_empty},
        {"a link planted at the pti config path is not written through", {"--diswlog", "/bin/true"}, {}, {},
         [](const TracerSandbox &box) {
             // The link points at a file that does not exist yet; the expected stderr ends with
             // the ELOOP error text.
             symlink((box.home() + "/elsewhere.json").c_str(), box.pti_config().c_str());
         },
         1, {"[ERROR] The pti config file qvTracer.json can not be written in "}, {}, {},
         {"qvTracer.json': Too many levels of symbolic links\n"},
         [](const TracerSandbox &box) {
             // The link's target was never created, and the link itself is still the only entry in
             // etc.
             EXPECT_FALSE(file_exists(box.home() + "/elsewhere.json"));
             EXPECT_EQ(list_dir(box.etc()), std::vector<std::string>{"qvTracer.json"});
         }},
        {"no driver log folder and --diswlog", {"--diswlog"}, {}, {},
         [](const TracerSandbox &box) { rmdir((box.home() + "/wqlog/umd").c_str()); }, 0,
         {"[INFO ] =====Write log Disable====="}, {}, {}, {}, nullptr},
    });
}

// Attempts grow as two per unit of --port_time plus two: "0" gives 2, "1" gives 4, "2" gives 6.
TEST(TracerRun, ConnectionRetriesUntilTheLimit)
{
    struct Case {
        const char *port_time;
        std::size_t attempts;
    } cases[] = {{"0", 2}, {"1", 4}, {"2", 6}};
    for (const Case &c : cases) {
        TracerSandbox box;
        // Nothing is started on this port, so every connection attempt fails.
        const std::string port = std::to_string(free_port());
        RunResult r = box.run({"--debug", "--split_debug", "--ip", "127.0.0.1", "--port", port, "--port_time",
                               c.port_time});
        // No trace: a failure, which says where it tried.
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // Each failed attempt prints one retry line, so their count equals the attempts.
        EXPECT_EQ(lines_with(r.out, "[DEBUG] Connect failed, retrying...").size(), c.attempts) << c.port_time;
        EXPECT_EQ(lines_with(r.out, "[ERROR] Rpc connect timeout!").size(), 1u) << c.port_time;
        EXPECT_EQ(lines_with(r.out, "[ERROR] No capture of the process at port " + port +
                                        ": no runtime answered at 127.0.0.1:" + port + " in ")
                      .size(),
                  1u)
            << r.out;
        // Said at start, with the address and port waited on, and at the time-out.
        EXPECT_EQ(lines_with(r.out, "[INFO ] Waiting for the runtime at 127.0.0.1:" + port + " for about ").size(), 1u)
            << r.out;
        // The attempts count is expected on two lines of the output.
        EXPECT_EQ(lines_with(r.out, "(connection attempts: " + std::to_string(c.attempts) + ")").size(), 2u)
            << r.out;
        EXPECT_EQ(lines_with(r.out, "Rpc server ip:127.0.0.1, port:" + port).size(), 1u);
        EXPECT_EQ(lines_with(r.out, "Rpc connection established!").size(), 0u);
        // No capture: no output folder, and the pti config file is removed.
        EXPECT_EQ(list_dir(box.cwd()), std::vector<std::string>{});
        etc_empty(box);
        // With --split_debug the debug lines also reach the copied log, written there as "DEBUG]"
        // with no space.
        EXPECT_NE(box.copied_log().find("DEBUG]Connect failed, retrying..."), std::string::npos);
    }
}

TEST(TracerRun, ConfigurationSources)
{
    // The built-in default is printed indented, with its "callback" array first.
    const std::string kDefaultHead = "[DEBUG] pti config:   {\n        \"callback\":     [{\n";
    // No runtime answers: every case ends with the connection time-out, status 1.
    const std::vector<std::string> dead_end = {"--debug", "--split_debug", "--ip", "127.0.0.1", "--port", "1",
                                               "--port_time", "0"};
    // Appends the dead-end options after the given ones, so the options under test come first on
    // the command line.
    auto with = [&](std::vector<std::string> first) {
        first.insert(first.end(), dead_end.begin(), dead_end.end());
        return first;
    };
    // Text after the JSON (" trailing") does not stop an etc file from being used, and a file
    // found in place is kept: its row forbids "remove pti config file". Under --f the 19 bytes of
    // "not json, 10+ bytes" pass the size rule and are used without a JSON check.
    run_cases({
        {"built-in default", dead_end, {}, {}, nothing, 1,
         {"[DEBUG] Use default pti config!", kDefaultHead, "[DEBUG] remove pti config file"}, {}, {}, {}, etc_empty},
        {"a valid file in place is used and kept", dead_end, {}, {}, etc_file("{\"activity\": []} trailing"), 1,
         {"[DEBUG] Use etc pti config file!", "[DEBUG] jsondata_etc: {\"activity\": []} trailing",
          "[DEBUG] pti config: {\"activity\": []} trailing"},
         {"remove pti config file"}, {}, {}, etc_holds("{\"activity\": []} trailing")},
        {"--f takes the text of the current folder unchecked", with({"--f"}), {}, {}, cwd_file("not json, 10+ bytes"), 1,
         {"[DEBUG] Use file configuration. ", "[DEBUG] pti config: not json, 10+ bytes"}, {}, {}, {}, etc_empty},
        {"--f with a file in place: that file comes back", with({"--f"}), {}, {},
         [&](const TracerSandbox &box) {
             // Both files stand before the run: the run uses the current folder's text, and the
             // etc text must be back in place afterwards.
             cwd_file("{\"from\": \"cwd\"}")(box);
             write_file(box.pti_config(), "{\"from\": \"etc\"}");
         },
         1, {"[DEBUG] Use file configuration. ", "[DEBUG] pti config: {\"from\": \"cwd\"}"}, {}, {}, {},
         etc_holds("{\"from\": \"etc\"}")},
    });
}

// The log copy in the driver log folder gets mode 0600.
TEST(TracerRun, TheLogCopyIsReadableByItsOwnerOnly)
{
    TracerSandbox box;
    RunResult r = box.run({"--qvtx"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // A --qvtx run leaves exactly one copy in the driver log folder.
    const std::vector<std::string> logs = list_dir(box.home() + "/wqlog/umd");
    ASSERT_EQ(logs.size(), 1u);
    struct stat st;
    ASSERT_EQ(stat((box.home() + "/wqlog/umd/" + logs[0]).c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits, so 0600 means read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

namespace {

using namespace std::chrono_literals;

// A run with --f whose text is `text`, once that text stands at the pti config path.
std::unique_ptr<WaitingRun> f_run(const TracerSandbox &box, const std::string &name, const std::string &text)
{
    // The text goes into the run's own current folder; the run is taken to have written its file
    // once the pti config path holds exactly that text, waited on for up to 30 seconds.
    auto run = std::make_unique<WaitingRun>(box, name, std::vector<std::string>{"--f"});
    write_file(run->cwd() + "/qvTracer.json", text);
    EXPECT_TRUE(eventually([&] { return read_file(box.pti_config()) == text; }, 30s)) << run->output();
    return run;
}

// Differs from every run's text, so a run that takes or overwrites the user's file shows in its
// output or in the folder.
const std::string kUser = "{\"from\": \"the user\"}";

}  // namespace

// The user's own pti config file survives --f runs that overlap, whichever ends first.
TEST(TracerRun, OverlappingFRunsKeepTheUsersFile)
{
    // Both orders of ending are tried, since either run may be the one that finds the user's file
    // set aside.
    for (bool first_ends_first : {true, false}) {
        SCOPED_TRACE(first_ends_first ? "the first run ends first" : "the second run ends first");
        TracerSandbox box;
        write_file(box.pti_config(), kUser);
        std::unique_ptr<WaitingRun> first = f_run(box, "first", "{\"from\": \"the first run\"}");
        // The second run starts while the first run's file stands at the pti config path.
        std::unique_ptr<WaitingRun> second = f_run(box, "second", "{\"from\": \"the second run\"}");
        WaitingRun &ends_first = first_ends_first ? *first : *second;
        WaitingRun &ends_last = first_ends_first ? *second : *first;
        EXPECT_EQ(ends_first.end(), 0) << ends_first.output();
        EXPECT_EQ(ends_last.end(), 0) << ends_last.output();
        // After both runs end, only the user's file remains, with its own text.
        etc_holds(kUser)(box);
    }
}

// A file that a live run wrote is never taken for the user's: a run started
// meanwhile uses the user's own file, wherever it stands, or the default.
TEST(TracerRun, AnotherLiveRunsFileIsNotTheUsers)
{
    for (bool user_file : {true, false}) {
        SCOPED_TRACE(user_file ? "the user has a file" : "the user has no file");
        TracerSandbox box;
        if (user_file)
            write_file(box.pti_config(), kUser);
        // The live run's text stands at the pti config path during the next run.
        std::unique_ptr<WaitingRun> live = f_run(box, "live", "{\"from\": \"the live run\"}");
        // --debug prints the pti config in use; --diswlog leaves no log copy.
        RunResult r = box.run({"--debug", "--diswlog", "/bin/true"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The live run's text must never be taken as the configuration.
        EXPECT_EQ(r.out.find("the live run"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(user_file ? "[DEBUG] pti config: " + kUser : "[DEBUG] Use default pti config!"),
                  std::string::npos)
            << r.out;
        // The live run still needs a file there (the last text written stands).
        EXPECT_TRUE(file_exists(box.pti_config()));
        // The live run still ends with status 0 after the other run has come and gone.
        EXPECT_EQ(live->end(), 0) << live->output();
        if (user_file)
            etc_holds(kUser)(box);
        else
            etc_empty(box);
    }
}

// What a run killed with SIGKILL left is undone by the next run, which says so
// and then finds the user's own file (or none) as it was.
TEST(TracerRun, AKilledRunsFileIsUndoneByTheNext)
{
    for (bool user_file : {true, false}) {
        SCOPED_TRACE(user_file ? "the user has a file" : "the user has no file");
        TracerSandbox box;
        if (user_file)
            write_file(box.pti_config(), kUser);
        std::unique_ptr<WaitingRun> killed = f_run(box, "killed", "{\"from\": \"the killed run\"}");
        // The run is stopped in the middle, so its own text and any set-aside user file stay
        // behind for the next run to find.
        killed->child().stop();
        RunResult r = box.run({"--debug", "--diswlog", "/bin/true"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // The next run must not print the killed run's text as its own configuration.
        EXPECT_EQ(r.out.find("the killed run\"}\n"), std::string::npos) << r.out;
        // Exactly one warning that the leftover file was removed.
        EXPECT_EQ(lines_with(r.out, "[WARN ] Removed " + box.pti_config() + ": written by the tracer run ").size(),
                  1u)
            << r.out;
        // A put-back warning appears only when there was a user's file to set aside.
        EXPECT_EQ(lines_with(r.out, "[WARN ] Put back the user's " + box.pti_config() + ": set aside as ").size(),
                  user_file ? 1u : 0u)
            << r.out;
        EXPECT_NE(r.out.find(user_file ? "[DEBUG] pti config: " + kUser : "[DEBUG] Use default pti config!"),
                  std::string::npos)
            << r.out;
        if (user_file)
            etc_holds(kUser)(box);
        else
            etc_empty(box);
    }
}

// A copy cut short by a full disk fails the run, and says why.
TEST(TracerRun, LogCopyOnAFullDiskFailsTheRun)
{
    TracerSandbox box;
    const std::string driver_logs = box.home() + "/wqlog/umd";
    RunSpec spec = box.spec({"--qvtx"});
    // When no full file system can be put under the driver log folder, the test is skipped rather
    // than failed.
    if (!on_full_filesystem(spec, driver_logs))
        GTEST_SKIP() << "no mount namespace of our own here: no full disk to copy to";
    // The run is given 60 seconds.
    RunResult r = run_program(spec, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("[ERROR] Copy log failed! Can not write log file " + driver_logs + "/qvTracer_"),
              std::string::npos)
        << r.out;
    // The failing write's reason is the ENOSPC error text.
    EXPECT_NE(r.out.find(".log: No space left on device\n"), std::string::npos) << r.out;
}

// A fifo planted at the copy's name: it is left alone, the copy takes the next
// name, and the run, stopped by a signal, ends.
TEST(TracerRun, FifoAtTheLogCopysNameIsLeftAloneAndTheRunEnds)
{
    TracerSandbox box;
    // --f with a file of the user's in place: it is set aside under a name
    // that holds the run's start stamp, which also names the copy.
    write_file(box.cwd() + "/qvTracer.json", "{\"activity\": []}");
    // This file is set aside by the run and must be back when it ends.
    write_file(box.pti_config(), "the user's own");
    // The target sleeps, which keeps the run alive until it gets a signal.
    RunSpec spec = box.spec({"--f", "--debug", "/bin/sleep", "60"});
    // The console goes to a file, read back when the wait fails.
    spec.out_path = box.home() + "/console";
    Child tracer(spec);
    // The stamp is the 14 characters after this prefix in the set-aside file's name.
    const std::string set_aside = "qvTracer.json.qvTracer-saved-";
    std::string stamp;
    // Polls the etc folder until the set-aside name appears, for up to 30 seconds.
    ASSERT_TRUE(eventually(
        [&] {
            for (const std::string &name : list_dir(box.etc()))
                if (name.compare(0, set_aside.size(), set_aside) == 0)
                    stamp = name.substr(set_aside.size(), 14);
            return !stamp.empty();
        },
        std::chrono::seconds(30)));
    // The copy keeps the log's name: a variant of the stamp's when another run
    // of that second took the first.
    std::string log_name;
    // The run's open descriptors give the path of its log in /tmp.
    const std::string fds = "/proc/" + std::to_string(tracer.pid()) + "/fd";
    for (const std::string &fd : list_dir(fds)) {
        // readlink does not end the text with a NUL, so the string is built from its length, and a
        // failure (n of -1) gives an empty path.
        char target[4096];
        const ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
        const std::string path(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        const std::string first = "/tmp/qvTracer_" + stamp;
        if (path.compare(0, first.size(), first) == 0)
            log_name = path.substr(5);
    }
    // "qvTracer_" is 9 characters and the stamp 14, so the first 23 characters must match.
    ASSERT_EQ(log_name.compare(0, 23, "qvTracer_" + stamp), 0) << log_name;
    const std::string copy = box.home() + "/wqlog/umd/" + log_name;
    // The FIFO is planted before the run makes its copy.
    ASSERT_EQ(mkfifo(copy.c_str(), 0600), 0);
    // SIGTERM must end the run with status 0, not leave it blocked on the FIFO.
    tracer.signal(SIGTERM);
    EXPECT_EQ(tracer.wait(std::chrono::seconds(30)), 0) << read_file(spec.out_path);
    struct stat st;
    // lstat is used so that the FIFO itself is examined, not opened.
    ASSERT_EQ(lstat(copy.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    const std::vector<std::string> copies = list_dir(box.home() + "/wqlog/umd");
    // Two entries: the planted FIFO and the copy under its new name.
    ASSERT_EQ(copies.size(), 2u);
    const std::string taken = copies[0] == log_name ? copies[1] : copies[0];
    // 24 characters are the 23 of the log's name plus "_", so the copy took a numbered variant.
    EXPECT_EQ(taken.compare(0, 24, "qvTracer_" + stamp + "_"), 0) << taken;
    // The copy holds the log's text, its debug lines included.
    EXPECT_NE(read_file(box.home() + "/wqlog/umd/" + taken).find("DEBUG]"), std::string::npos);
    // The user's own file is back in place at the end.
    EXPECT_EQ(read_file(box.pti_config()), "the user's own");
}
