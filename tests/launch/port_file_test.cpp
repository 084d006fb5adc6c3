#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "files.h"
#include "launch.h"
#include "log.h"
#include "log_capture.h"
#include "temp_dir.h"

using namespace qv_test;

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

struct PollCase {
    const char *name;
    std::map<int, int> served_before;
    std::string file;
    std::vector<std::pair<std::string, int>> fresh;  // pid text, port
};

TEST(PortFilePoll, ServesEachNewProcessOnceInLineOrder)
{
    const PollCase cases[] = {
        {"three in one poll", {}, "1 50001\n2 50002\n3 50003\n", {{"1", 50001}, {"2", 50002}, {"3", 50003}}},
        {"same pid twice", {}, "4711 50060\n4711 50061\n", {{"4711", 50060}}},
        {"already served", {{4711, 50060}}, "4711 50060\n4712 50061\n", {{"4712", 50061}}},
        {"last line still being written", {}, "4711 50060\n4712 5", {{"4711", 50060}}},
        {"short lines skipped", {}, "\nport 50060\n4711 50061\n", {{"4711", 50061}}},
        {"leading zeros", {}, "0042 50060\n42 50061\n", {{"0042", 50060}}},
        {"number too big skipped", {}, "1 50001\n99999999999 2\n3 50003\n", {{"1", 50001}, {"3", 50003}}},
        {"empty file", {}, "", {}},
    };
    for (const PollCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::map<int, int> port_map = c.served_before;
        ReportedLines reported;
        std::istringstream file(c.file);
        std::vector<std::pair<std::string, int>> got;
        for (const PortLine &line : new_port_lines(file, port_map, reported)) {
            got.emplace_back(line.pid_text, line.port);
            EXPECT_EQ(port_map.at(line.pid), line.port);
        }
        EXPECT_EQ(got, c.fresh);
    }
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
    std::map<int, int> port_map;
    ReportedLines reported;
    for (size_t poll = 0; poll < 3; ++poll) {
        SCOPED_TRACE(poll);
        std::istringstream in(polls[poll]);
        std::vector<std::pair<std::string, int>> got;
        for (const PortLine &line : new_port_lines(in, port_map, reported))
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
        std::map<int, int> port_map;
        ReportedLines reported;
        std::istringstream in(c.file);
        const bool stopped = serve_new_port_lines(in, port_map, reported, [&](const PortLine &line) {
            EXPECT_EQ(port_map.count(line.pid), 1u);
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
    };
    for (const LookCase &c : cases) {
        SCOPED_TRACE(c.name);
        ReportedLines reported;
        std::istringstream file(c.file);
        EXPECT_EQ(find_port_of(file, c.pid, reported), c.port);
    }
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
