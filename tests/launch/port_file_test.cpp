#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "child_process.h"
#include "files.h"
#include "free_port.h"
#include "launch.h"
#include "log.h"
#include "log_capture.h"
#include "port_file.h"
#include "registration.h"
#include "run_settings.h"
#include "temp_dir.h"

using namespace qv_test;
using namespace std::chrono_literals;

namespace {

struct LineCase {
    std::string line;
    bool served;
    std::string pid_text;
    int pid;
    int port;
};

TEST(PortLine, TakesTheTwoLeadingDigitRuns)
{
    const LineCase cases[] = {
        {"pid 4711 port 50060", true, "4711", 4711, 50060},
        {"4711 50060", true, "4711", 4711, 50060},
        {"0042 50060", true, "0042", 42, 50060},
        {"4711:50060:7", true, "4711", 4711, 50060},
        {"-4711 +50060", true, "4711", 4711, 50060},
        {"4711", false, "", 0, 0},
        {"pid only", false, "", 0, 0},
        {"", false, "", 0, 0},
        {"2147483647 1", true, "2147483647", 2147483647, 1},
        // Runs of any length: only the two leading ones are converted.
        {"4711 50060 7 " + std::string(100000, '9'), true, "4711", 4711, 50060},
        {std::string(100000, '0') + "42 50060", true, std::string(100000, '0') + "42", 42, 50060},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        PortLine line;
        ASSERT_EQ(parse_port_line(c.line, line), c.served);
        if (!c.served)
            continue;
        EXPECT_EQ(line.pid_text, c.pid_text);
        EXPECT_EQ(line.pid, c.pid);
        EXPECT_EQ(line.port, c.port);
    }
}

TEST(PortLine, NumberThatDoesNotFitThrows)
{
    const std::string cases[] = {
        "2147483648 50060",
        "4711 99999999999",
        "4711 " + std::string(100000, '9'),
    };
    for (const std::string &text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        PortLine line;
        EXPECT_THROW(parse_port_line(text, line), std::out_of_range);
    }
}

bool every_process(const PortLine &)
{
    return true;
}

// The port file of one run, in a folder of the test's own: each content a
// test gives is appended when it extends what the file holds, and replaces
// the file (another file at the path) otherwise.
class PortFile {
public:
    std::string path() const { return dir_ / "qvRpcPort.ini"; }
    void hold(const std::string &content)
    {
        if (content.rfind(content_, 0) == 0) {
            append(content.substr(content_.size()));
        } else {
            write_file(dir_ / "next", content);
            ASSERT_EQ(std::rename((dir_ / "next").c_str(), path().c_str()), 0);
        }
        content_ = content;
    }
    void append(const std::string &more)
    {
        FILE *f = std::fopen(path().c_str(), "ab");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(more.data(), 1, more.size(), f), more.size());
        std::fclose(f);
        content_ += more;
    }
    // The same file, rewritten from its start.
    void rewrite(const std::string &content)
    {
        FILE *f = std::fopen(path().c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(ftruncate(fileno(f), 0), 0);
        ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
        std::fclose(f);
        content_ = content;
    }
    // Deleted, then created again with `content`.
    void recreate(const std::string &content)
    {
        ASSERT_EQ(unlink(path().c_str()), 0);
        write_file(path(), content);
        content_ = content;
    }
    // Opened for one reading, closed with this object.
    struct Reading {
        explicit Reading(const std::string &path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
        ~Reading()
        {
            if (fd >= 0)
                close(fd);
        }
        int fd;
    };

private:
    TempDir dir_;
    std::string content_;
};

// Readings of one run, the file growing between them: what each one serves
// (pid text, port, registration).
using Served = std::vector<std::tuple<std::string, int, int>>;

Served serve_readings(PortFile &file, PortFileState &state, const std::vector<std::string> &readings,
                      bool last_is_final, const std::function<bool(PortLine &)> &ours = every_process)
{
    Served got;
    for (size_t i = 0; i < readings.size(); ++i) {
        file.hold(readings[i]);
        PortFile::Reading reading(file.path());
        EXPECT_GE(reading.fd, 0);
        const bool last = last_is_final && i + 1 == readings.size();
        for (const PortLine &line : new_port_lines(reading.fd, state, last, ours))
            got.emplace_back(line.pid_text, line.port, line.registration);
    }
    return got;
}

struct PollCase {
    const char *name;
    std::string before_the_run;  // the file's content when the run starts ("": no file)
    std::vector<std::string> readings;
    bool last_is_final;
    Served fresh;
};

TEST(PortFilePoll, ServesEachNewLineOnce)
{
    const PollCase cases[] = {
        {"three in one poll", "", {"1 50001\n2 50002\n3 50003\n"}, false,
         {{"1", 50001, 1}, {"2", 50002, 1}, {"3", 50003, 1}}},
        {"same line twice", "", {"4711 50060\n4711 50060\n"}, false, {{"4711", 50060, 1}}},
        {"same line in every reading", "", {"4711 50060\n", "4711 50060\n4711 50060\n"}, false,
         {{"4711", 50060, 1}}},
        // After exec the same process registers again with a new server.
        {"same pid, another port", "", {"4711 50060\n", "4711 50060\n4711 50061\n4711 50060\n"}, false,
         {{"4711", 50060, 1}, {"4711", 50061, 2}}},
        {"lines of earlier processes", "4711 50060\n4712 50061\n", {"4711 50060\n4712 50061\n4713 50062\n"}, false,
         {{"4713", 50062, 1}}},
        // A process id of an earlier line that comes back is another process.
        {"earlier line's pid comes back", "4711 50060\n", {"4711 50060\n4711 50070\n"}, false,
         {{"4711", 50070, 1}}},
        // Being written when the run starts: the part written later is no line of a process.
        {"earlier line being written", "4711 5", {"4711 50060\n4712 50061\n"}, false, {{"4712", 50061, 1}}},
        {"short lines skipped", "", {"\nport 50060\n4711 50061\n"}, false, {{"4711", 50061, 1}}},
        {"leading zeros", "", {"0042 50060\n42 50060\n"}, false, {{"0042", 50060, 1}}},
        {"number too big skipped", "", {"1 50001\n99999999999 2\n3 50003\n"}, false,
         {{"1", 50001, 1}, {"3", 50003, 1}}},
        {"empty file", "", {""}, false, {}},
        // A last line without newline may be torn: it waits until it reads the
        // same twice in a row, or until no reading follows.
        {"last line still being written", "", {"4711 50060\n4712 5"}, false, {{"4711", 50060, 1}}},
        {"last line completed later", "", {"4711 5", "4711 50060\n"}, false, {{"4711", 50060, 1}}},
        {"last line grows between readings", "", {"4711 5", "4711 500", "4711 50060\n"}, false,
         {{"4711", 50060, 1}}},
        {"same unterminated line twice", "", {"4711 50060", "4711 50060", "4711 50060"}, false,
         {{"4711", 50060, 1}}},
        {"unterminated line in the final reading", "", {"1 50001\n4711 50060"}, true,
         {{"1", 50001, 1}, {"4711", 50060, 1}}},
        {"unterminated line gets a newline", "", {"4711 50060", "4711 50060", "4711 50060\n"}, false,
         {{"4711", 50060, 1}}},
        {"decided line gets a newline and more", "", {"4711 50060", "4711 50060", "4711 50060\n1 50001\n"}, false,
         {{"4711", 50060, 1}, {"1", 50001, 1}}},
        // The file replaced in between: the new one is read from its start.
        {"readings in between end with a newline", "", {"4711 50060", "1 50001\n", "4711 50060"}, false,
         {{"1", 50001, 1}}},
        {"file replaced", "", {"1 50001\n", "2 50002\n3 50003\n"}, false,
         {{"1", 50001, 1}, {"2", 50002, 1}, {"3", 50003, 1}}},
    };
    for (const PollCase &c : cases) {
        SCOPED_TRACE(c.name);
        PortFile file;
        PortFileState state;
        if (!c.before_the_run.empty()) {
            file.hold(c.before_the_run);
            PortFile::Reading reading(file.path());
            skip_existing_lines(reading.fd, state.cursor);
        }
        EXPECT_EQ(serve_readings(file, state, c.readings, c.last_is_final), c.fresh);
    }
}

// Each reading takes only what was appended since the one before, and what
// the run keeps does not grow with the lines it reads. A file that got
// shorter, or was written anew to the same length, is read from its start.
TEST(PortFilePoll, ReadsOnlyWhatWasAppended)
{
    PortFile file;
    PortFileState state;
    std::string others;
    for (int i = 0; i < 10000; ++i)
        others += std::to_string(100000 + i) + " " + std::to_string(30000 + i % 30000) + "\n";
    const auto ours = [](const PortLine &line) { return line.pid < 100000; };
    EXPECT_EQ(serve_readings(file, state, {others, others + "1 50001\n"}, false, ours), (Served{{"1", 50001, 1}}));
    EXPECT_EQ(state.served.size(), 1u);
    EXPECT_EQ(state.cursor.offset, static_cast<off_t>(others.size() + 8));

    // Same length, same file: written anew.
    file.rewrite(others + "2 50002\n");
    EXPECT_EQ(serve_readings(file, state, {others + "2 50002\n"}, false, ours), (Served{{"2", 50002, 1}}));
    // Shorter: the file was started again.
    file.rewrite("3 50003\n");
    EXPECT_EQ(serve_readings(file, state, {"3 50003\n"}, false, ours), (Served{{"3", 50003, 1}}));
    EXPECT_EQ(serve_readings(file, state, {"3 50003\n1 50001\n4 50004\n"}, false, ours),
              (Served{{"4", 50004, 1}}));
}

// Between two readings the file is emptied and written anew, or deleted and
// created again (on ext4 mostly under the inode number it had), as long as it
// was or longer: every line of the new file is read.
TEST(PortFilePoll, FileWrittenAnewIsReadFromItsStart)
{
    struct Case {
        const char *name;
        bool deleted;  // otherwise emptied in place
        std::string second;
        Served fresh;
    } cases[] = {
        {"emptied, refilled to its old length", false, "3 50003\n4 50004\n", {{"3", 50003, 1}, {"4", 50004, 1}}},
        {"emptied, refilled longer", false, "3 50003\n4 50004\n5 50005\n",
         {{"3", 50003, 1}, {"4", 50004, 1}, {"5", 50005, 1}}},
        {"deleted, created again as long", true, "3 50003\n4 50004\n", {{"3", 50003, 1}, {"4", 50004, 1}}},
        {"deleted, created again longer", true, "3 50003\n4 50004\n5 50005\n",
         {{"3", 50003, 1}, {"4", 50004, 1}, {"5", 50005, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PortFile file;
        PortFileState state;
        EXPECT_EQ(serve_readings(file, state, {"1 50001\n2 50002\n"}, false),
                  (Served{{"1", 50001, 1}, {"2", 50002, 1}}));
        if (c.deleted)
            file.recreate(c.second);
        else
            file.rewrite(c.second);
        EXPECT_EQ(serve_readings(file, state, {c.second}, false), c.fresh);
        // Appended to afterwards, it is read on from there.
        EXPECT_EQ(serve_readings(file, state, {c.second + "6 50006\n"}, false), (Served{{"6", 50006, 1}}));
    }
}

// A line that `ours` names by another process id (the id the tracer sees
// for a process that wrote the id it has in a namespace of its own) is served
// under that id, once per port, its registrations counted under it.
TEST(PortFilePoll, LineNamedByAnotherIdIsServedOnceUnderIt)
{
    PortFile file;
    PortFileState state;
    const auto renamed = [](PortLine &line) {
        if (line.pid == 1) {
            line.pid = 4711;
            line.pid_text = "4711";
        }
        return true;
    };
    EXPECT_EQ(serve_readings(file, state, {"1 50001\n", "1 50001\n1 50001\n4711 50001\n1 50002\n"}, false, renamed),
              (Served{{"4711", 50001, 1}, {"4711", 50002, 2}}));
}

// A line of a process that is not the run's own is decided once: when its
// process id comes back as one of the run's processes, only a line of the new
// process is served.
TEST(PortFilePoll, LineOfAnotherProcessIsPassedOverForGood)
{
    PortFile file;
    PortFileState state;
    bool ours = false;
    const auto owner = [&](const PortLine &) { return ours; };
    EXPECT_EQ(serve_readings(file, state, {"4711 50060\n"}, false, owner), Served{});
    ours = true;
    EXPECT_EQ(serve_readings(file, state, {"4711 50060\n", "4711 50060\n4711 50070\n"}, false, owner),
              (Served{{"4711", 50070, 1}}));
}

// The file grows between polls: targets that register after an unreadable
// line are served, each unreadable line is reported once, and a line is taken
// only once its newline is there.
TEST(PortFilePoll, LaterPollsGoOnAfterAnUnreadableLine)
{
    LogCapture log(LOG_ERROR);
    const std::vector<std::string> polls = {
        "1 50001\n99999999999 2\n3 500",
        "1 50001\n99999999999 2\n3 50003\n4 50004\n4711 " + std::string(300, '9') + "\n",
        "1 50001\n99999999999 2\n3 50003\n4 50004\n4711 " + std::string(300, '9') + "\n5 50005\n",
    };
    const std::vector<Served> fresh = {
        {{"1", 50001, 1}},
        {{"3", 50003, 1}, {"4", 50004, 1}},
        {{"5", 50005, 1}},
    };
    PortFile file;
    PortFileState state;
    for (size_t poll = 0; poll < 3; ++poll) {
        SCOPED_TRACE(poll);
        EXPECT_EQ(serve_readings(file, state, {polls[poll]}, false), fresh[poll]);
    }
    // One report per unreadable line, however often it was read.
    const std::vector<std::string> reports = lines_with(log.text(), "ERROR]");
    ASSERT_EQ(reports.size(), 2u) << log.text();
    for (const std::string &line : reports)
        EXPECT_EQ(line.substr(line.find(']') + 1), "ini exception occurred: stoi");
}

// Each process is served as its line is read: a number that does not fit is
// reported after the lines before it were served, and an RPC child (serve
// returns true) reads no further line.
TEST(PortFilePoll, ServesWhileReading)
{
    struct Case {
        const char *name;
        std::string file;
        std::string stop_at;  // pid text whose serve returns true
        bool stopped;
        std::string order;
    } cases[] = {
        {"failure after two lines", "1 50001\n2 50002\n99999999999 2\n3 50003\n", "", false,
         "serve 1\nserve 2\nini exception occurred: stoi\nserve 3\n"},
        {"RPC child stops reading", "1 50001\n2 50002\n99999999999 2\n", "1", true, "serve 1\n"},
        {"every line served", "1 50001\n2 50002\n", "", false, "serve 1\nserve 2\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sink per case: the text of earlier cases stays in the old one.
        LogCapture log(LOG_ERROR);
        PortFile file;
        file.hold(c.file);
        PortFileState state;
        PortFile::Reading reading(file.path());
        const bool stopped =
            serve_new_port_lines(reading.fd, state, false, every_process, [&](const PortLine &line) {
                // Recorded before the fork: the RPC child's copy holds it as well.
                EXPECT_EQ(state.served.at(line.pid), std::vector<int>{line.port});
                log_log(LOG_ERROR, "serve %s", line.pid_text.c_str());
                return line.pid_text == c.stop_at;
            });
        EXPECT_EQ(stopped, c.stopped);
        std::string order;
        std::istringstream lines(log.text());
        for (std::string l; std::getline(lines, l);)
            order += l.substr(l.find(']') + 1) + "\n";
        EXPECT_EQ(order, c.order);
    }
}

struct LookCase {
    const char *name;
    std::string file;
    int pid;
    std::vector<int> ports;  // of the process's lines, the newest line's last
    bool last = false;       // the attach's last look
};

TEST(PortFileLook, NotesThePortsOfTheProcessNewestLast)
{
    const LookCase cases[] = {
        {"found", "10 50001\n4242 50002\n", 4242, {50002}},
        {"two registrations", "4242 50002\n4242 50003\n", 4242, {50002, 50003}},
        {"an older port again", "4242 50002\n4242 50003\n4242 50002\n", 4242, {50003, 50002}},
        {"leading zeros", "04242 50002\n", 4242, {50002}},
        {"absent", "10 50001\n", 4242, {}},
        {"single number", "4242\n", 4242, {}},
        {"pid as the port", "10 4242\n", 4242, {}},
        {"too big before it", "99999999999 1\n4242 50002\n", 4242, {50002}},
        {"too big after it", "4242 50002\n99999999999 1\n", 4242, {50002}},
        {"still being written", "10 50001\n4242 5", 4242, {}},
        {"unterminated at the last look", "10 50001\n4242 50002", 4242, {50002}, true},
    };
    for (const LookCase &c : cases) {
        SCOPED_TRACE(c.name);
        PortFile file;
        file.hold(c.file);
        ProcessLines lines;
        PortFile::Reading reading(file.path());
        note_lines_of(reading.fd, c.pid, lines, c.last);
        EXPECT_EQ(lines.ports, c.ports);
    }
}

// Later looks read what was appended; the same unterminated line in two looks
// in a row counts as complete.
TEST(PortFileLook, LaterLooksAddTheNewLines)
{
    PortFile file;
    ProcessLines lines;
    const std::string readings[] = {"10 50001\n4242 5", "10 50001\n4242 50002", "10 50001\n4242 50002",
                                    "10 50001\n4242 50002\n4242 50003\n"};
    const std::vector<int> ports[] = {{}, {}, {50002}, {50002, 50003}};
    for (size_t look = 0; look < 4; ++look) {
        SCOPED_TRACE(look);
        file.hold(readings[look]);
        PortFile::Reading reading(file.path());
        note_lines_of(reading.fd, 4242, lines, false);
        EXPECT_EQ(lines.ports, ports[look]);
    }
}

// A process's own listening sockets, not those of another process of the
// same network namespace, nor its sockets that do not listen.
TEST(ListeningPorts, OnlyTheProcessesOwnListeningSockets)
{
    const auto listener = qv_test::loopback_listener;
    // Another process's listener, forked before this process opens its own
    // (a forked process holds its parent's sockets too); it reports its port,
    // then waits to be ended.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        int port = 0;
        const int fd = listener(port);
        if (fd < 0 || write(report[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port))
            _exit(1);
        pause();
        _exit(0);
    }
    close(report[1]);
    int other_port = 0;
    ASSERT_EQ(read(report[0], &other_port, sizeof other_port), static_cast<ssize_t>(sizeof other_port));
    close(report[0]);

    int own_port = 0;
    const int own = listener(own_port);
    ASSERT_GE(own, 0);
    // Bound, not listening.
    const int idle = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 idle_addr{};
    idle_addr.sin6_family = AF_INET6;
    idle_addr.sin6_addr = in6addr_loopback;
    socklen_t idle_size = sizeof idle_addr;
    ASSERT_EQ(bind(idle, reinterpret_cast<sockaddr *>(&idle_addr), idle_size), 0);
    ASSERT_EQ(getsockname(idle, reinterpret_cast<sockaddr *>(&idle_addr), &idle_size), 0);
    // An IPv6 listener of the process.
    const int own6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 addr6{};
    addr6.sin6_family = AF_INET6;
    addr6.sin6_addr = in6addr_loopback;
    socklen_t size6 = sizeof addr6;
    ASSERT_EQ(bind(own6, reinterpret_cast<sockaddr *>(&addr6), size6), 0);
    ASSERT_EQ(listen(own6, 1), 0);
    ASSERT_EQ(getsockname(own6, reinterpret_cast<sockaddr *>(&addr6), &size6), 0);

    std::set<int> mine;
    EXPECT_TRUE(listening_ports(getpid(), mine));
    std::set<int> theirs;
    EXPECT_TRUE(listening_ports(other, theirs));
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    EXPECT_EQ(mine.count(own_port), 1u);
    EXPECT_EQ(mine.count(ntohs(addr6.sin6_port)), 1u);
    EXPECT_EQ(mine.count(ntohs(idle_addr.sin6_port)), 0u);
    EXPECT_EQ(mine.count(other_port), 0u);
    EXPECT_EQ(theirs, std::set<int>{other_port});
    std::set<int> none;
    EXPECT_FALSE(listening_ports(other, none));  // reaped: gone
    EXPECT_TRUE(none.empty());
    close(own);
    close(own6);
    close(idle);
}

// Second and later registrations of a process id get traces named after the
// first one's, sorting after it.
TEST(PortFilePoll, TracePrefixNamesTheRegistration)
{
    output_name = "tr";
    PortLine line;
    line.pid_text = "0042";
    EXPECT_EQ(trace_prefix(line), "tr-0042");
    line.registration = 2;
    EXPECT_EQ(trace_prefix(line), "tr-0042_2");
    EXPECT_LT(std::string("tr-0042.json"), std::string("tr-0042_2.json"));
    EXPECT_LT(std::string("tr-0042.pftrace"), std::string("tr-0042_2.json"));
}

TEST(ProcessEnvironment, HoldsOnlyTheExactEntry)
{
    RunSpec spec;
    spec.argv = {"/bin/sleep", "60"};
    spec.env = {"PATH=/usr/bin:/bin", "QVTX_TRACER_RUN=0123abcd", "OTHER=1"};
    Child sleeper(spec);
    ASSERT_GT(sleeper.pid(), 0);
    // Before its exec the child's environment is still the test's, and the
    // exec shows the new program's name before its environment.
    ASSERT_TRUE(runs_program(sleeper.pid(), "sleep", 30s));
    EXPECT_TRUE(eventually([&] { return process_environment_holds(sleeper.pid(), "QVTX_TRACER_RUN=0123abcd"); }, 30s));
    EXPECT_TRUE(process_environment_holds(sleeper.pid(), "OTHER=1"));
    EXPECT_FALSE(process_environment_holds(sleeper.pid(), "QVTX_TRACER_RUN=0123abc"));
    EXPECT_FALSE(process_environment_holds(sleeper.pid(), "QVTX_TRACER_RUN=0123abcde"));
    EXPECT_FALSE(process_environment_holds(sleeper.pid(), "QVTX_TRACER_RUN"));
    const pid_t gone = sleeper.pid();
    sleeper.stop();
    EXPECT_FALSE(process_environment_holds(gone, "QVTX_TRACER_RUN=0123abcd"));
}

TEST(PrintOpenError, ReportsTheOpenFailure)
{
    LogCapture log(LOG_DEBUG | LOG_ERROR);
    TempDir dir;
    const std::string missing = dir / "qvRpcPort.ini";
    ASSERT_EQ(std::fopen(missing.c_str(), "r"), nullptr);
    print_open_error(missing);
    const std::string text = log.text();
    EXPECT_NE(text.find("DEBUG]port file name: " + missing + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR]Failed to open port file , error: No such file or directory, errno: 2\n"),
              std::string::npos)
        << text;
}

}  // namespace
