#pragma once

namespace qv_test {

// A TCP port on the loopback interface that was free a moment ago; throws
// when none can be had.
int free_port();

}  // namespace qv_test
