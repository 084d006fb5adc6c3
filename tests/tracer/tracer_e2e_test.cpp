// End to end: an independent launch of qvTracer against sample programs of
// the platform stand-in writes a JSON trace and a ".pftrace" holding every
// record the program emitted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cJSON.h"
#include "convert_util.h"
#include "files.h"
#include "free_port.h"
#include "pftrace_reader.h"
#include "tracer_run.h"

using namespace qv_test;
using namespace tracer_test;
using namespace std::chrono_literals;

namespace {

std::string member(const std::string &event, const char *key)
{
    cJSON *e = cJSON_Parse(event.c_str());
    cJSON *m = cJSON_GetObjectItem(e, key);
    std::string text = m && cJSON_IsString(m) ? m->valuestring : "";
    cJSON_Delete(e);
    return text;
}

// Replays `lines` (one batch text each) into an independent launch that must
// end well on its own, and compares its events in both traces.
void expect_replay_converted(const std::string &lines, const std::vector<std::string> &expected_events)
{
    TracerSandbox box;
    const int port = free_port();
    write_file(box.home() + "/batches.txt", lines);
    Child target(traced_program(box, port, {platform_program("qv_replay"), box.home() + "/batches.txt"}));
    RunResult r = box.run(independent_launch(port), {}, {}, 30);
    EXPECT_FALSE(r.timed_out) << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(target.wait(30s), 0);

    const std::string dir = output_folder(box);
    EXPECT_EQ(trace_events(dir + "/tracer_out.json"), expected_events);
    std::vector<DecodedSlice> slices;
    ASSERT_TRUE(read_pftrace(dir + "/tracer_out.pftrace", slices));
    EXPECT_EQ(slices.size(), expected_events.size());
}

}  // namespace

TEST(EndToEnd, ReplayedBatchesReachBothTraces)
{
    TracerSandbox box;
    const int port = free_port();
    write_file(box.home() + "/batches.txt",
               R"([{"pid":1,"name":"qvLaunchKernel","cat":"api","ph":"X","ts":10,"dur":5,"args":{"thread_id":7,"co_id":5,"launch":true}}])"
               "\n[]\n"
               R"([{"pid":2,"name":"vec_kernel","tid":3,"cat":"kern","ph":"X","ts":20,"dur":3,"args":{"device_id":1,"stream_id":4,"co_id":5,"launch":true}},)"
               R"({"pid":3,"name":"copy","cat":"c","ph":"X","ts":30,"dur":4,"args":{"kind":1,"copy_kind":2,"src_kind":3,"dst_kind":1,"stream_id":2}},)"
               R"({"pid":4,"name":"bad class"},)"
               R"({"pid":0,"name":"late","cat":"misc","ph":"X","ts":0,"dur":9,"args":{}}])"
               "\n");
    Child target(traced_program(box, port, {platform_program("qv_replay"), box.home() + "/batches.txt"}));
    RunResult r = box.run(independent_launch(port));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(target.wait(60s), 0);
    EXPECT_NE(r.out.find("[INFO ] Independ launch"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[INFO ] Rpc connection established!"), std::string::npos) << r.out;

    const std::string dir = output_folder(box);
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"tracer_out.json", "tracer_out.pftrace"}));
    EXPECT_NE(r.out.find("[INFO ] Output file: \t" + dir + "/tracer_out.json"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[INFO ] Output file: \t" + dir + "/tracer_out.pftrace"), std::string::npos) << r.out;
    const std::vector<std::string> expected_events = {
        R"({"args":{"thread_id":7,"co_id":5,"launch":true},"ph":"X","ts":10,"dur":5,"name":"qvLaunchKernel","pid":1,"tid":7})",
        R"({"ph":"s","id":5,"ts":10,"name":"Launch","pid":1,"cat":"Launch","tid":7})",
        R"({"args":{"device_id":1,"stream_id":4,"co_id":5,"launch":true},"ph":"X","ts":20,"dur":3,"name":"vec_kernel","pid":258,"cat":"4","tid":1024})",
        R"({"ph":"f","id":5,"ts":20,"name":"Launch","pid":258,"bp":"e","cat":"Launch","tid":1024})",
        R"~({"args":{"kind":1,"copy_kind":2,"src_kind":3,"dst_kind":1,"stream_id":2},"ph":"X","ts":30,"dur":4,"name":"memcpy DTOH(device,pageable)","pid":3,"cat":"2","tid":2})~",
        R"({"args":{},"ph":"A","ts":0,"dur":9,"name":"late","pid":0,"cat":"misc","tid":0})",
    };
    EXPECT_EQ(trace_events(dir + "/tracer_out.json"), expected_events);

    std::vector<DecodedSlice> slices;
    ASSERT_TRUE(read_pftrace(dir + "/tracer_out.pftrace", slices));
    std::vector<std::string> got;
    for (const DecodedSlice &s : slices)
        got.push_back(s.str());
    const std::vector<std::string> expected_slices = {
        "1/7 qvLaunchKernel [] X ts=10 dur=0 flows=5; args=thread_id=7;co_id=5;launch=1;",
        "258/1024 vec_kernel [4] X ts=20 dur=0 flows=5; args=device_id=1;stream_id=4;co_id=5;launch=1;",
        "3/2 memcpy DTOH(device,pageable) [2] X ts=30 dur=0 flows= "
        "args=kind=1;copy_kind=2;src_kind=3;dst_kind=1;stream_id=2;",
        "0/0 late [] A ts=0 dur=0 flows= args=",
    };
    EXPECT_EQ(got, expected_slices);
}

// Names are passed through as bytes: a batch that is not valid UTF-8 neither
// stops the capture nor is changed on its way to the trace.
TEST(EndToEnd, BatchThatIsNotUtf8IsWrittenUnchanged)
{
    expect_replay_converted(
        R"([{"pid":0,"name":"before","cat":"c","ph":"X","ts":10,"dur":5,"args":{}}])"
        "\n"
        "[{\"pid\":0,\"name\":\"bad\xff\xfe\xc3(name\",\"cat\":\"c\",\"ph\":\"X\",\"ts\":20,\"dur\":5,"
        "\"args\":{\"label\":\"\x80\"}}]\n"
        R"([{"pid":0,"name":"after","cat":"c","ph":"X","ts":30,"dur":5,"args":{}}])"
        "\n",
        {
            R"({"args":{},"ph":"X","ts":10,"dur":5,"name":"before","pid":0,"cat":"c","tid":0})",
            "{\"args\":{\"label\":\"\x80\"},\"ph\":\"X\",\"ts\":20,\"dur\":5,\"name\":\"bad\xff\xfe\xc3(name\","
            "\"pid\":0,\"cat\":\"c\",\"tid\":0}",
            R"({"args":{},"ph":"X","ts":30,"dur":5,"name":"after","pid":0,"cat":"c","tid":0})",
        });
}

TEST(EndToEnd, SampleProgramRecordsAreAllConverted)
{
    TracerSandbox box;
    const int port = free_port();
    Child target(traced_program(box, port, {platform_program("qv_sample_app"), "--no-child"}));
    RunResult r = box.run(independent_launch(port, {"--name", "sample"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(target.wait(60s), 0);
    const std::string dir = output_folder(box);

    std::vector<std::string> host, device, starts, ends;
    for (const std::string &e : trace_events(dir + "/sample.json")) {
        const std::string ph = member(e, "ph");
        if (ph == "s")
            starts.push_back(e);
        else if (ph == "f")
            ends.push_back(e);
        else if (e.find("\"pid\":1,") != std::string::npos)
            host.push_back(member(e, "name"));
        else if (e.find("\"pid\":5,") == std::string::npos)
            device.push_back(member(e, "name"));
    }
    // The sample's calls, in order, and the device work they launched.
    EXPECT_EQ(host, (std::vector<std::string>{"qvMalloc", "qvMalloc", "qvMemcpy", "qvMemcpy", "qvLaunchKernel",
                                              "qvLaunchKernel", "qvMemset", "qvStreamSynchronize", "qvMemcpy",
                                              "qvFree", "qvFree"}));
    EXPECT_EQ(device, (std::vector<std::string>{"memcpy HTOD(pageable,device)", "memcpy HTOD(pageable,device)",
                                                "vector_add(float const*, float const*, float*, unsigned long)",
                                                "scale(float*, float, unsigned long)", "memset",
                                                "stream synchronize", "memcpy DTOH(device,pageable)"}));
    EXPECT_EQ(starts.size(), 7u);
    EXPECT_EQ(ends.size(), 7u);

    std::vector<DecodedSlice> slices;
    ASSERT_TRUE(read_pftrace(dir + "/sample.pftrace", slices));
    std::vector<std::string> slice_names;
    for (const DecodedSlice &s : slices)
        if (s.pid != 5)
            slice_names.push_back(s.name);
    EXPECT_EQ(slice_names.size(), host.size() + device.size());
    EXPECT_EQ(std::count(slice_names.begin(), slice_names.end(), "vector_add(float const*, float const*, float*, unsigned long)"), 1);
}

TEST(EndToEnd, MissingDestinationFolderWritesNoTraceAndFailsTheRun)
{
    TracerSandbox box;
    const int port = free_port();
    write_file(box.home() + "/batches.txt", "[]\n");
    Child target(traced_program(box, port, {platform_program("qv_replay"), box.home() + "/batches.txt"}));
    const std::string missing = box.cwd() + "/no/such";
    RunResult r = box.run(independent_launch(port, {"--dst_path", missing}));
    // Refused before the connection: a capture could not have been kept.
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_NE(r.out.find("[ERROR] --dst_path '" + missing + "': No such file or directory"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Rpc connection established!"), std::string::npos) << r.out;
    EXPECT_EQ(list_dir(box.cwd()), std::vector<std::string>{});
}

TEST(EndToEnd, CtrlTStopsTheCaptureAndTheTraceStaysValid)
{
    TracerSandbox box;
    const int port = free_port();
    // A little work every 20 ms, for much longer than the test lasts.
    Child target(traced_program(box, port, {platform_program("qv_attach_target"), "120"}));
    // Standard input holds one other key, then ctrl+t (code 20).
    write_file(box.home() + "/keys", "a\x14");
    RunResult r = box.run(independent_launch(port, {"--debug"}), {}, {}, 60, box.home() + "/keys");
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[DEBUG] detected ascii: 97\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[DEBUG] detected ascii: 20\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[INFO ] Received \"ctrl+t\", This attach will stop!"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[DEBUG] send_toggle received tracerexit: "), std::string::npos) << r.out;
    const std::string dir = output_folder(box);
    trace_events(dir + "/tracer_out.json");  // parses (checked inside)
    std::vector<DecodedSlice> slices;
    EXPECT_TRUE(read_pftrace(dir + "/tracer_out.pftrace", slices));
}

// The runtime refuses a configuration that is no JSON object (reply "Fail"):
// the run names the process and the answer, writes nothing and fails; in a
// tool launch the RPC child's failure is the run's.
TEST(EndToEnd, RefusedConfigurationFailsTheRun)
{
    struct Case {
        const char *name;
        bool tool_launch;  // else an independent launch
    } cases[] = {{"independent launch", false}, {"tool launch", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TracerSandbox box;
        const int port = free_port();
        write_file(box.cwd() + "/qvTracer.json", "[1,2,3,4,5,6,7]");
        std::unique_ptr<Child> target;
        RunResult r;
        if (c.tool_launch) {
            r = box.run_ending_targets_after({"--f", "--diswlog", platform_program("qv_load_gen"), "1"},
                                             " refused the capture: Fail\n");
        } else {
            target = std::make_unique<Child>(traced_program(box, port, {platform_program("qv_load_gen"), "1"}));
            r = box.run(independent_launch(port, {"--f", "--diswlog"}));
        }
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("[INFO ] Rpc connection established!"), std::string::npos) << r.out;
        // A tool launch knows the process from its registration.
        const std::string registered = read_file(box.home() + "/qvRpcPort.ini");
        const std::string process = c.tool_launch ? "process " + registered.substr(0, registered.find(' '))
                                                  : "the process at port " + std::to_string(port);
        EXPECT_NE(r.out.find("[ERROR] The runtime of " + process), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" refused the capture: Fail\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Output file"), std::string::npos) << r.out;
        EXPECT_EQ(list_dir(box.cwd()), std::vector<std::string>{"qvTracer.json"});
    }
}

TEST(EndToEnd, ConsumerEndingEarlyDoesNotHoldTheCapture)
{
    TracerSandbox box;
    const int port = free_port();
    // A good batch, a text that is no JSON (the conversion ends there), then
    // more batches than the ring holds: none of them may block the stream.
    const std::string record =
        R"([{"pid":0,"name":"n","cat":"c","ph":"X","ts":1,"dur":1,"args":{}}])";
    std::string lines = record + "\n[{not json\n";
    for (int i = 0; i < 6000; ++i)
        lines += record + "\n";
    write_file(box.home() + "/batches.txt", lines);
    Child target(traced_program(box, port, {platform_program("qv_replay"), box.home() + "/batches.txt"}));
    RunResult r = box.run(independent_launch(port), {}, {}, 90);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[ERROR] QVPTI return json type error"), std::string::npos) << r.out;
    const std::string dir = output_folder(box);
    EXPECT_EQ(trace_events(dir + "/tracer_out.json"),
              std::vector<std::string>{R"({"args":{},"ph":"X","ts":1,"dur":1,"name":"n","pid":0,"cat":"c","tid":0})"});
    std::vector<DecodedSlice> slices;
    EXPECT_TRUE(read_pftrace(dir + "/tracer_out.pftrace", slices));
    EXPECT_EQ(slices.size(), 1u);
    target.wait(60s);
}

TEST(EndToEnd, BatchesMentioningFailedAreConvertedLikeAnyOther)
{
    auto record = [](const std::string &name, int ts) {
        return R"({"pid":0,"name":")" + name + R"(","cat":"c","ph":"X","ts":)" + std::to_string(ts) +
               R"(,"dur":1,"args":{}})";
    };
    std::vector<std::string> expected;
    int ts = 1;
    for (const char *name : {"retryFailedJobs", "Failed", "after", "last"})
        expected.push_back(R"({"args":{},"ph":"X","ts":)" + std::to_string(ts++) + R"(,"dur":1,"name":")" + name +
                           R"(","pid":0,"cat":"c","tid":0})");
    expect_replay_converted("[" + record("retryFailedJobs", 1) + "]\n[" + record("Failed", 2) + "," +
                                record("after", 3) + "]\n[" + record("last", 4) + "]\n",
                            expected);
}

TEST(EndToEnd, StandardInputAtEndOfFileIsReadOnce)
{
    TracerSandbox box;
    const int port = free_port();
    // Runs for three seconds: the key listener polls about thirty times
    // meanwhile, and has started long before the end even on a loaded machine.
    Child target(traced_program(box, port, {platform_program("qv_attach_target"), "3"}));
    RunResult r = box.run(independent_launch(port, {"--debug"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(target.wait(60s), 0);
    EXPECT_EQ(lines_with(r.out, "[DEBUG] detected ascii: ").size(), 1u) << r.out;
    EXPECT_EQ(lines_with(r.out, "[DEBUG] detected ascii: -1").size(), 1u) << r.out;
}

struct FileLimitCase {
    const char *name;
    bool tool_launch;    // else an independent launch
    bool ignore_xfsz;    // the shell ignores SIGXFSZ too (the tracer ignores it either way)
    std::vector<std::string> out_has;
    int failed_notes;    // lines "FAILED" of the Perfetto writer; -1: not counted
};

// A file-size limit stands for a disk that fills: the traces cannot be written
// completely, and the run must say which and fail.
TEST(EndToEnd, TracesCutByTheFileSizeLimitFailTheRun)
{
    const FileLimitCase cases[] = {
        {"independent launch, writes fail", false, true,
         {"[ERROR] Output file not written completely: \t", "/tracer_out.json\n", "/tracer_out.pftrace\n"},
         // Once per trace, not once per packet: the lines above stay in sight.
         1},
        {"tool launch, SIGXFSZ as the shell leaves it", true, false,
         {"[ERROR] Output file not written completely: \t", "/out/tracer_out-", ".json\n", ".pftrace\n"}, -1},
    };
    for (const FileLimitCase &c : cases) {
        SCOPED_TRACE(c.name);
        TracerSandbox box;
        const int port = free_port();
        std::unique_ptr<Child> target;
        std::vector<std::string> words = {"--diswlog", "--odname", "out"};
        if (c.tool_launch) {
            words.insert(words.end(), {"--proto", platform_program("qv_load_gen"), "20000"});
        } else {
            target = std::make_unique<Child>(traced_program(box, port, {platform_program("qv_load_gen"), "20000"}));
            words = independent_launch(port, words);
        }
        RunSpec spec;
        // 2048 blocks of 512 bytes: room for the pti config file and the tracer's
        // log (which all runs started in the same second share, other tests' too),
        // not for the traces (megabytes each).
        spec.argv = {"/bin/sh", "-c", std::string("ulimit -f 2048; ") + (c.ignore_xfsz ? "trap '' XFSZ; " : "") +
                                          "exec \"$@\"",
                     "sh", tracer_program()};
        const std::vector<std::string> roomy = with_room(words);
        spec.argv.insert(spec.argv.end(), roomy.begin(), roomy.end());
        spec.env = box.env();
        spec.cwd = box.cwd();
        RunResult r = run_program(spec, 90s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        for (const std::string &s : c.out_has)
            EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
        EXPECT_EQ(r.out.find("Output file: "), std::string::npos) << r.out;
        // Never killed by the limit: the writes fail with EFBIG, as on a full disk.
        EXPECT_EQ(r.out.find("was terminated by signal"), std::string::npos) << r.out;
        if (c.failed_notes >= 0) {
            EXPECT_EQ(lines_with(r.err, "FAILED").size(), static_cast<size_t>(c.failed_notes))
                << r.err.substr(0, 200);
        }
        if (target)
            target->wait(60s);
    }
}

// What another user of the output folder left at a trace file's name: a link
// to the user's other file, or a FIFO (no reader ever comes).
enum class Planted { kLink, kFifo };

struct PlantedCase {
    const char *name;
    Planted what;
    const char *trace;  // the trace file's name
    std::vector<std::string> out_has;  // after "<output folder>/<trace>"
    std::vector<std::string> json_events;  // the JSON trace's events, when it is written
};

TEST(EndToEnd, TracePathsTakeNothingButARegularFile)
{
    const char kBatch[] = R"([{"pid":0,"name":"a","cat":"c","ph":"X","ts":1,"dur":1,"args":{}},)"
                          R"({"pid":0,"name":"b","cat":"c","ph":"X","ts":2,"dur":1,"args":{}}])";
    // The JSON trace does not depend on the Perfetto one.
    const std::vector<std::string> all_events = {
        R"({"args":{},"ph":"X","ts":1,"dur":1,"name":"a","pid":0,"cat":"c","tid":0})",
        R"({"args":{},"ph":"X","ts":2,"dur":1,"name":"b","pid":0,"cat":"c","tid":0})",
        R"({"args":{},"ph":"X","ts":3,"dur":1,"name":"c","pid":0,"cat":"c","tid":0})"};
    const PlantedCase cases[] = {
        {"a link at the JSON trace", Planted::kLink, "tracer_out.json",
         {": Too many levels of symbolic links\n", "[FATAL] Output file open error!.\n"}, {}},
        {"a link at the Perfetto trace", Planted::kLink, "tracer_out.pftrace",
         {": Too many levels of symbolic links\n", "[FATAL] Proto file can not open.\n"}, all_events},
        {"a FIFO at the JSON trace", Planted::kFifo, "tracer_out.json",
         {" is not a regular file\n", "[FATAL] Output file open error!.\n"}, {}},
        {"a FIFO at the Perfetto trace", Planted::kFifo, "tracer_out.pftrace",
         {" is not a regular file\n", "[FATAL] Proto file can not open.\n"}, all_events},
    };
    for (const PlantedCase &c : cases) {
        SCOPED_TRACE(c.name);
        TracerSandbox box;
        const int port = free_port();
        write_file(box.home() + "/batches.txt",
                   std::string(kBatch) + "\n" +
                       R"([{"pid":0,"name":"c","cat":"c","ph":"X","ts":3,"dur":1,"args":{}}])" + "\n");
        write_file(box.home() + "/precious", "the user's own");
        // A neighbour made the output folder first, with a link or a FIFO in it.
        const std::string out = box.cwd() + "/out";
        const std::string trace = out + "/" + c.trace;
        ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
        if (c.what == Planted::kLink)
            ASSERT_EQ(symlink((box.home() + "/precious").c_str(), trace.c_str()), 0);
        else
            ASSERT_EQ(mkfifo(trace.c_str(), 0600), 0);
        Child target(traced_program(box, port, {platform_program("qv_replay"), box.home() + "/batches.txt"}));
        RunResult r = box.run(independent_launch(port, {"--odname", "out"}), {}, {}, 30);
        target.wait(60s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // The reason first, then what could not be written.
        const std::string reason = c.what == Planted::kLink ? "[ERROR] Can not open trace file " : "[ERROR] Trace file ";
        EXPECT_NE(r.out.find(reason + trace + c.out_has[0]), std::string::npos) << r.out;
        for (std::size_t i = 1; i < c.out_has.size(); ++i)
            EXPECT_NE(r.out.find(c.out_has[i]), std::string::npos) << c.out_has[i] << "\n" << r.out;
        EXPECT_NE(r.out.find("[ERROR] Output file not written completely: \t" + trace + "\n"), std::string::npos)
            << r.out;
        EXPECT_EQ(read_file(box.home() + "/precious"), "the user's own");
        if (!c.json_events.empty()) {
            EXPECT_EQ(trace_events(out + "/tracer_out.json"), c.json_events);
            EXPECT_NE(r.out.find("[INFO ] Output file: \t" + out + "/tracer_out.json\n"), std::string::npos)
                << r.out;
            EXPECT_EQ(r.out.find("[INFO ] Output file: \t" + out + "/tracer_out.pftrace"), std::string::npos)
                << r.out;
        }
    }
}

// The start stamp of a run at `when`, for a run in the UTC zone.
std::string stamp_at(std::time_t when)
{
    struct tm utc;
    gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &utc);
    return text;
}

struct SharedStampCase {
    const char *name;
    bool tool_launch;  // two traced processes; else an independent launch
};

// Another run of the same second owns the default folder name (and the next
// one): this run takes the first free name, says so, and every one of its
// processes writes there.
TEST(EndToEnd, ADefaultOutputFolderBelongsToOneRun)
{
    const SharedStampCase cases[] = {{"independent launch", false}, {"tool launch", true}};
    for (const SharedStampCase &c : cases) {
        SCOPED_TRACE(c.name);
        TracerSandbox box;
        const std::time_t now = std::time(nullptr);
        std::vector<std::string> taken;
        for (std::time_t t = now; t < now + 10; ++t) {
            for (const std::string suffix : {"", "_1"}) {
                taken.push_back("tracer_out_" + stamp_at(t) + suffix);
                ASSERT_EQ(mkdir((box.cwd() + "/" + taken.back()).c_str(), 0777), 0);
            }
        }
        const int port = free_port();
        std::unique_ptr<Child> target;
        RunResult r;
        if (c.tool_launch) {
            r = box.run({"--diswlog", platform_program("qv_sample_app")}, {"TZ=UTC"});
        } else {
            write_file(box.home() + "/batches.txt", "[]\n");
            target = std::make_unique<Child>(
                traced_program(box, port, {platform_program("qv_replay"), box.home() + "/batches.txt"}));
            r = box.run(independent_launch(port, {"--diswlog"}), {"TZ=UTC"});
        }
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::vector<std::string> made;
        for (const std::string &name : list_dir(box.cwd())) {
            if (std::find(taken.begin(), taken.end(), name) == taken.end())
                made.push_back(name);
            else
                EXPECT_EQ(list_dir(box.cwd() + "/" + name), std::vector<std::string>{}) << name;
        }
        ASSERT_EQ(made.size(), 1u) << r.out;
        const std::string base = made[0].substr(0, made[0].size() - 2);
        EXPECT_EQ(made[0].substr(base.size()), "_2");
        EXPECT_NE(std::find(taken.begin(), taken.end(), base), taken.end()) << made[0];
        EXPECT_NE(r.out.find("[INFO ] Output folder " + box.cwd() + "/" + base + " is taken: this run writes to " +
                             box.cwd() + "/" + made[0] + "\n"),
                  std::string::npos)
            << r.out;
        const std::vector<std::string> traces = list_dir(box.cwd() + "/" + made[0]);
        if (c.tool_launch) {
            EXPECT_EQ(traces.size(), 2u);
            for (const std::string &t : traces)
                EXPECT_EQ(t.substr(0, 11), "tracer_out-") << t;
        } else {
            EXPECT_EQ(traces, (std::vector<std::string>{"tracer_out.json", "tracer_out.pftrace"}));
            EXPECT_EQ(target->wait(60s), 0);
        }
    }
}

// A tool launch claims its folder when a process registers, before its RPC
// child starts: a capture that never came about leaves no folder behind.
TEST(EndToEnd, AToolLaunchThatWroteNoTraceLeavesNoFolder)
{
    TracerSandbox box;
    // The runtime refuses a configuration that is no JSON object.
    write_file(box.cwd() + "/qvTracer.json", "[1, 2, 3, 4, 5]");
    RunResult r = box.run_ending_targets_after({"--f", "--diswlog", platform_program("qv_load_gen"), "1"},
                                               " refused the capture: Fail\n");
    EXPECT_FALSE(r.timed_out);
    EXPECT_NE(r.out.find("[INFO ] Rpc connection established!"), std::string::npos) << r.out;
    EXPECT_EQ(list_dir(box.cwd()), std::vector<std::string>{"qvTracer.json"});
}

// The one writer of a trace file is the live run that opened it: a second run
// given the same --odname fails that trace and leaves the file alone; once the
// first has ended, the name is free again.
TEST(EndToEnd, ATraceFileHeldByAnotherLiveRunIsLeftAlone)
{
    TracerSandbox box;
    const std::string out = box.cwd() + "/out";
    const int first_port = free_port();
    Child first_target(traced_program(box, first_port, {platform_program("qv_attach_target"), "120"}));
    Child first(box.spec(independent_launch(first_port, {"--diswlog", "--odname", "out"})));
    ASSERT_TRUE(eventually([&] { return !read_file(out + "/tracer_out.json").empty(); }, 30s));

    write_file(box.home() + "/batches.txt",
               R"([{"pid":0,"name":"second","cat":"c","ph":"X","ts":1,"dur":1,"args":{}}])"
               "\n");
    auto replay = [&](int port) {
        return std::make_unique<Child>(
            traced_program(box, port, {platform_program("qv_replay"), box.home() + "/batches.txt"}));
    };
    const int second_port = free_port();
    std::unique_ptr<Child> second_target = replay(second_port);
    RunResult second = box.run(independent_launch(second_port, {"--diswlog", "--odname", "out"}), {}, {}, 30);
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_NE(second.out.find("[ERROR] Trace file " + out +
                              "/tracer_out.json is being written by another tracer run: left as it is\n"),
              std::string::npos)
        << second.out;
    for (const char *trace : {"/tracer_out.json\n", "/tracer_out.pftrace\n"})
        EXPECT_NE(second.out.find("[ERROR] Output file not written completely: \t" + out + trace), std::string::npos)
            << second.out;
    second_target->wait(60s);

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(60s), 0);
    const std::vector<std::string> events = trace_events(out + "/tracer_out.json");
    EXPECT_FALSE(events.empty());
    for (const std::string &e : events)
        EXPECT_NE(member(e, "name"), "second");
    std::vector<DecodedSlice> slices;
    EXPECT_TRUE(read_pftrace(out + "/tracer_out.pftrace", slices));

    // Ended: a run given the same name replaces the files.
    const int third_port = free_port();
    std::unique_ptr<Child> third_target = replay(third_port);
    RunResult third = box.run(independent_launch(third_port, {"--diswlog", "--odname", "out"}), {}, {}, 30);
    EXPECT_EQ(third.status, 0) << third.out << third.err;
    EXPECT_EQ(trace_events(out + "/tracer_out.json"),
              std::vector<std::string>{R"({"args":{},"ph":"X","ts":1,"dur":1,"name":"second","pid":0,"cat":"c","tid":0})"});
    EXPECT_EQ(third_target->wait(60s), 0);
}
