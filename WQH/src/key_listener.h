// Keys typed to the tracer: ctrl+t stops its captures. One process of a run
// reads them: the single process of an attach or an independent launch, the
// launching process of a tool launch.
//
// A terminal is read only while the reading process is its foreground, in key
// mode (no line editing, no echo). The terminal is given back as the user had
// it whenever the process is stopped (ctrl+Z) and key mode is taken again once
// it runs in the foreground; in the background the terminal is neither read
// nor set. Keys are read only when they are there: nothing waits on a read.
#pragma once

#include <functional>

// Reads keys until ctrl+t, which it announces (true), or until `done` holds
// (false); `done` is looked at about every 100 ms. A file or a pipe on
// standard input is read as well. The terminal is given back for good before
// it returns.
bool listen_for_ctrl_t(const std::function<bool()> &done);

// Tool launch, in the launching process once it has forked an RPC child: a
// thread reads the terminal's keys for the whole run, and ctrl+t stops the
// capture of every RPC child. Standard input that is no terminal belongs to
// the target: then nothing is read.
void listen_keys_for_rpc_children();
// In the launching process: whether its listener reads ctrl+t at present.
bool ctrl_t_read();
// In the launching process: whether ctrl+t has stopped the RPC children's
// captures. The run then waits for its target alone, no longer for the other
// processes started from it.
bool ctrl_t_stopped_rpc_captures();

// Puts back the terminal attributes saved at start-up for good, once this
// process has read keys on it in key mode, and when owns_terminal(); ends the
// launching process's listener first. Safe from several threads.
void restore_terminal();
