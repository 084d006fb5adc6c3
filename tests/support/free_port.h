#pragma once

namespace qv_test {

// A TCP port on the loopback interface that was free a moment ago; throws
// when none can be had.
int free_port();

// A TCP socket listening on loopback at an ephemeral port, its port in
// `port`; -1 when none can be made.
int loopback_listener(int &port);

}  // namespace qv_test
