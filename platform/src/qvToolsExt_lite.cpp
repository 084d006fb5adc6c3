// Tools-extension client: one gRPC channel to the profiling runtime inside one
// traced process. Stand-in for the platform's closed library.
#include "qvToolsExt_lite.h"

#include <grpcpp/grpcpp.h>
#include <netdb.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qvpti_rpc.grpc.pb.h"

namespace {

using Clock = std::chrono::system_clock;

// A peer that stops answering pings (a broken link) ends the stream after
// about keepalive time + timeout; a dead target on loopback ends it at once.
constexpr int kKeepaliveTimeMs = 10000;
constexpr int kKeepaliveTimeoutMs = 10000;
constexpr int kCallDeadlineMs = 3000;
// A stream that ended normally has its status right behind its last message.
constexpr int kFinishWaitMs = 2000;
// How long a client whose stream broke keeps asking the runtime how its
// session ended (a fresh connection to a loaded machine takes its time), and
// the pause between two questions.
constexpr int kSessionAskMs = 10000;
constexpr int kSessionAskPauseMs = 100;

struct Client {
  std::string host;
  int port = 0;
  std::string target;
  int wait_ms = 100;
  int attempts = 3;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<qvpti::rpc::Qvpti::Stub> stub;
  unsigned long long session = 0;  // the runtime's number of our capture, once configured
};

// Guards only the pointer: calls work on their own reference, so that a
// toggle from one thread and the blocking stream of another can overlap.
std::mutex g_client_mtx;
std::shared_ptr<Client> g_client;

std::shared_ptr<Client> current_client() {
  std::lock_guard<std::mutex> lock(g_client_mtx);
  return g_client;
}

char *heap_text(const std::string &text) { return strdup(text.c_str()); }

std::string target_of(const char *srv, int port) {
  std::string host(srv);
  // An IPv6 literal needs brackets before the port.
  if (host.find(':') != std::string::npos && host.front() != '[')
    host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

grpc::ChannelArguments channel_args() {
  grpc::ChannelArguments args;
  // Every client gets a fresh connection: a shared subchannel would carry the
  // reconnect back-off of an earlier failed attempt into the next one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 500);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetMaxReceiveMessageSize(-1);
  return args;
}

bool wait_connected(Client &client) {
  for (int i = 0; i < client.attempts; ++i) {
    auto deadline = Clock::now() + std::chrono::milliseconds(client.wait_ms);
    if (client.channel->WaitForConnected(deadline)) return true;
  }
  return false;
}

void set_deadline(grpc::ClientContext &ctx) {
  ctx.set_deadline(Clock::now() + std::chrono::milliseconds(kCallDeadlineMs));
}

std::string status_text(const grpc::Status &status) {
  return "status " + std::to_string(static_cast<int>(status.error_code())) +
         (status.error_message().empty() ? "" : ": " + status.error_message());
}

// Hands one batch to the caller's callback; "" when it took it, else why not.
std::string deliver(void (*callback)(char *batch), const std::string &records) {
  try {
    callback(heap_text(records));
    return "";
  } catch (...) {
    return ", the callback failed";
  }
}

// Read also ends when a message cannot be parsed; the call then stays open and
// Finish would wait for ever for a status stuck behind the unread messages.
// Such a call is cancelled once the wait for its status runs out.
grpc::Status finish_bounded(grpc::ClientReader<qvpti::rpc::Batch> &reader,
                            grpc::ClientContext &ctx, std::string *cause) {
  std::mutex mtx;
  std::condition_variable finished_cv;
  bool finished = false;
  bool cancelled = false;
  std::thread guard([&] {
    std::unique_lock<std::mutex> lock(mtx);
    if (finished_cv.wait_for(lock, std::chrono::milliseconds(kFinishWaitMs),
                             [&] { return finished; }))
      return;
    cancelled = true;
    ctx.TryCancel();
  });
  grpc::Status status = reader.Finish();
  {
    std::lock_guard<std::mutex> lock(mtx);
    finished = true;
  }
  finished_cv.notify_all();
  guard.join();
  if (cancelled && cause->empty()) *cause = ", a batch could not be read";
  return status;
}

// False when a connection to the server is refused: nothing listens there.
bool server_listens(const Client &client) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(client.host.c_str(), std::to_string(client.port).c_str(), &hints, &found) != 0)
    return true;
  bool listens = true;
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    listens = connect(fd, found->ai_addr, found->ai_addrlen) == 0 || errno != ECONNREFUSED;
    close(fd);
  }
  freeaddrinfo(found);
  return listens;
}

// Whether the runtime gave our capture up. A broken stream looks the same on
// our side whether the runtime dropped the capture (it heard nothing from us
// for too long) or the link or the target failed: only the runtime can tell,
// on a connection of its own. False when it does not answer in time.
bool runtime_dropped_session(const Client &client) {
  // A server that is gone (the target died) cannot be asked: waiting for it
  // would only hold the caller.
  if (client.session == 0 || !server_listens(client)) return false;
  auto channel = grpc::CreateCustomChannel(client.target, grpc::InsecureChannelCredentials(),
                                           channel_args());
  auto stub = qvpti::rpc::Qvpti::NewStub(channel);
  auto give_up = Clock::now() + std::chrono::milliseconds(kSessionAskMs);
  while (Clock::now() < give_up) {
    qvpti::rpc::SessionRequest request;
    request.set_session(client.session);
    qvpti::rpc::SessionReply reply;
    grpc::ClientContext ctx;
    ctx.set_deadline(give_up);
    // A first connection attempt that fails on a loaded machine is retried.
    ctx.set_wait_for_ready(true);
    if (!stub->Session(&ctx, request, &reply).ok()) return false;
    // Still open: the runtime has not seen the break yet.
    if (reply.state() != qvpti::rpc::SessionReply::OPEN)
      return reply.state() == qvpti::rpc::SessionReply::DROPPED;
    std::this_thread::sleep_for(std::chrono::milliseconds(kSessionAskPauseMs));
  }
  return false;
}

// The runtime's reason for the end of its stream ("exec", "refused"), or "".
std::string end_reason(const grpc::ClientContext &ctx) {
  const auto &trailers = ctx.GetServerTrailingMetadata();
  auto found = trailers.find("qvpti-end");
  return found == trailers.end() ? "" : std::string(found->second.data(), found->second.size());
}

// How the stream ended, the head of the text the stream call returns.
std::string stream_end_head(const Client &client, const grpc::ClientContext &ctx,
                            const grpc::Status &status, const std::string &cause) {
  if (cause.empty() && status.ok())
    return end_reason(ctx) == "exec" ? "stream ended at exec" : "stream ended";
  if (cause.empty() && end_reason(ctx) == "refused") return "stream refused by the runtime";
  if (cause.empty() && runtime_dropped_session(client)) return "capture dropped by the runtime";
  return "stream cut";
}

}  // namespace

extern "C" int qvtxRpcInit(const char *srv, int port, int ts, int retry) {
  if (srv == nullptr || port <= 0 || port > 65535) return -1;
  auto client = std::make_shared<Client>();
  client->host = srv;
  client->port = port;
  client->target = target_of(srv, port);
  client->wait_ms = ts > 0 ? ts : 100;
  client->attempts = retry > 0 ? retry : 1;
  client->channel = grpc::CreateCustomChannel(
      client->target, grpc::InsecureChannelCredentials(), channel_args());
  client->stub = qvpti::rpc::Qvpti::NewStub(client->channel);
  std::lock_guard<std::mutex> lock(g_client_mtx);
  g_client = std::move(client);
  return 0;
}

// This tracer process as the runtime knows it across its attempts: random,
// and made anew in a forked child, which is another tracer.
static std::string tracer_identity() {
  static std::mutex mtx;
  static pid_t owner = 0;
  static std::string identity;
  std::lock_guard<std::mutex> lock(mtx);
  if (owner != getpid()) {
    unsigned char bytes[16] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
      const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        break;
      }
    }
    static const char kHex[] = "0123456789abcdef";
    identity = std::to_string(getpid()) + "-";
    for (unsigned char b : bytes) {
      identity += kHex[b >> 4];
      identity += kHex[b & 15];
    }
    owner = getpid();
  }
  return identity;
}

extern "C" char *qvtxTracerParamsSet(const char *config) {
  auto client = current_client();
  if (!client) return heap_text("Failed: no client open");
  if (!wait_connected(*client))
    return heap_text("Failed: no server at " + client->target);
  qvpti::rpc::ConfigureRequest request;
  request.set_pti_config(config != nullptr ? config : "");
  request.set_tracer(tracer_identity());
  qvpti::rpc::ConfigureReply reply;
  grpc::ClientContext ctx;
  set_deadline(ctx);
  grpc::Status status = client->stub->Configure(&ctx, request, &reply);
  if (!status.ok()) return heap_text("Failed: configure, " + status_text(status));
  if (!reply.accepted()) return heap_text("Fail");
  client->session = reply.session();
  return heap_text(reply.text());
}

extern "C" void qvtxRpcFree(void) {
  std::shared_ptr<Client> released;
  {
    std::lock_guard<std::mutex> lock(g_client_mtx);
    released.swap(g_client);
  }
  // Destroyed outside the lock; a process that never opened a client never
  // touches gRPC here.
}

extern "C" char *qvtxStreamTracerSliceDataGet(void (*callback)(char *batch)) {
  auto client = current_client();
  if (!client) return heap_text("Failed: no client open");
  grpc::ClientContext ctx;
  qvpti::rpc::StreamRequest request;
  request.set_session(client->session);
  std::unique_ptr<grpc::ClientReader<qvpti::rpc::Batch>> reader(
      client->stub->StreamBatches(&ctx, request));
  qvpti::rpc::Batch batch;
  unsigned long long delivered = 0;
  std::string cause;
  while (cause.empty() && reader->Read(&batch)) {
    ++delivered;
    if (callback != nullptr) cause = deliver(callback, batch.records());
  }
  // The caller waits for this return to end its capture: the call must not
  // outlive a reader that stopped reading.
  if (!cause.empty()) ctx.TryCancel();
  grpc::Status status = finish_bounded(*reader, ctx, &cause);
  return heap_text("Failed: " + stream_end_head(*client, ctx, status, cause) + " after " +
                   std::to_string(delivered) + " batches" + cause + ", " + status_text(status));
}

extern "C" int qvtxTracerToggle(int /*reserved*/) {
  auto client = current_client();
  if (!client) return 0;
  qvpti::rpc::ToggleReply reply;
  grpc::ClientContext ctx;
  set_deadline(ctx);
  grpc::Status status = client->stub->Toggle(&ctx, qvpti::rpc::ToggleRequest(), &reply);
  return status.ok() && reply.ok() ? 1 : 0;
}

std::string qvtxTracerExit(const std::string &note) {
  auto client = current_client();
  if (!client) return "Failed: no client open";
  qvpti::rpc::ExitRequest request;
  request.set_text(note);
  qvpti::rpc::ExitReply reply;
  grpc::ClientContext ctx;
  set_deadline(ctx);
  grpc::Status status = client->stub->Exit(&ctx, request, &reply);
  if (!status.ok()) return "Failed: exit, " + status_text(status);
  return reply.text();
}
