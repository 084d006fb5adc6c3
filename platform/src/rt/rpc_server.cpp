/*
 * Serves the tracer's RPCs over gRPC and turns each call into a call on the capture module.
 * Configure parses the pti config and opens a session. StreamBatches pushes batches until the
 * capture ends or the link breaks. Toggle, Exit and Session each relay a single answer. One server
 * lives per process in a never-destroyed ServerState guarded by its mutex: rpc_server_start builds
 * it once, and rpc_server_stop shuts it down with a deadline and releases it, after which a start
 * builds a new one. Only a refused or broken stream returns a non-OK status, so every other
 * refusal travels in the reply fields.
 */
#include "rpc_server.h"

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "capture.h"
#include "pti_config.h"
#include "qvpti_rpc.grpc.pb.h"

namespace qvpti {
namespace {

// Trailing metadata of a stream whose end has a reason of its own.
const char kEndKey[] = "qvpti-end";

class Service final : public rpc::Qvpti::Service {
 public:
  grpc::Status Configure(grpc::ServerContext *, const rpc::ConfigureRequest *request,
                         rpc::ConfigureReply *reply) override {
    Filters filters;
    unsigned long long session = 0;
    std::string refusal;
    // A config that is not a JSON object is refused before capture_configure sees it; the status
    // is still OK, so the tracer reads accepted=false and the text.
    if (!parse_pti_config(request->pti_config(), &filters)) {
      std::fprintf(stderr, "qvpti: the pti config text is not a JSON object, capture refused\n");
      reply->set_accepted(false);
      reply->set_text("configuration not understood");
    } else if (!capture_configure(filters, request->tracer(), &session, &refusal)) {
      reply->set_accepted(false);
      reply->set_text(refusal);
    } else {
      reply->set_accepted(true);
      reply->set_text("qvpti configured, pid " + std::to_string(getpid()));
      reply->set_session(session);
    }
    return grpc::Status::OK;
  }

  grpc::Status StreamBatches(grpc::ServerContext *ctx, const rpc::StreamRequest *request,
                             grpc::ServerWriter<rpc::Batch> *writer) override {
    // An empty string lets the session stream. Any other text becomes the status message, and the
    // qvpti-end trailer marks the end as refused rather than broken.
    const std::string refusal = capture_stream_begin(request->session());
    if (!refusal.empty()) {
      ctx->AddTrailingMetadata(kEndKey, "refused");
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, refusal);
    }
    rpc::Batch batch;
    for (;;) {
      NextResult next = capture_next_batch(batch.mutable_records());
      // Both end results close the stream orderly with capture_stream_end(false); only the end
      // caused by exec is flagged in the trailer, so the tracer can tell the two apart.
      if (next == NextResult::kEnd || next == NextResult::kEndAtExec) {
        if (next == NextResult::kEndAtExec) ctx->AddTrailingMetadata(kEndKey, "exec");
        capture_stream_end(false);
        return grpc::Status::OK;
      }
      // Only kBatch is written. Any other non-end result sends nothing and just checks for
      // cancellation, so a departed tracer is noticed even while no records arrive.
      bool broken = next == NextResult::kBatch ? !writer->Write(batch) : ctx->IsCancelled();
      if (broken) {
        capture_stream_end(true);
        return grpc::Status(grpc::StatusCode::CANCELLED, "tracer went away");
      }
    }
  }

  grpc::Status Toggle(grpc::ServerContext *, const rpc::ToggleRequest *,
                      rpc::ToggleReply *reply) override {
    reply->set_ok(capture_toggle());
    return grpc::Status::OK;
  }

  grpc::Status Exit(grpc::ServerContext *, const rpc::ExitRequest *,
                    rpc::ExitReply *reply) override {
    reply->set_text(capture_request_exit());
    return grpc::Status::OK;
  }

  grpc::Status Session(grpc::ServerContext *, const rpc::SessionRequest *request,
                       rpc::SessionReply *reply) override {
    switch (capture_session_state(request->session())) {
      case SessionState::kOpen: reply->set_state(rpc::SessionReply::OPEN); break;
      case SessionState::kEnded: reply->set_state(rpc::SessionReply::ENDED); break;
      case SessionState::kDropped: reply->set_state(rpc::SessionReply::DROPPED); break;
      case SessionState::kUnknown: reply->set_state(rpc::SessionReply::UNKNOWN); break;
    }
    return grpc::Status::OK;
  }
};

// mtx serializes start and stop; port holds the port of the last successful start.
struct ServerState {
  std::mutex mtx;
  Service service;
  std::unique_ptr<grpc::Server> server;
  int port = -1;
};

// Allocated once and never deleted, so it outlives static destruction.
ServerState &server_state() {
  static ServerState *s = new ServerState;
  return *s;
}

void set_server_options(grpc::ServerBuilder &builder, int tracer_wait_ms) {
  // A fixed port must be ours alone.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // The client pings to detect a broken link; accept its pings.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  // With 0 ping strikes allowed, the server does not close the link over pings that come too
  // often.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  // -1 lifts the send-size limit, so a large batch is not rejected for size.
  builder.SetMaxSendMessageSize(-1);
  // A tracer that stops answering (stopped, or its link broken) is given up
  // after this long, and its capture dropped.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, tracer_wait_ms);
}

}  // namespace

int rpc_server_start(int port, int tracer_wait_ms) {
  ServerState &s = server_state();
  std::lock_guard<std::mutex> lock(s.mtx);
  // A repeated start returns the running server's port and ignores the new arguments.
  if (s.server) return s.port;
  grpc::ServerBuilder builder;
  int selected = 0;
  // For port 0, gRPC chooses the port. selected receives the bound port at BuildAndStart and stays
  // 0 when nothing was bound.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &selected);
  set_server_options(builder, tracer_wait_ms);
  builder.RegisterService(&s.service);
  s.server = builder.BuildAndStart();
  if (!s.server || selected <= 0) {
    std::fprintf(stderr, "qvpti: cannot listen on 127.0.0.1:%d\n", port);
    // Dropping a server that bound nothing leaves s.server empty, so a later start tries again.
    s.server.reset();
    return -1;
  }
  s.port = selected;
  return s.port;
}

void rpc_server_stop(int deadline_ms) {
  ServerState &s = server_state();
  std::lock_guard<std::mutex> lock(s.mtx);
  if (!s.server) return;
  // In-flight calls get until the deadline and are then cancelled. Wait returns only after every
  // handler, including a looping StreamBatches, has returned.
  s.server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(deadline_ms));
  s.server->Wait();
  s.server.reset();
}

}  // namespace qvpti
