// The runtime's RPC server, listening on 127.0.0.1 only.
#ifndef QVPTI_RT_RPC_SERVER_H
#define QVPTI_RT_RPC_SERVER_H

namespace qvpti {

// Starts the server once (port 0: an ephemeral port) and returns its port,
// or -1 when it cannot listen. Later calls return the same port. A tracer
// that stops answering for tracer_wait_ms loses its capture.
int rpc_server_start(int port, int tracer_wait_ms);

// Cancels what is still in flight after deadline_ms and stops the server.
void rpc_server_stop(int deadline_ms);

}  // namespace qvpti

#endif
