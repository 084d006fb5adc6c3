// What the exec wrappers ask of the runtime's life in the process.
#ifndef QVPTI_RT_REGISTRATION_H
#define QVPTI_RT_REGISTRATION_H

namespace qvpti {

// Before the process replaces its program: delivers the capture's last
// batches, ends the stream at exec and stops the server. False when there was
// nothing of the runtime's to end (it never registered, or this is a forked
// child, whose server is its parent's).
bool prepare_exec();

// After prepare_exec, when the exec failed: the runtime starts over as at
// load (it registers again at once when QVTX_TARGET_INIT is "true", else on
// the next SIGUSR1).
void exec_failed();

}  // namespace qvpti

#endif
