// The pti config file, shared by the runs of one user.
#pragma once

#include <string>

// Capture configuration.
std::string gen_pti_config(const std::string &etc_path);
char *jsonFromFile(const char *filename);
// Never through a symbolic link at `file_path`; false when the text could not
// be written completely (said on the standard error stream).
bool write_str_to_file(const std::string &file_path, const std::string &content);

// Beside the pti config file, a record ("qvTracer.json.runs"), read and changed
// under an advisory lock on itself, names the live runs whose text stands at
// the path (process id and start time) and the name under which a --f run set
// the user's own file aside. While a run's text stands there, the file at the
// path is never taken for the user's; the last of those runs to end removes it
// and puts the user's file back. The record is removed once no run needs it.
// A run is named there with its machine (boot id) and process-id namespace:
// only runs of this machine and namespace can be judged ended.
//
// One turn holds the record's lock from its start to its end; the wait for
// another run's hold ends when this run is asked to stop. At its start,
// what runs that ended without cleaning up (killed) left is undone first:
// their file is removed and a user's file they had set aside is put back, each
// with a WARN.
class PtiConfigTurn {
public:
    explicit PtiConfigTurn(const std::string &path);
    ~PtiConfigTurn();
    PtiConfigTurn(const PtiConfigTurn &) = delete;
    PtiConfigTurn &operator=(const PtiConfigTurn &) = delete;

    // The configuration text as gen_pti_config chooses it, with the user's own
    // file wherever it stands now (set aside by a live --f run, or absent).
    std::string configuration();
    // Writes the run's text at the path (with --f, setting the user's own file
    // aside first), never through a link at the path, and records this process
    // among the runs whose text stands there. Nothing is written when the
    // user's own file already holds the text, or when the run stops while it
    // waits for the record. False only when the write failed: said on the
    // console with the folder and the reason.
    bool write(const std::string &text, const std::string &stamp);

private:
    std::string path_;
    int fd_ = -1;  // the locked record; -1 when it could not be locked
    int lock_errno_ = 0;
    bool user_file_in_place_ = false;
};

// At the end of run of the process whose write() succeeded (other processes do
// nothing): its text is no longer needed. The last live run removes the file
// and puts the user's own file back, and only while the record still names
// it. Runs at most once. A record held by another process is waited for until
// this run is asked to stop, or not at all without `wait`; the file is then
// left as it stands, with a WARN (the next run undoes what this one leaves).
void release_pti_config(bool wait = true);
