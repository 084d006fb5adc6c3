// The capture threads of one traced process: how the consumer and the
// producer's stream call end together.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "child_process.h"
#include "data_struct.h"
#include "free_port.h"
#include "pftrace_reader.h"
#include "qvToolsExt_lite.h"
#include "run_settings.h"
#include "temp_dir.h"
#include "tracer_run.h"
#include "trace_event.h"
#include "trace_files.h"
#include "work_thread.h"

using namespace qv_test;
using namespace tracer_test;
using namespace std::chrono_literals;

// The Perfetto shut-down also shuts down the protobuf runtime that the RPC
// client parses its messages with: a consumer that ends early must leave it
// running until the producer's stream call has returned.
TEST(CaptureThreads, ProtobufOutlivesTheStreamWhenTheConsumerEndsEarly)
{
    TempDir dir;
    const int state = run_in_child(
        [&] {
            PROTO_ENABLE = true;
            TraceOut json;
            if (!open_trace_out(json, dir / "t.json", 0644))
                return 4;
            write_trace_head(json);
            InitTracerStrRingBuffer(&gTracerStrRingBuffer);
            reset_capture_flags();
            Produce_data(&gTracerStrRingBuffer,
                         R"([{"pid":0,"name":"a","cat":"c","ph":"X","ts":1,"dur":1,"args":{}}])");
            Produce_data(&gTracerStrRingBuffer, "[{not json");
            std::atomic<bool> consumer_returned{false};
            std::thread consumer([&] {
                Consumer_slice_Task_P(json, open_perfetto_trace(dir / "t.pftrace"));
                consumer_returned = true;
            });
            if (!eventually([] { return CONSUMER_FINISHED.load(); }, 30s))
                return 1;
            // The stream call has not returned yet: the consumer waits for it.
            const bool early = eventually([&] { return consumer_returned.load(); }, 1s);
            Produce_data_Task_stream();
            const bool after = eventually([&] { return consumer_returned.load(); }, 30s);
            consumer.join();
            close_trace_out(json);
            return early ? 2 : after ? 0 : 3;
        },
        60s);
    EXPECT_EQ(state, 0);
    std::vector<DecodedSlice> slices;
    ASSERT_TRUE(read_pftrace(dir / "t.pftrace", slices));
    EXPECT_EQ(slices.size(), 1u);
}

// A stream that the runtime did not open (the capture is not this tracer's:
// here it configured none) ends as a refusal, neither as the normal end nor
// as a cut, and its end text keeps the runtime's reason.
TEST(CaptureThreads, StreamTheRuntimeDidNotOpenIsARefusal)
{
    TracerSandbox box;
    const int port = free_port();
    RunSpec spec;
    spec.argv = {platform_program("qv_attach_target"), "60"};
    spec.env = box.env({"QVTX_TARGET_INIT=true", "QVPTI_START_WAIT_MS=0", "QVPTI_RPC_PORT=" + std::to_string(port)});
    spec.cwd = box.cwd();
    Child target(spec);
    ASSERT_GT(target.pid(), 0);
    // Its line is written once its server listens.
    ASSERT_TRUE(eventually([&] { return !registered_pids(box.port_file()).empty(); }, 60s));
    const int state = run_in_child(
        [&] {
            // Without a configuration first, nothing has waited for the
            // connection: on a busy machine the stream call may find it not
            // ready and end as a cut before the runtime has answered.
            std::string text;
            StreamEnd end = StreamEnd::kNoResult;
            const bool answered = eventually(
                [&] {
                    qvtxRpcInit("127.0.0.1", port, 100, 3);
                    InitTracerStrRingBuffer(&gTracerStrRingBuffer);
                    reset_capture_flags();
                    Produce_data_Task_stream();
                    end = stream_end(text);
                    return end != StreamEnd::kCut;
                },
                50s);
            if (!answered || text.find("no capture configured") == std::string::npos) {
                std::fprintf(stderr, "end text: %s\n", text.c_str());
                return 10;
            }
            return static_cast<int>(end);
        },
        60s);
    EXPECT_EQ(state, static_cast<int>(StreamEnd::kRefused));
}
