// What one run leaves on disk and must let go of: its output folder and the
// pti config file it wrote.
#pragma once

#include <mutex>
#include <string>

// The output folder of the run: dst_path + "/" + outdir_name with --dst_path,
// else outdir_name under the current directory.
std::string output_folder_path();
// Creates the output folder of the run once and returns its path; later calls
// (an RPC child's included, when the launching process claimed it before the
// fork) return the same path. A default name that is taken (another run's
// folder, or anything else standing there) gives way to the next free one of
// NAME_1, NAME_2, ..., said on the console; outdir_name then names it. A name
// given with --odname is used as it stands. A folder that cannot be made is
// reported, and the path is returned all the same.
std::string claim_output_folder();
// Start-up: true when --odname named the output folder (that name is the user's).
void name_output_folder_by_user(bool by_user);
// End of run: removes the output folder when this process created it and
// nothing was written into it (no capture came about).
void remove_empty_output_folder();

// Held while the pti config file is read and written: the clean-up of a
// second stop signal waits a bounded time for it.
std::unique_lock<std::mutex> hold_run_files();
// On every way out: lets go of the pti config file that this process wrote
// (the last run that needs it removes it and puts back a file that --f set
// aside). Safe to call from several threads.
void release_run_files();
// A second stop signal's clean-up: the terminal back as the user had it
// (restore_terminal), then the pti config file let go of as far as that can
// be done without waiting for another process (this process's own thread
// that holds it is waited for, up to a bound).
void clean_up_run();
// Ends the process with `status` before its end of run, after restore_terminal()
// and release_run_files().
[[noreturn]] void leave_run(int status);
