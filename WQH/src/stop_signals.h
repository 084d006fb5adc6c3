// ctrl+C, SIGTERM and SIGHUP. The first delivery stops the run the way ctrl+t
// stops a capture: traces closed, the run's files cleaned up. A second one
// ends the process at once with status 128 + signal, after the same clean-up;
// copies of the first signal that arrive within kSameStopMs of it, and any
// SIGHUP after a SIGHUP, are that first stop again.
// The handlers only write to a pipe; a thread of each tracer process acts.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <mutex>

constexpr long long kSameStopMs = 1000;

// A signal ignored at start (nohup, the background jobs of a script) stays
// ignored: installs `handler` (restarting interrupted calls, every signal
// blocked while it runs) only otherwise. `before`, when given, receives the
// disposition found. True when installed.
bool handle_unless_ignored(int sig, void (*handler)(int), struct sigaction *before = nullptr);

// Start-up: installs the handlers and starts the thread that acts on them.
// `clean_up` runs before a second signal ends the process; it must not wait
// for another thread without a bound. SIGXFSZ is ignored from here on (the
// target of a tool launch gets it back as found).
void watch_stop_signals(void (*clean_up)());
// True once this process has been asked to stop (a first signal, or, in an
// RPC child, the launching process stopping).
bool stop_requested();

// Tool launch, in the launching process (ctrl+t): the capture of every RPC
// child stops as on a first stop signal, while the launching process goes on
// following its target; an RPC child forked afterwards stops its capture at once.
void stop_rpc_captures();

// A capture of this process runs between these two calls: a stop asked
// before or during it ends its record stream with `stop_stream`.
void capture_begins(void (*stop_stream)());
void capture_ends();

// Tool launch: forks the target, which must exec or _exit next.
pid_t fork_target();
// Tool launch: forks an RPC child; the launching process's first stop signal
// also stops every capture of its RPC children.
pid_t fork_rpc_child();
// A child is forked with the locks of every other thread as they stood, and
// those threads do not go on in it: a thread of the launching process holds
// this while it may allocate or take a lock, and lets go of it only where it
// waits (fork_rpc_child takes it around the fork).
std::mutex &fork_gate();
