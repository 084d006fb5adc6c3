// How a capture's stream ends besides the program's exit: at an exec, after
// every record of the old program; and refused, when the capture is another
// tracer's.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "qvToolsExt_lite.h"
#include "qvpti_rpc.grpc.pb.h"
#include "target_process.h"
#include "temp_dir.h"

using namespace std::chrono_literals;
using namespace qv_test;
using namespace qvtest;

namespace {

size_t occurrences(const std::vector<std::string> &batches, const std::string &part) {
  size_t n = 0;
  for (const std::string &batch : batches)
    for (size_t at = batch.find(part); at != std::string::npos; at = batch.find(part, at + 1)) ++n;
  return n;
}

const char kTick[] = "\"kernel_name\":\"_Z4tickv\"";

struct Streamed {
  std::string end;
  size_t kernels = 0;
};

// Configures the capture at `port` with the client library and streams it to
// its end.
Streamed stream_at(int port) {
  Streamed s;
  const std::string reply = connect_and_configure(port, kDefaultConfig);
  EXPECT_NE(reply.find("qvpti configured"), std::string::npos) << reply;
  clear_batches();
  std::future<std::string> stream = start_stream();
  s.end = stream.wait_for(kEnd) == std::future_status::ready ? stream.get() : "<stream did not end>";
  s.kernels = occurrences(received_batches(), kTick);
  qvtxRpcFree();
  return s;
}

bool starts_with(const std::string &text, const std::string &head) { return text.rfind(head, 0) == 0; }

// Before its program is replaced, the runtime delivers every batch and ends
// the stream as an exec's, whichever call of the family replaces it.
TEST(StreamEnd, ExecThroughAnyCallDeliversEveryRecordFirst) {
  struct Case {
    const char *call;
    const char *program;
  };
  const Case cases[] = {
      {"execv", "/bin/true"},  {"execve", "/bin/true"}, {"execvp", "true"},
      {"execvpe", "true"},     {"execl", "/bin/true"},  {"execle", "/bin/true"},
      {"execlp", "true"},      {"fexecve", "/bin/true"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.call);
    TempDir home;
    Target target(EXEC_CALLER_BIN, {c.call, "1000", c.program}, home.path(), kTraced);
    const int port = wait_port_line(home.path(), target.pid(), kStart);
    ASSERT_GT(port, 0);
    const Streamed s = stream_at(port);
    EXPECT_TRUE(starts_with(s.end, "Failed: stream ended at exec after ")) << s.end;
    EXPECT_EQ(s.kernels, 1000u);
    EXPECT_EQ(target.wait(kEnd), 0) << target.stdout_text();
  }
}

// An exec that fails leaves the process running and its runtime working: it
// registers again, and the records after the failure are captured anew.
TEST(StreamEnd, FailedExecLeavesTheRuntimeWorking) {
  TempDir home;
  Target target(EXEC_CALLER_BIN, {"execv", "10", home / "missing"}, home.path(), kTraced);
  const int first_port = wait_port_line(home.path(), target.pid(), kStart);
  ASSERT_GT(first_port, 0);
  const Streamed before = stream_at(first_port);
  EXPECT_TRUE(starts_with(before.end, "Failed: stream ended at exec after ")) << before.end;
  EXPECT_EQ(before.kernels, 10u);

  const int second_port = wait_port_line(home.path(), target.pid(), kStart, 2);
  ASSERT_GT(second_port, 0);
  const Streamed after = stream_at(second_port);
  EXPECT_TRUE(starts_with(after.end, "Failed: stream ended after ")) << after.end;
  EXPECT_EQ(after.kernels, 10u);
  EXPECT_EQ(target.wait(kEnd), 3);
  EXPECT_EQ(target.stdout_text(), "exec failed: No such file or directory\n");
}

// A target being captured by the test through the client library, and a
// second tracer speaking the protocol directly on a connection of its own.
class OtherTracer : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = std::make_unique<Target>("qv_attach_target", std::vector<std::string>{"30"}, home_.path(), kTraced);
    port_ = wait_port_line(home_.path(), target_->pid(), kStart);
    ASSERT_GT(port_, 0);
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    other_ = qvpti::rpc::Qvpti::NewStub(channel);
    clear_batches();
  }
  void TearDown() override { qvtxRpcFree(); }

  qvpti::rpc::ConfigureReply other_configures() {
    qvpti::rpc::ConfigureRequest request;
    request.set_pti_config(kDefaultConfig);
    qvpti::rpc::ConfigureReply reply;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kStart);
    ctx.set_wait_for_ready(true);
    EXPECT_TRUE(other_->Configure(&ctx, request, &reply).ok());
    return reply;
  }

  // Asks the runtime to end the library's stream and returns its end text.
  std::string end_stream(std::future<std::string> &stream) {
    qvtxTracerExit("");
    return stream.wait_for(kEnd) == std::future_status::ready ? stream.get() : "<stream did not end>";
  }

  TempDir home_;
  std::unique_ptr<Target> target_;
  int port_ = -1;
  std::unique_ptr<qvpti::rpc::Qvpti::Stub> other_;
};

// A configured capture is its tracer's until it streams: another tracer's
// configuration in between is refused, and the first stream opens as usual.
TEST_F(OtherTracer, ConfigurationBeforeTheFirstStreamOpensIsRefused) {
  ASSERT_NE(connect_and_configure(port_, kDefaultConfig).find("qvpti configured"), std::string::npos);
  const qvpti::rpc::ConfigureReply refused = other_configures();
  EXPECT_FALSE(refused.accepted());
  EXPECT_EQ(refused.text(), "capture held by another tracer");
  std::future<std::string> stream = start_stream();
  EXPECT_TRUE(wait_batches(1, kStart));
  const std::string end = end_stream(stream);
  EXPECT_TRUE(starts_with(end, "Failed: stream ended after ")) << end;
}

// A tracer whose configuration reply was lost asks again: its own capture,
// not yet streamed, is configured anew for it, and still refused to others.
TEST_F(OtherTracer, SameTracersRetryTakesBackItsOwnCapture) {
  ASSERT_NE(connect_and_configure(port_, kDefaultConfig).find("qvpti configured"), std::string::npos);
  ASSERT_NE(connect_and_configure(port_, kDefaultConfig).find("qvpti configured"), std::string::npos);
  EXPECT_FALSE(other_configures().accepted());
  std::future<std::string> stream = start_stream();
  EXPECT_TRUE(wait_batches(1, kStart));
  const std::string end = end_stream(stream);
  EXPECT_TRUE(starts_with(end, "Failed: stream ended after ")) << end;
}

// A stream asked for while another tracer streams is refused with the
// runtime's reason, and the first stream goes on.
TEST_F(OtherTracer, StreamWhileAnotherStreamsIsRefusedWithTheReason) {
  ASSERT_NE(connect_and_configure(port_, kDefaultConfig).find("qvpti configured"), std::string::npos);
  std::future<std::string> stream = start_stream();
  ASSERT_TRUE(wait_batches(1, kStart));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kEnd);
  auto reader = other_->StreamBatches(&ctx, qvpti::rpc::StreamRequest());
  qvpti::rpc::Batch batch;
  EXPECT_FALSE(reader->Read(&batch));
  const grpc::Status status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(status.error_message(), "another tracer is streaming this capture");
  const size_t before = received_batches().size();
  EXPECT_TRUE(wait_batches(before + 1, kStart));
  const std::string end = end_stream(stream);
  EXPECT_TRUE(starts_with(end, "Failed: stream ended after ")) << end;
}

// A capture configured and then given up (ended before its stream opened) is
// configured anew by another tracer: the first one's late stream is refused,
// and the library says so, with the runtime's reason.
TEST_F(OtherTracer, LateStreamOfAReplacedCaptureIsRefused) {
  ASSERT_NE(connect_and_configure(port_, kDefaultConfig).find("qvpti configured"), std::string::npos);
  EXPECT_EQ(qvtxTracerExit(""), "exit: no stream open");
  const qvpti::rpc::ConfigureReply taken = other_configures();
  ASSERT_TRUE(taken.accepted()) << taken.text();
  std::future<std::string> stream = start_stream();
  ASSERT_EQ(stream.wait_for(kEnd), std::future_status::ready);
  const std::string end = stream.get();
  EXPECT_TRUE(starts_with(end, "Failed: stream refused by the runtime after 0 batches, status 9: another tracer "
                               "configured this capture after session "))
      << end;
  EXPECT_TRUE(received_batches().empty());
}

}  // namespace
