#include <gtest/gtest.h>

#include <chrono>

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
#include "launch.h"
#include "log.h"
#include "log_capture.h"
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

// Readings of one run, the file growing between them: what each one serves
// (pid text, port, registration).
using Served = std::vector<std::tuple<std::string, int, int>>;

Served serve_readings(PortFileState &state, const std::vector<std::string> &readings, bool last_is_final,
                      const std::function<bool(const PortLine &)> &ours = every_process)
{
    Served got;
    for (size_t i = 0; i < readings.size(); ++i) {
        std::istringstream file(readings[i]);
        const bool last = last_is_final && i + 1 == readings.size();
        for (const PortLine &line : new_port_lines(file, state, last, ours))
            got.emplace_back(line.pid_text, line.port, line.registration);
    }
    return got;
}

struct PollCase {
    const char *name;
    std::set<std::pair<int, int>> taken_before;
    std::vector<std::string> readings;
    bool last_is_final;
    Served fresh;
};

TEST(PortFilePoll, ServesEachNewLineOnce)
{
    const PollCase cases[] = {
        {"three in one poll", {}, {"1 50001\n2 50002\n3 50003\n"}, false,
         {{"1", 50001, 1}, {"2", 50002, 1}, {"3", 50003, 1}}},
        {"same line twice", {}, {"4711 50060\n4711 50060\n"}, false, {{"4711", 50060, 1}}},
        {"same line in every reading", {}, {"4711 50060\n", "4711 50060\n4711 50060\n"}, false,
         {{"4711", 50060, 1}}},
        // After exec the same process registers again with a new server.
        {"same pid, another port", {}, {"4711 50060\n", "4711 50060\n4711 50061\n4711 50060\n"}, false,
         {{"4711", 50060, 1}, {"4711", 50061, 2}}},
        {"already taken", {{4711, 50060}}, {"4711 50060\n4712 50061\n"}, false, {{"4712", 50061, 1}}},
        {"short lines skipped", {}, {"\nport 50060\n4711 50061\n"}, false, {{"4711", 50061, 1}}},
        {"leading zeros", {}, {"0042 50060\n42 50060\n"}, false, {{"0042", 50060, 1}}},
        {"number too big skipped", {}, {"1 50001\n99999999999 2\n3 50003\n"}, false,
         {{"1", 50001, 1}, {"3", 50003, 1}}},
        {"empty file", {}, {""}, false, {}},
        // A last line without newline may be torn: it waits until it reads the
        // same twice in a row, or until no reading follows.
        {"last line still being written", {}, {"4711 50060\n4712 5"}, false, {{"4711", 50060, 1}}},
        {"last line completed later", {}, {"4711 5", "4711 50060\n"}, false, {{"4711", 50060, 1}}},
        {"last line grows between readings", {}, {"4711 5", "4711 500", "4711 50060\n"}, false,
         {{"4711", 50060, 1}}},
        {"same unterminated line twice", {}, {"4711 50060", "4711 50060", "4711 50060"}, false,
         {{"4711", 50060, 1}}},
        {"unterminated line in the final reading", {}, {"1 50001\n4711 50060"}, true,
         {{"1", 50001, 1}, {"4711", 50060, 1}}},
        {"unterminated line gets a newline", {}, {"4711 50060", "4711 50060", "4711 50060\n"}, false,
         {{"4711", 50060, 1}}},
        {"readings in between end with a newline", {}, {"4711 50060", "1 50001\n", "4711 50060"}, false,
         {{"1", 50001, 1}}},
    };
    for (const PollCase &c : cases) {
        SCOPED_TRACE(c.name);
        PortFileState state;
        state.taken = c.taken_before;
        EXPECT_EQ(serve_readings(state, c.readings, c.last_is_final), c.fresh);
    }
}

// A line of a process that is not the run's own is decided once: when its
// process id comes back as one of the run's processes, only a line of the new
// process is served.
TEST(PortFilePoll, LineOfAnotherProcessIsPassedOverForGood)
{
    PortFileState state;
    bool ours = false;
    const auto owner = [&](const PortLine &) { return ours; };
    EXPECT_EQ(serve_readings(state, {"4711 50060\n"}, false, owner), Served{});
    ours = true;
    EXPECT_EQ(serve_readings(state, {"4711 50060\n", "4711 50060\n4711 50070\n"}, false, owner),
              (Served{{"4711", 50070, 1}}));
}

// The file grows between polls: targets that register after an unreadable
// line are served, each unreadable line is reported once, and a line is taken
// only once its newline is there.
TEST(PortFilePoll, LaterPollsGoOnAfterAnUnreadableLine)
{
    LogCapture log(LOG_ERROR);
    const std::string polls[] = {
        "1 50001\n99999999999 2\n3 500",
        "1 50001\n99999999999 2\n3 50003\n4 50004\n4711 " + std::string(300, '9') + "\n",
        "1 50001\n99999999999 2\n3 50003\n4 50004\n4711 " + std::string(300, '9') + "\n5 50005\n",
    };
    const std::vector<std::vector<std::pair<std::string, int>>> fresh = {
        {{"1", 50001}},
        {{"3", 50003}, {"4", 50004}},
        {{"5", 50005}},
    };
    PortFileState state;
    for (size_t poll = 0; poll < 3; ++poll) {
        SCOPED_TRACE(poll);
        std::istringstream in(polls[poll]);
        std::vector<std::pair<std::string, int>> got;
        for (const PortLine &line : new_port_lines(in, state, false, every_process))
            got.emplace_back(line.pid_text, line.port);
        EXPECT_EQ(got, fresh[poll]);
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
        PortFileState state;
        std::istringstream in(c.file);
        const bool stopped = serve_new_port_lines(in, state, false, every_process, [&](const PortLine &line) {
            EXPECT_EQ(state.taken.count({line.pid, line.port}), 1u);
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
    int port;
    bool last = false;  // the attach's last look
};

TEST(PortFileLook, FirstLineOfTheProcessGivesItsPort)
{
    const LookCase cases[] = {
        {"found", "10 50001\n4242 50002\n", 4242, 50002},
        {"first of two", "4242 50002\n4242 50003\n", 4242, 50002},
        {"leading zeros", "04242 50002\n", 4242, 50002},
        {"absent", "10 50001\n", 4242, -1},
        {"single number", "4242\n", 4242, -1},
        {"pid as the port", "10 4242\n", 4242, -1},
        {"too big before it", "99999999999 1\n4242 50002\n", 4242, 50002},
        {"too big after it", "4242 50002\n99999999999 1\n", 4242, 50002},
        {"still being written", "10 50001\n4242 5", 4242, -1},
        {"unterminated at the last look", "10 50001\n4242 50002", 4242, 50002, true},
    };
    for (const LookCase &c : cases) {
        SCOPED_TRACE(c.name);
        PortFileState state;
        std::istringstream file(c.file);
        EXPECT_EQ(find_port_of(file, c.pid, state, c.last), c.port);
    }
}

// The same unterminated line in two looks in a row counts as complete.
TEST(PortFileLook, UnterminatedLineReadTwiceGivesItsPort)
{
    PortFileState state;
    const std::string readings[] = {"10 50001\n4242 5", "10 50001\n4242 50002", "10 50001\n4242 50002"};
    const int ports[] = {-1, -1, 50002};
    for (size_t look = 0; look < 3; ++look) {
        SCOPED_TRACE(look);
        std::istringstream file(readings[look]);
        EXPECT_EQ(find_port_of(file, 4242, state, false), ports[look]);
    }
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
    // Before its exec the child's environment is still the test's.
    ASSERT_TRUE(runs_program(sleeper.pid(), "sleep", 30s));
    EXPECT_TRUE(process_environment_holds(sleeper.pid(), "QVTX_TRACER_RUN=0123abcd"));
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
