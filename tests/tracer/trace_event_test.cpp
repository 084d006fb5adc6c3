// The JSON trace file: head, tail and the two event writers, byte for byte.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cJSON.h"
#include "child_process.h"
#include "trace_event.h"
#include "trace_files.h"
#include "files.h"
#include "temp_dir.h"

using qv_test::read_file;
using qv_test::run_in_child;
using qv_test::TempDir;
using namespace std::chrono_literals;

namespace {

// The exact bytes that write_trace_head must produce: the opening of the object and of the
// traceEvents array, then one metadata event. It ends without a comma, so each event writer must
// begin its event with ",".
const char kHead[] =
    "{\n"
    "\"traceEvents\": [\n"
    "{\n"
    "\t\"args\":\t{\n"
    "\t\t\"name\":\t\"RB5\",\n"
    "\t\t\"version\":\t\"0.0.1\"\n"
    "\t},\n"
    "\t\"cat\":\t\"__metadata\",\n"
    "\t\"ph\":\t\"M\",\n"
    "\t\"name\":\t\"process_name\",\n"
    "\t\"pid\":\t2\n"
    "}";

// Builds a slice whose members are all fixed except the phase and the pid, so the expected texts
// below differ only where those two do.
std::unique_ptr<SLICE_DATA> make_slice(const char *ph, uint16_t pid)
{
    auto s = std::make_unique<SLICE_DATA>();
    copy_text_field(s->name, "k");
    copy_text_field(s->cat, "c");
    copy_text_field(s->ph, ph);
    s->ts = 100;
    s->dur = 5;
    s->pid = pid;
    s->tid = 7;
    return s;
}

// Runs `write` between the head and the tail of a fresh trace file and returns
// the bytes written between them.
template <typename Fn>
std::string events_of(Fn write)
{
    // Each call writes a new file in its own temporary folder, so no bytes carry over from one
    // call to the next.
    TempDir dir;
    const std::string path = dir / "t.json";
    TraceOut f;
    EXPECT_TRUE(open_trace_out(f, path, 0644));
    write_trace_head(f);
    write(f);
    write_trace_tail(f);
    EXPECT_TRUE(close_trace_out(f));
    std::string text = read_file(path);
    const std::string tail = "]\n}";
    // sizeof counts the terminating NUL, so one is subtracted to get the length of the head text.
    EXPECT_EQ(text.substr(0, sizeof kHead - 1), kHead);
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // Returns what lies between the head and the tail. If only head and tail were written, this is
    // the empty string.
    return text.substr(sizeof kHead - 1, text.size() - (sizeof kHead - 1) - tail.size());
}

}  // namespace

TEST(TraceFile, WithoutEventsIsHeadMetadataAndTail)
{
    // With no events, the head is followed directly by the tail, so the output is valid JSON with
    // a single metadata event.
    EXPECT_EQ(events_of([](TraceOut &) {}), "");
}

TEST(TraceFile, TimedEventMembersAndCategoryByLane)
{
    // The expected bytes show that pids 2 and 258 get a "cat" member and pids 1 and 5 do not. They
    // also show that a payload appears as a formatted "payload" object inside args.
    struct Case {
        uint16_t pid;
        const char *payload;  // unformatted JSON or null
        const char *bytes;
    } cases[] = {
        {2, nullptr,
         ",{\n\t\"args\":\t{\n\t\t\"a\":\t1\n\t},\n\t\"ph\":\t\"X\",\n\t\"ts\":\t100,\n\t\"dur\":\t5,\n"
         "\t\"name\":\t\"k\",\n\t\"pid\":\t2,\n\t\"cat\":\t\"c\",\n\t\"tid\":\t7\n}\n"},
        {258, nullptr,
         ",{\n\t\"args\":\t{\n\t\t\"a\":\t1\n\t},\n\t\"ph\":\t\"X\",\n\t\"ts\":\t100,\n\t\"dur\":\t5,\n"
         "\t\"name\":\t\"k\",\n\t\"pid\":\t258,\n\t\"cat\":\t\"c\",\n\t\"tid\":\t7\n}\n"},
        {1, nullptr,
         ",{\n\t\"args\":\t{\n\t\t\"a\":\t1\n\t},\n\t\"ph\":\t\"X\",\n\t\"ts\":\t100,\n\t\"dur\":\t5,\n"
         "\t\"name\":\t\"k\",\n\t\"pid\":\t1,\n\t\"tid\":\t7\n}\n"},
        {5, "{\"p\":[1,2]}",
         ",{\n\t\"args\":\t{\n\t\t\"a\":\t1,\n\t\t\"payload\":\t{\n\t\t\t\"p\":\t[1, 2]\n\t\t}\n\t},\n"
         "\t\"ph\":\t\"X\",\n\t\"ts\":\t100,\n\t\"dur\":\t5,\n"
         "\t\"name\":\t\"k\",\n\t\"pid\":\t5,\n\t\"tid\":\t7\n}\n"},
    };
    for (const Case &c : cases) {
        std::string bytes = events_of([&](TraceOut &f) {
            auto s = make_slice("X", c.pid);
            To_JsonFile(f, *s, cJSON_Parse("{\"a\":1}"), c.payload ? cJSON_Parse(c.payload) : nullptr);
        });
        // Streams the pid, so a failure shows which case it was.
        EXPECT_EQ(bytes, c.bytes) << c.pid;
    }
}

// Events of every size come out as the same bytes, also around and beyond
// the sizes that the writer prints into its reused room, and small events
// after a large one.
TEST(TraceFile, EventsOfAnySizeKeepTheirBytes)
{
    // The 171 consecutive lengths from 16250 to 16420 cover each size on both sides of the edge.
    // The lengths 40000 and 70000 lie far beyond it, and each large event is followed by a 10-byte
    // one.
    std::vector<std::size_t> lengths = {10};
    for (std::size_t n = 16250; n <= 16420; ++n)
        lengths.push_back(n);
    for (std::size_t n : {40000, 10, 16330, 70000, 10})
        lengths.push_back(n);
    std::string expected;
    for (std::size_t n : lengths)
        expected += ",{\n\t\"args\":\t{\n\t\t\"v\":\t\"" + std::string(n, 'v') +
                    "\"\n\t},\n\t\"ph\":\t\"X\",\n\t\"ts\":\t100,\n\t\"dur\":\t5,\n"
                    "\t\"name\":\t\"k\",\n\t\"pid\":\t2,\n\t\"cat\":\t\"c\",\n\t\"tid\":\t7\n}\n";
    std::string bytes = events_of([&](TraceOut &f) {
        auto s = make_slice("X", 2);
        for (std::size_t n : lengths) {
            cJSON *args = cJSON_CreateObject();
            cJSON_AddStringToObject(args, "v", std::string(n, 'v').c_str());
            To_JsonFile(f, *s, args, nullptr);
        }
    });
    // Compared with == so that a mismatch prints one short line and not two texts of several
    // hundred kilobytes.
    EXPECT_TRUE(bytes == expected) << "the event bytes differ";
}

TEST(TraceFile, TimesAreTheFieldBitsReadAsSigned)
{
    std::string bytes = events_of([](TraceOut &f) {
        auto s = make_slice("X", 2);
        // 2^63 as uint64 has the same bits as INT64_MIN, and 2^64−1 has the bits of −1. The writer
        // is expected to print those signed values.
        s->ts = 9223372036854775808ULL;  // 2^63
        s->dur = 18446744073709551615ULL;
        To_JsonFile(f, *s, cJSON_CreateObject(), nullptr);
    });
    // Only the ts and dur lines are checked, so the test does not depend on the rest of the event.
    EXPECT_NE(bytes.find("\t\"ts\":\t-9223372036854775808,\n\t\"dur\":\t-1,\n"), std::string::npos) << bytes;
}

// Both cases set bp to "e", but only the finish event "f" is expected to print a "bp" member. The
// start event "s" leaves it out.
TEST(TraceFile, FlowEventsStartAndFinish)
{
    struct Case {
        const char *ph;
        int64_t id;
        const char *bytes;
    } cases[] = {
        {"s", 50331653,
         ",{\n\t\"ph\":\t\"s\",\n\t\"id\":\t50331653,\n\t\"ts\":\t100,\n\t\"name\":\t\"Launch\",\n"
         "\t\"pid\":\t1,\n\t\"cat\":\t\"Launch\",\n\t\"tid\":\t7\n}\n"},
        {"f", -16777211,
         ",{\n\t\"ph\":\t\"f\",\n\t\"id\":\t-16777211,\n\t\"ts\":\t100,\n\t\"name\":\t\"Launch\",\n"
         "\t\"pid\":\t1,\n\t\"bp\":\t\"e\",\n\t\"cat\":\t\"Launch\",\n\t\"tid\":\t7\n}\n"},
    };
    for (const Case &c : cases) {
        std::string bytes = events_of([&](TraceOut &f) {
            auto s = make_slice(c.ph, 1);
            copy_text_field(s->name, "Launch");
            copy_text_field(s->cat, "Launch");
            copy_text_field(s->bp, "e");
            s->id = c.id;
            Flow_To_JsonFile(f, *s);
        });
        EXPECT_EQ(bytes, c.bytes) << c.ph;
    }
}

// Parsing the whole file confirms that the head, the events with their leading commas and the tail
// make one valid document. The count of 3 is the metadata event plus the two slices.
TEST(TraceFile, TwoEventsMakeValidJson)
{
    TempDir dir;
    const std::string path = dir / "t.json";
    TraceOut f;
    ASSERT_TRUE(open_trace_out(f, path, 0644));
    write_trace_head(f);
    auto s = make_slice("X", 2);
    To_JsonFile(f, *s, cJSON_CreateObject(), nullptr);
    To_JsonFile(f, *s, cJSON_CreateObject(), nullptr);
    write_trace_tail(f);
    ASSERT_TRUE(close_trace_out(f));
    cJSON *doc = cJSON_Parse(read_file(path).c_str());
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(doc, "traceEvents")), 3);
    cJSON_Delete(doc);
}

// copy_text_field keeps at most field − 1 bytes and always ends them with a NUL. For example,
// "abcd" in a field of 4 keeps "abc". The text is also cut before a multibyte character that would
// not fit whole.
TEST(TraceFile, TextsAreCutToTheirField)
{
    struct Case {
        std::string text;
        std::size_t field;
        std::string kept;
    } cases[] = {
        {"abc", 4, "abc"},
        {"abcd", 4, "abc"},
        {"", 4, ""},
        {"a\xC3\xA9z", 3, "a"},             // no half of the two-byte character
        {"a\xC3\xA9z", 4, "a\xC3\xA9"},
        {std::string(30000, 'n'), 20480, std::string(20479, 'n')},
    };
    for (const Case &c : cases) {
        // The guard '#' sits at index field. It must survive, which shows the copy never goes past
        // the given size.
        std::string field(c.field + 1, '#');  // one guard byte after the field
        copy_text_field(&field[0], c.field, c.text.c_str());
        EXPECT_EQ(std::string(field.c_str()), c.kept);
        EXPECT_EQ(field.back(), '#') << "written beyond the field";
    }
}

// A write that fails (here the file size limit, met half-way through a text)
// ends the writing: what comes after is not written, even once it could be,
// and the close reports the file as not written completely.
TEST(TraceFile, AFailedWriteEndsTheWritingAndTheCloseReportsIt)
{
    TempDir dir;
    const std::string path = dir / "t.json";
    // Runs in a child process because it changes the SIGXFSZ disposition and the file-size limit,
    // which would otherwise affect the rest of the test run.
    const int state = run_in_child(
        [&] {
            // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
            // process.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit;
            getrlimit(RLIMIT_FSIZE, &limit);
            const rlimit unlimited = limit;
            // A limit of 10 bytes means the first 8-byte write fits. The second write gets only
            // "ij" in before the next write fails.
            limit.rlim_cur = 10;
            TraceOut out;
            if (!open_trace_out(out, path, 0644) || setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return 1;
            write_all(out, "abcdefgh", 8);
            if (out.failed)
                return 2;
            write_all(out, "ijklmnop", 8);
            if (!out.failed)
                return 3;
            // The limit is lifted again, so only the earlier failure can keep "qr" out of the
            // file.
            setrlimit(RLIMIT_FSIZE, &unlimited);
            write_all(out, "qr", 2);
            return close_trace_out(out) ? 4 : 0;
        },
        30s);
    EXPECT_EQ(state, 0);
    // Exactly the 10 bytes that fitted under the limit, and nothing from after the failure.
    EXPECT_EQ(read_file(path), "abcdefghij");
}

namespace {

// Atomic because the signal handler increments it while the main thread reads it.
std::atomic<int> g_alarms{0};

void count_alarm(int)
{
    ++g_alarms;
}

}  // namespace

// Signals that interrupt a write that waits for room (a pipe read slowly)
// cut it short or make it fail with EINTR: the text still arrives whole.
TEST(TraceFile, InterruptedWritesArriveWhole)
{
    const int state = run_in_child(
        [] {
            int fds[2];
            if (pipe(fds) != 0)
                return 1;
            struct sigaction action {};
            action.sa_handler = count_alarm;  // no SA_RESTART: the write returns
            sigaction(SIGALRM, &action, nullptr);
            // One MiB in a repeating 23-letter pattern, many times the pipe's buffer. A lost,
            // repeated or shifted piece makes the final comparison fail.
            std::string text(1 << 20, '\0');
            for (std::size_t i = 0; i < text.size(); ++i)
                text[i] = static_cast<char>('a' + i % 23);
            std::string arrived;
            std::thread reader([&] {
                sigset_t alarm;
                sigemptyset(&alarm);
                sigaddset(&alarm, SIGALRM);
                // The reader blocks SIGALRM, so the alarms are delivered to the writing thread and
                // interrupt its blocked writes.
                pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
                char chunk[4096];
                ssize_t n;
                while ((n = read(fds[0], chunk, sizeof chunk)) > 0) {
                    arrived.append(chunk, static_cast<std::size_t>(n));
                    // The pause after each read keeps the pipe full, so write_all keeps waiting
                    // for room while the alarms arrive.
                    const timespec pause{0, 50000};
                    nanosleep(&pause, nullptr);
                }
            });
            // Fires every 100 µs for as long as the write lasts.
            const itimerval every{{0, 100}, {0, 100}};
            setitimer(ITIMER_REAL, &every, nullptr);
            TraceOut out;
            // Uses the pipe's descriptor directly, without open_trace_out, so only write_all is
            // tested.
            out.fd = fds[1];
            write_all(out, text.data(), text.size());
            const itimerval off{};
            setitimer(ITIMER_REAL, &off, nullptr);
            // Closing the write end gives the reader end of file, which ends its loop so join
            // returns.
            close(fds[1]);
            reader.join();
            close(fds[0]);
            // No alarm at all means no write was interrupted, so the test proves nothing and fails
            // with its own status.
            if (g_alarms == 0)
                return 2;
            if (out.failed)
                return 3;
            return arrived == text ? 0 : 4;
        },
        30s);
    EXPECT_EQ(state, 0);
}
