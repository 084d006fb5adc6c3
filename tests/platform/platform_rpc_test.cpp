// The client library and the target runtime together, over loopback.
#include <dirent.h>
#include <fcntl.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "files.h"
#include "free_port.h"
#include "qvToolsExt_lite.h"
#include "target_process.h"
#include "temp_dir.h"

using google::protobuf::ListValue;
using google::protobuf::Struct;
using google::protobuf::Value;
using namespace std::chrono_literals;
using namespace qv_test;
using namespace qvtest;

namespace {

// Copies a string returned by the client library into a std::string and then frees it with
// std::free, so callers never hold the C buffer. A null result becomes "<null>", so later
// contains() checks fail cleanly instead of crashing.
std::string take(char *text) {
  std::string out = text != nullptr ? text : "<null>";
  std::free(text);
  return out;
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Each entry of /proc/self/task is one thread of this process. Thread entries are numeric, so
// skipping names that start with '.' drops only "." and "..".
size_t thread_count() {
  size_t n = 0;
  DIR *dir = opendir("/proc/self/task");
  while (dirent *e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

// Parses each batch as a JSON array of records. A batch that does not parse records a test
// failure, and the loop still goes on to the next batch. An element that is not an object adds the
// empty Struct that protobuf returns for an unset oneof member.
std::vector<Struct> records_of(const std::vector<std::string> &batches) {
  std::vector<Struct> out;
  for (const std::string &batch : batches) {
    ListValue list;
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(batch, &list).ok()) << batch;
    for (const Value &v : list.values()) {
      EXPECT_EQ(v.kind_case(), Value::kStructValue);
      out.push_back(v.struct_value());
    }
  }
  return out;
}

// The pointer refers into s and is valid only as long as s lives. It is null when the key is
// absent.
const Value *field(const Struct &s, const std::string &key) {
  auto it = s.fields().find(key);
  return it == s.fields().end() ? nullptr : &it->second;
}

double number(const Struct &s, const std::string &key) {
  const Value *v = field(s, key);
  // A missing or non-numeric field yields -1, so checks such as EXPECT_GE(..., 0) or
  // EXPECT_GE(..., 1) fail on it.
  return v != nullptr && v->kind_case() == Value::kNumberValue ? v->number_value() : -1;
}

std::string text(const Struct &s, const std::string &key) {
  const Value *v = field(s, key);
  return v != nullptr && v->kind_case() == Value::kStringValue ? v->string_value() : "<none>";
}

// The static empty Struct lets the function always return a valid reference, even for a record
// whose "args" is missing or not an object.
const Struct &args(const Struct &record) {
  static const Struct empty;
  const Value *v = field(record, "args");
  return v != nullptr && v->kind_case() == Value::kStructValue ? v->struct_value() : empty;
}

// True when any boolean field of s is true, whatever its key. The sample-app test uses it to tell
// whether a host call launched device work.
bool has_true_member(const Struct &s) {
  for (const auto &kv : s.fields())
    if (kv.second.kind_case() == Value::kBoolValue && kv.second.bool_value()) return true;
  return false;
}

// "class name" -> count
std::map<std::string, int> census(const std::vector<Struct> &records) {
  std::map<std::string, int> out;
  for (const Struct &r : records)
    ++out[std::to_string(static_cast<int>(number(r, "pid"))) + " " + text(r, "name")];
  return out;
}

// Runs a whole capture of a program that ends by itself; returns its records.
struct Capture {
  // Text of the configuration reply. It stays empty when the target never registered a port.
  std::string reply;
  // The end text that the stream returned, or "<stream did not end>" when the target had to be
  // killed.
  std::string end;
  // Keeps -1 when capture_program returns before the target registered.
  int exit_status = -1;
  std::string stdout_text;
  std::vector<std::string> batches;
};

Capture capture_program(const std::string &program, const std::vector<std::string> &args,
                        const std::string &config) {
  TempDir home;
  Target target(program, args, home.path(), kTraced);
  Capture c;
  // Batches from an earlier capture are cleared before this one starts, so received_batches()
  // holds only this program's batches.
  clear_batches();
  int port = wait_port_line(home.path(), target.pid(), kStart);
  // No registration line arrived within kStart: the Capture keeps its defaults, with an empty
  // reply, an empty end and exit_status -1.
  if (port <= 0) return c;
  c.reply = connect_and_configure(port, config);
  std::future<std::string> stream = start_stream();
  if (stream.wait_for(kEnd) == std::future_status::ready) {
    c.end = stream.get();
  } else {
    // The target is killed when the stream has not ended within kEnd, so the wait below returns
    // instead of blocking on a hung program.
    target.signal(SIGKILL);
    c.end = "<stream did not end>";
  }
  c.exit_status = target.wait(kEnd);
  c.stdout_text = target.stdout_text();
  c.batches = received_batches();
  // Releases the client so that the next capture's connect_and_configure starts from no client.
  qvtxRpcFree();
  return c;
}

}  // namespace

TEST(ClientWithoutServer, EveryCallFailsSoftly) {
  // Before any client exists, each call must return a failure text or 0 rather than crash. The
  // same calls are then repeated with a client aimed at a free port where nothing listens.
  qvtxRpcFree();  // no client yet
  EXPECT_TRUE(contains(take(qvtxTracerParamsSet("{}")), "Failed"));
  EXPECT_TRUE(contains(take(qvtxStreamTracerSliceDataGet(nullptr)), "Failed"));
  EXPECT_EQ(qvtxTracerToggle(0), 0);
  EXPECT_TRUE(contains(qvtxTracerExit(""), "Failed"));

  // Opening a client is expected to return 0 even though no server listens, so a failure only
  // shows on the calls that follow.
  EXPECT_EQ(qvtxRpcInit("127.0.0.1", free_port(), 100, 3), 0);
  EXPECT_TRUE(contains(take(qvtxTracerParamsSet("{}")), "Failed"));
  EXPECT_TRUE(contains(take(qvtxStreamTracerSliceDataGet(nullptr)), "Failed"));
  EXPECT_EQ(qvtxTracerToggle(0), 0);
  EXPECT_TRUE(contains(qvtxTracerExit(""), "Failed"));
  qvtxRpcFree();
  // Releasing twice in a row must be harmless.
  qvtxRpcFree();
}

TEST(ClientWithoutServer, UnusableArgumentsOpenNoClient) {
  // A null host, port 0 and port 70000 (above 65535) are each refused with -1. The following call
  // then reports "no client", so a refused init leaves no client behind.
  EXPECT_EQ(qvtxRpcInit(nullptr, 50056, 100, 3), -1);
  EXPECT_EQ(qvtxRpcInit("127.0.0.1", 0, 100, 3), -1);
  EXPECT_EQ(qvtxRpcInit("127.0.0.1", 70000, 100, 3), -1);
  EXPECT_TRUE(contains(take(qvtxTracerParamsSet("{}")), "no client"));
}

// The tracer's launching process releases a client it never opened and then
// forks: it must not have started any gRPC thread.
TEST(ClientWithoutServer, ReleaseWithoutClientStartsNothing) {
  // Releasing with no client and asking for parameters must not start any thread; the thread count
  // before and after must match.
  size_t before = thread_count();
  qvtxRpcFree();
  char *reply = qvtxTracerParamsSet("{}");
  std::free(reply);
  qvtxRpcFree();
  EXPECT_EQ(thread_count(), before);
}

TEST(Replay, DeliversEveryBatchUnchangedAndInOrder) {
  // The lines cover an empty array, invalid JSON, an empty line, non-UTF-8 bytes, an object
  // instead of an array, a 200000-byte line, and a record whose text contains "Failed". Each must
  // come back byte for byte.
  const std::vector<std::string> lines = {
      "[]",
      "[{\"pid\":1,\"name\":\"qvLaunchKernel\"}]",
      "not json at all {",
      "",
      "[{\"pid\":5,\"name\":\"qvtxMarkA\",\"args\":{\"id\":1,\"name\":\"\xc3\xa9t\xc3\xa9\"}}]",
      // Bytes that are not UTF-8: a batch is bytes, not text.
      "[{\"pid\":5,\"name\":\"\xff\xfe\xc3(\x80\"}]",
      "{\"an\":\"object\"}",
      std::string(200000, 'x'),
      "[{\"name\":\"contains Failed inside\"}]",
  };
  TempDir home;
  std::string input = home / "batches.txt";
  {
    // Binary mode writes the bytes unchanged. Each batch is ended by "\n", one batch per line.
    std::ofstream out(input, std::ios::binary);
    for (const std::string &line : lines) out << line << "\n";
  }
  Capture c = capture_program("qv_replay", {input}, kDefaultConfig);
  EXPECT_FALSE(contains(c.reply, "Failed")) << c.reply;
  // The end text contains "Failed" even when the program ends normally; every test here expects it
  // on a normal end.
  EXPECT_TRUE(contains(c.end, "Failed")) << c.end;
  // Comparing whole vectors checks count, content and order at once. The "Failed" inside the last
  // batch must arrive as data, not end the stream.
  EXPECT_EQ(c.batches, lines);
  EXPECT_EQ(c.exit_status, 0);
}

TEST(SampleApp, EveryRecordArrivesWithItsKeys) {
  Capture c = capture_program("qv_sample_app", {"--no-child"}, kDefaultConfig);
  ASSERT_FALSE(contains(c.reply, "Failed")) << c.reply;
  EXPECT_TRUE(contains(c.end, "Failed")) << c.end;
  EXPECT_EQ(c.exit_status, 0);
  // A traced run must not write anything to the program's stdout.
  EXPECT_EQ(c.stdout_text, "");
  std::vector<Struct> records = records_of(c.batches);

  const std::map<std::string, int> expected = {
      {"1 qvMalloc", 2},        {"1 qvFree", 2},         {"1 qvMemcpy", 3},
      {"1 qvMemset", 1},        {"1 qvLaunchKernel", 2}, {"1 qvStreamSynchronize", 1},
      {"2 memcpy", 3},          {"2 kernel", 2},         {"3 memset", 1},
      {"3 stream synchronize", 1},
      {"5 qvtxMarkA", 2},       {"5 qvtxRangePushA", 3}, {"5 qvtxRangePop", 3},
      {"5 qvtxRangeStartA", 2}, {"5 qvtxRangeEnd", 2},
  };
  EXPECT_EQ(census(records), expected);

  std::set<double> launched, completed;
  for (const Struct &r : records) {
    int cls = static_cast<int>(number(r, "pid"));
    const Struct &a = args(r);
    EXPECT_NE(field(r, "ts"), nullptr);
    // Comparing two bools with NE means an "id" in args must be present exactly when the pid class
    // is 5, and absent for every other class.
    EXPECT_NE(field(a, "id") != nullptr, cls != 5) << "annotation records carry an id";
    if (cls == 5) continue;
    EXPECT_GT(number(r, "ts"), 1.5e18);  // real clock, nanoseconds
    EXPECT_GE(number(r, "dur"), 1);
    // co_id ties a host record to the device record it caused; the launched and completed sets
    // below are built from it.
    EXPECT_GE(number(a, "co_id"), 1);
    if (cls == 1) {
      // For class 1 records, the thread_id in args must equal the record's own tid.
      EXPECT_EQ(number(a, "thread_id"), number(r, "tid"));
      // Only class 1 records that carry a true flag enter the launched set.
      if (has_true_member(a)) launched.insert(number(a, "co_id"));
      continue;
    }
    // Every class 2 or 3 record must carry a true flag, and its co_id enters the completed set.
    EXPECT_TRUE(has_true_member(a));
    completed.insert(number(a, "co_id"));
    EXPECT_GE(number(a, "device_id"), 0);
    EXPECT_GE(number(a, "stream_id"), 0);
    if (text(r, "name") == "kernel") {
      // rfind(prefix, 0) == 0 is a starts-with test. "_Z" is the start of an Itanium-mangled C++
      // name.
      EXPECT_EQ(text(a, "kernel_name").rfind("_Z", 0), 0u);
      // Kernel records carry their stream id as the record's tid.
      EXPECT_EQ(number(r, "tid"), number(a, "stream_id"));
      for (const char *d : {"grid", "block"})
        EXPECT_GE(number(field(a, d)->struct_value(), "x"), 1) << d;
    } else if (text(r, "name") != "stream synchronize") {
      // This branch covers memcpy and memset records, which all carry kind 1.
      EXPECT_EQ(number(a, "kind"), 1);
      for (const char *k : {"copy_kind", "src_kind", "dst_kind"}) EXPECT_GE(number(a, k), 0) << k;
    }
  }
  // A push and the pop that closes it share their id, the nesting depth.
  std::vector<double> push_pop_ids;
  for (const Struct &r : records)
    if (text(r, "name") == "qvtxRangePushA" || text(r, "name") == "qvtxRangePop")
      push_pop_ids.push_back(number(args(r), "id"));
  // Traced example: three pushes at depths 0, 1 and 2, then pops that close them at 2, 1 and 0.
  EXPECT_EQ(push_pop_ids, (std::vector<double>{0, 1, 2, 2, 1, 0}));
  // Every host call that launched device work has its device record.
  EXPECT_EQ(launched, completed);
  // From the expected counts, the host side is 3 qvMemcpy + 1 qvMemset + 2 qvLaunchKernel + 1
  // qvStreamSynchronize = 7. The device side is 3 memcpy + 1 memset + 2 kernel + 1 stream
  // synchronize = 7. Equal sets of 7 co_ids pair them one to one.
  EXPECT_EQ(launched.size(), 7u);
}

TEST(SampleApp, ConfigurationSelectsRecords) {
  struct Case {
    const char *config;
    std::set<std::string> names;  // "class name" present; nothing else is
  };
  // The third case enables kind 4 and then disables it, so a later entry overrides an earlier one.
  // In the fourth case, qvMalloc disabled under domain 2 still appears as a class 1 record. In the
  // fifth case, an ENABLE listed after a numeric DISABLE list brings qvMalloc back. The last case
  // expects no record at all.
  const Case cases[] = {
      {R"({"activity":[{"action":"ENABLE","kind":[4]}]})", {"2 kernel"}},
      {R"({"activity":[{"action":"ENABLE","kind":[1,51]}]})",
       {"2 memcpy", "3 memset", "3 stream synchronize"}},
      {R"({"activity":[{"action":"ENABLE","kind":[10, 4]},{"action":"DISABLE","kind":[4]}]})",
       {"5 qvtxMarkA", "5 qvtxRangePushA", "5 qvtxRangePop", "5 qvtxRangeStartA", "5 qvtxRangeEnd"}},
      {R"({"callback":[{"action":"DISABLE","domain":1,"cbid":["qvMemcpy",13,21]},
                       {"action":"DISABLE","domain":2,"cbid":["qvMalloc"]}],
          "activity":[{"action":"ENABLE","kind":[5]}]})",
       {"1 qvMalloc", "1 qvMemset", "1 qvStreamSynchronize"}},
      {R"({"callback":[{"action":"DISABLE","domain":1,"cbid":[20, 21, 31, 40, 18]},
                       {"action":"ENABLE","domain":1,"cbid":["qvMalloc"]}],
          "activity":[{"action":"ENABLE","kind":[5]}]})",
       {"1 qvMalloc", "1 qvLaunchKernel"}},
      {R"({"activity":[{"action":"ENABLE","kind":[22, 2]}]})", {}},
  };
  for (const Case &k : cases) {
    Capture c = capture_program("qv_sample_app", {"--no-child"}, k.config);
    // The check looks for "Fail", which also catches the bare "Fail" refusal, not only texts
    // containing "Failed".
    EXPECT_FALSE(contains(c.reply, "Fail")) << c.reply;
    EXPECT_TRUE(contains(c.end, "Failed")) << c.end;
    std::set<std::string> names;
    for (const auto &kv : census(records_of(c.batches))) names.insert(kv.first);
    EXPECT_EQ(names, k.names) << k.config;
  }
}

TEST(SampleApp, ConfigurationThatIsNoObjectIsRefused) {
  // None of these is a JSON object. "NULL" is not even the JSON null literal, because JSON is
  // case-sensitive.
  const char *configs[] = {"", "not json", "[1, 2]", "{\"activity\": [", "NULL"};
  TempDir home;
  Target target("qv_attach_target", {"30"}, home.path(), kTraced);
  int port = wait_port_line(home.path(), target.pid(), kStart);
  ASSERT_GT(port, 0);
  for (const char *config : configs) {
    // Each refusal must be exactly "Fail". The client is released after each one, so the next
    // attempt opens a new connection.
    EXPECT_EQ(connect_and_configure(port, config), "Fail") << config;
    qvtxRpcFree();
  }
  // The refusals left the capture free for a good configuration.
  EXPECT_FALSE(contains(connect_and_configure(port, kDefaultConfig), "Fail"));
}

// The two-process sample: both processes register, each with its own line.
TEST(SampleApp, SecondProcessRegistersItself) {
  // The program is started with only environment settings: QVTX_TARGET_INIT=true and
  // QVPTI_START_WAIT_MS=100.
  TempDir home;
  Target target("qv_sample_app", {}, home.path(),
                {{"QVTX_TARGET_INIT", "true"}, {"QVPTI_START_WAIT_MS", "100"}});
  const int state = target.wait(kEnd);
  // Asserting the program is no longer running comes first, so a hung run stops the test before
  // the port file is read.
  ASSERT_NE(state, kRunning);
  EXPECT_EQ(state, 0);
  std::istringstream lines(read_file(home / "qvRpcPort.ini"));
  std::set<std::string> pids;
  std::string line;
  const std::regex shape("([0-9]+) ([0-9]+)");
  std::smatch m;
  while (std::getline(lines, line)) {
    // regex_match must match the whole line, so each line is exactly two decimal numbers separated
    // by one space.
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    pids.insert(m[1]);
  }
  // Two distinct pids, one of them the parent's, show that the second process wrote its own line
  // rather than repeating the parent's.
  EXPECT_EQ(pids.size(), 2u);
  EXPECT_EQ(pids.count(std::to_string(target.pid())), 1u);
}

// A long-running target that is configured and streaming.
class Stop : public ::testing::Test {
 protected:
  // Every Stop test begins after registration, a successful configuration and an open stream, in
  // that order.
  void SetUp() override {
    port = wait_port_line(home.path(), target.pid(), kStart);
    ASSERT_GT(port, 0);
    ASSERT_FALSE(contains(connect_and_configure(port, kDefaultConfig), "Fail"));
    stream = start_stream();
  }

  TempDir home;
  // home is declared before target, and members are initialized in declaration order, so
  // home.path() is valid when target is built.
  Target target{"qv_attach_target", {"30"}, home.path(), kTraced};
  int port = -1;
  std::future<std::string> stream;
};

TEST_F(Stop, ToggleThenExitEndsTheStream) {
  ASSERT_TRUE(wait_batches(1, kStart));
  // The toggle is expected to return 1 while a stream is open.
  EXPECT_EQ(qvtxTracerToggle(0), 1);
  EXPECT_FALSE(contains(qvtxTracerExit(""), "Failed"));
  // The target is killed before failing when the stream stays open, so the test does not leave the
  // program running.
  if (stream.wait_for(kEnd) != std::future_status::ready) {
    target.signal(SIGKILL);
    FAIL() << "the stream did not end after exit";
  }
  EXPECT_TRUE(contains(stream.get(), "Failed"));
  // The target lives on and accepts the next tracer.
  EXPECT_EQ(target.state(), kRunning);
  qvtxRpcFree();
  EXPECT_FALSE(contains(connect_and_configure(port, kDefaultConfig), "Fail"));
}

TEST_F(Stop, ExitAloneEndsTheStreamAfterPendingBatches) {
  ASSERT_TRUE(wait_batches(2, kStart));
  qvtxTracerExit("");
  if (stream.wait_for(kEnd) != std::future_status::ready) {
    target.signal(SIGKILL);
    FAIL() << "the stream did not end after exit";
  }
  EXPECT_TRUE(contains(stream.get(), "Failed"));
  for (const std::string &batch : received_batches())
    EXPECT_TRUE(batch.front() == '[' && batch.back() == ']') << batch;
}

TEST_F(Stop, KilledTargetEndsTheStream) {
  ASSERT_TRUE(wait_batches(1, kStart));
  // When the target is killed, the client's stream must return by itself with a failure text.
  target.signal(SIGKILL);
  ASSERT_EQ(stream.wait_for(kEnd), std::future_status::ready);
  EXPECT_TRUE(contains(stream.get(), "Failed"));
}

// A server that answers any call with one raw message and then holds the call
// open until the client gives it up: a runtime that streams on and on.
class OneMessageServer {
 public:
  explicit OneMessageServer(const std::string &message) : service_(message) {
    grpc::ServerBuilder builder;
    // Port 0 lets the OS choose a port. gRPC stores the chosen port in port_ once BuildAndStart
    // runs, and port_ stays 0 if binding fails, which is why the test asserts a port above 0.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  // A deadline of now cancels open calls at once, which runs OnCancel on each held Call.
  ~OneMessageServer() { server_->Shutdown(std::chrono::system_clock::now()); }
  int port() const { return port_; }

 private:
  class Call : public grpc::ServerGenericBidiReactor {
   public:
    // The single write starts as soon as the reactor is built. Finish is never called until the
    // call is cancelled, so the call stays open and the stream never ends on its own.
    explicit Call(const std::string &message) {
      grpc::Slice slice(message);
      out_ = grpc::ByteBuffer(&slice, 1);
      StartWrite(&out_);
    }
    // Finishing on cancel lets gRPC complete the call. gRPC then calls OnDone, where the reactor
    // deletes itself because it owns its own lifetime.
    void OnCancel() override { Finish(grpc::Status::CANCELLED); }
    void OnDone() override { delete this; }

   private:
    // The buffer is a member, so it outlives the asynchronous write that reads from it.
    grpc::ByteBuffer out_;
  };
  class Service : public grpc::CallbackGenericService {
   public:
    explicit Service(const std::string &message) : message_(message) {}
    // A new Call is built for every incoming call, whatever method it names.
    grpc::ServerGenericBidiReactor *CreateReactor(grpc::GenericCallbackServerContext *) override {
      return new Call(message_);
    }

   private:
    std::string message_;
  };

  // service_ is declared before server_, so it is destroyed after the server, which must not
  // outlive the service it calls.
  Service service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// Like every callback in this file, it takes ownership of the batch and frees it. It then throws,
// so the library sees a failing callback.
void refuse_batch(char *batch) {
  std::free(batch);
  throw std::runtime_error("no room for the batch");
}

// However the client stops reading, the stream call returns by itself, so
// that the tracer waiting for it ends its capture.
TEST(BrokenStream, ClientThatStopsReadingStillReturns) {
  struct Case {
    std::string message;  // the server's one message, as sent on the wire
    void (*callback)(char *);
    const char *cause;
  };
  // The second case's message carries the cause "the callback failed", so the stream must end
  // because of refuse_batch, not because of a read error.
  const Case cases[] = {
      // field 1 announcing far more bytes than follow: no Batch parses from it
      {std::string("\x0a\xff\xff\xff\xff\x0f[]", 8), nullptr, "a batch could not be read"},
      {std::string("\x0a\x02[]", 4), refuse_batch, "the callback failed"},
  };
  for (const Case &k : cases) {
    OneMessageServer server(k.message);
    ASSERT_GT(server.port(), 0);
    ASSERT_EQ(qvtxRpcInit("127.0.0.1", server.port(), 100, 3), 0);
    std::future<std::string> stream = start_stream(k.callback);
    ASSERT_EQ(stream.wait_for(kEnd), std::future_status::ready) << k.cause;
    std::string end = stream.get();
    EXPECT_TRUE(contains(end, "Failed")) << end;
    EXPECT_TRUE(contains(end, k.cause)) << end;
    // The client is released before this iteration's server is destroyed, and the next iteration
    // initializes a new client.
    qvtxRpcFree();
  }
}

// A second tracer is refused with exactly "Fail" while the first one streams.
// Its process is forked before this one uses gRPC at all.
TEST(OneCapture, SecondTracerIsRefusedWhileOneStreams) {
  // to_probe carries the port to the child and from_probe carries its reply back. Both pipes and
  // the fork come before any gRPC use in this process.
  int to_probe[2], from_probe[2];
  ASSERT_EQ(pipe(to_probe), 0);
  ASSERT_EQ(pipe(from_probe), 0);
  pid_t probe = fork();
  ASSERT_GE(probe, 0);
  if (probe == 0) {
    int port = 0;
    // The child blocks until the parent writes the port. If the parent closes its end without
    // writing, the read returns 0 and the child exits with status 1. _exit skips the parent's
    // atexit handlers and stdio flushing inside the child.
    if (read(to_probe[0], &port, sizeof port) != sizeof port) _exit(1);
    std::string reply = connect_and_configure(port, kDefaultConfig);
    ssize_t ignored = write(from_probe[1], reply.data(), reply.size());
    (void)ignored;
    _exit(0);
  }
  // Each process closes the pipe ends it does not use, so end-of-file reaches the reader when the
  // writer side closes.
  close(to_probe[0]);
  close(from_probe[1]);
  TempDir home;
  Target target("qv_attach_target", {"30"}, home.path(), kTraced);
  int port = wait_port_line(home.path(), target.pid(), kStart);
  std::string reply = "<no answer>";
  if (port > 0 && !contains(connect_and_configure(port, kDefaultConfig), "Fail")) {
    std::future<std::string> stream = start_stream();
    // The port is sent only once the first tracer has received a batch, so the probe always meets
    // a capture that is already streaming.
    if (wait_batches(1, kStart) && write(to_probe[1], &port, sizeof port) == sizeof port) {
      pollfd p{from_probe[0], POLLIN, 0};
      char buf[256];
      // The parent waits at most 20000 ms. A timeout or error gives -1 and leaves "<no answer>". A
      // probe that exits without writing gives an empty reply.
      ssize_t n = poll(&p, 1, 20000) == 1 ? read(from_probe[0], buf, sizeof buf) : -1;
      if (n >= 0) reply.assign(buf, static_cast<size_t>(n));
    }
    qvtxTracerExit("");
    // The stream is ended whatever the probe answered, and the target is killed if the stream
    // stays open.
    if (stream.wait_for(kEnd) != std::future_status::ready) target.signal(SIGKILL);
    stream.get();
  }
  close(to_probe[1]);
  // The probe may still be blocked in read, so it is killed and then reaped.
  kill(probe, SIGKILL);
  waitpid(probe, nullptr, 0);
  close(from_probe[0]);
  EXPECT_EQ(reply, "Fail");
}

TEST(Registration, LineIsPidSpacePortNewline) {
  TempDir home;
  Target target("qv_attach_target", {"30"}, home.path(),
                {{"QVTX_TARGET_INIT", "true"}, {"QVPTI_START_WAIT_MS", "0"}});
  int port = wait_port_line(home.path(), target.pid(), kStart);
  ASSERT_GT(port, 0);
  // The file must hold exactly one line: the pid, one space, the port and a newline, with nothing
  // before or after.
  EXPECT_EQ(read_file(home / "qvRpcPort.ini"),
            std::to_string(target.pid()) + " " + std::to_string(port) + "\n");
}

TEST(Registration, ProcessesRegisteringAtOnceKeepWholeLines) {
  TempDir home;
  std::vector<std::unique_ptr<Target>> targets;
  // Eight targets register at once into the same port file.
  for (int i = 0; i < 8; ++i)
    targets.push_back(std::make_unique<Target>(
        "qv_attach_target", std::vector<std::string>{"30"}, home.path(),
        std::map<std::string, std::string>{{"QVTX_TARGET_INIT", "true"},
                                           {"QVPTI_START_WAIT_MS", "0"}}));
  std::set<int> ports;
  for (const auto &t : targets) ports.insert(wait_port_line(home.path(), t->pid(), kStart));
  EXPECT_EQ(ports.size(), targets.size());
  // wait_port_line gives -1 for a target that did not register, so -1 must not appear among the
  // ports.
  EXPECT_EQ(ports.count(-1), 0u);
  std::istringstream lines(read_file(home / "qvRpcPort.ini"));
  std::string line;
  size_t n = 0;
  // Every line must be whole and the count must equal the number of targets, so no two writes
  // interleaved and none was lost.
  for (; std::getline(lines, line); ++n) EXPECT_TRUE(std::regex_match(line, std::regex("[0-9]+ [0-9]+"))) << line;
  EXPECT_EQ(n, targets.size());
}

TEST(Registration, FixedPortFromEnvironment) {
  TempDir home;
  // free_port supplies the port passed through QVPTI_RPC_PORT, and the registered port must equal
  // it.
  int wanted = free_port();
  Target target("qv_attach_target", {"30"}, home.path(),
                {{"QVTX_TARGET_INIT", "true"}, {"QVPTI_RPC_PORT", std::to_string(wanted)}});
  EXPECT_EQ(wait_port_line(home.path(), target.pid(), kStart), wanted);
  EXPECT_FALSE(contains(connect_and_configure(wanted, kDefaultConfig), "Fail"));
}

bool catches_sigusr1(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> 9) & 1;
  return false;
}

TEST(Registration, RunningProgramRegistersOnEverySigusr1) {
  TempDir home;
  Target target("qv_attach_target", {"30"}, home.path(), {});
  // The default action of SIGUSR1 ends the process, so the test waits until the handler is
  // installed before signalling.
  auto deadline = std::chrono::steady_clock::now() + kStart;
  while (!catches_sigusr1(target.pid()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(catches_sigusr1(target.pid()));
  // A 100 ms grace period shows that no port file appears without a signal.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(file_exists(home / "qvRpcPort.ini")) << "registered without being asked";

  target.signal(SIGUSR1);
  int port = wait_port_line(home.path(), target.pid(), kStart);
  ASSERT_GT(port, 0);
  EXPECT_FALSE(contains(connect_and_configure(port, kDefaultConfig), "Fail"));

  // An attach deletes the port file and signals again: the same server registers anew.
  std::remove((home / "qvRpcPort.ini").c_str());
  // After the port file is removed, the next SIGUSR1 must register the same port again.
  target.signal(SIGUSR1);
  EXPECT_EQ(wait_port_line(home.path(), target.pid(), kStart), port);
}

TEST(Registration, UntracedProgramRunsQuietly) {
  struct Case {
    std::map<std::string, std::string> env;
    bool memory_log;
  };
  // With no environment, or with the memstack variable set to 0 and QVTX_TARGET_INIT=false, no log
  // is written. With the variable set to 1, a log appears under wqlog/umd. The wqlog directory
  // itself must exist only when that log is written.
  const Case cases[] = {
      {{}, false},
      {{{"ZIDADED_MEMSTACK_LEVEL1", "1"}}, true},
      {{{"ZIDADED_MEMSTACK_LEVEL1", "0"}, {"QVTX_TARGET_INIT", "false"}}, false},
  };
  for (const Case &k : cases) {
    TempDir home;
    Target target("qv_sample_app", {"--no-child"}, home.path(), k.env);
    const int state = target.wait(kEnd);
    ASSERT_NE(state, kRunning);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(target.stdout_text(), "");
    EXPECT_FALSE(file_exists(home / "qvRpcPort.ini"));
    std::string log = home / ("wqlog/umd/memTracing." + std::to_string(target.pid()) + ".log");
    EXPECT_EQ(file_exists(log), k.memory_log);
    EXPECT_EQ(file_exists(home / "wqlog"), k.memory_log);
    if (k.memory_log) {
      std::string content = read_file(log);
      EXPECT_TRUE(contains(content, "alloc ")) << content;
      EXPECT_TRUE(contains(content, "free ")) << content;
    }
  }
}

// A slow tracer holds the program back; nothing is dropped.
std::atomic<int> g_slow_batches{120};
// These counters are globals because a callback is a plain function pointer with no context
// argument.
std::atomic<size_t> g_records{0};

void slow_count(char *batch) {
  // fetch_sub returns the value before the decrement, so exactly the first 120 callbacks sleep 5
  // ms each, about 600 ms in all.
  if (g_slow_batches.fetch_sub(1) > 0) std::this_thread::sleep_for(5ms);
  // Counted, not parsed: the reader's own pace is set by the sleep above.
  for (const char *p = std::strstr(batch, "{\"pid\":"); p != nullptr; p = std::strstr(p + 1, "{\"pid\":"))
    ++g_records;
  std::free(batch);
}

TEST(Backpressure, SlowReaderLosesNoRecord) {
  // With 30001 records and a slow reader early on, the runtime must hold the program back rather
  // than drop records. The stream gets up to 60 s to end.
  constexpr size_t kRecords = 30001;  // more than the runtime's queue holds
  TempDir home;
  Target target("qv_load_gen", {std::to_string(kRecords)}, home.path(), kTraced);
  int port = wait_port_line(home.path(), target.pid(), kStart);
  ASSERT_GT(port, 0);
  ASSERT_FALSE(contains(connect_and_configure(port, kDefaultConfig), "Fail"));
  std::future<std::string> stream = start_stream(slow_count);
  if (stream.wait_for(60s) != std::future_status::ready) {
    target.signal(SIGKILL);
    FAIL() << "the stream did not end";
  }
  EXPECT_TRUE(contains(stream.get(), "Failed"));
  // Exact equality shows that no record was lost and none was delivered twice.
  EXPECT_EQ(g_records.load(), kRecords);
  const int state = target.wait(kEnd);
  // The target must have stopped on its own with status 0 once the stream ended.
  ASSERT_NE(state, kRunning);
  EXPECT_EQ(state, 0);
}
