#include "run_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "info_window.h"
#include "key_listener.h"
#include "log.h"
#include "pti_config.h"
#include "run_settings.h"

namespace {

// False once --odname named the output folder: that name is the user's.
bool g_default_folder = true;
// The output folder once claimed ("" before), and the process that created it
// (-1 when it stood already or could not be made).
std::string g_folder;
pid_t g_folder_creator = -1;
std::mutex g_release_mtx;
// How long a second stop signal's clean-up waits for this run's own thread
// that reads or writes the pti config file.
constexpr std::chrono::seconds kOwnHolderWait{10};
constexpr std::chrono::milliseconds kOwnHolderPoll{5};

}  // namespace

std::string output_folder_path()
{
    return DSTPATH_ENABLE ? dst_path + "/" + outdir_name : outdir_name;
}

std::string claim_output_folder()
{
    if (!g_folder.empty())
        return g_folder;
    std::string base;
    if (DSTPATH_ENABLE) {
        base = dst_path + "/";
    } else {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) != nullptr)
            base = std::string(cwd) + "/";
    }
    // A default name belongs to the run that creates its folder: another run
    // started in the same second takes the next free name.
    std::string name = outdir_name;
    for (int taken = 1;; ++taken) {
        g_folder = base + name;
        if (mkdir(g_folder.c_str(), 0777) == 0) {
            log_log(LOG_DEBUG, "%s created !", g_folder.c_str());
            g_folder_creator = getpid();
            break;
        }
        if (errno != EEXIST) {
            log_log(LOG_ERROR, "Failed to create %s, errno: %s", g_folder.c_str(), std::strerror(errno));
            break;
        }
        if (!g_default_folder) {
            log_log(LOG_DEBUG, "%s already exists", g_folder.c_str());
            break;
        }
        name = outdir_name + "_" + std::to_string(taken);
    }
    if (name != outdir_name) {
        InfoWindow window;
        log_log(LOG_INFO, "Output folder %s is taken: this run writes to %s", (base + outdir_name).c_str(),
                g_folder.c_str());
        outdir_name = name;
    }
    return g_folder;
}

void name_output_folder_by_user(bool by_user)
{
    g_default_folder = !by_user;
}

void remove_empty_output_folder()
{
    if (g_folder_creator == getpid())
        rmdir(g_folder.c_str());
}

std::unique_lock<std::mutex> hold_run_files()
{
    return std::unique_lock<std::mutex>(g_release_mtx);
}

void release_run_files()
{
    std::lock_guard<std::mutex> lock(g_release_mtx);
    release_pti_config();
}

void clean_up_run()
{
    restore_terminal();
    // Another process's hold of the record is not waited for. This run's own
    // thread that holds the files (its end of run letting go of them) waits
    // for no other process once a stop is asked, which a second signal
    // follows: it is given a moment to finish, so that what stays in the
    // folder does not depend on where that thread stood; the bound is for a
    // file system that does not answer.
    std::unique_lock<std::mutex> lock(g_release_mtx, std::defer_lock);
    const auto limit = std::chrono::steady_clock::now() + kOwnHolderWait;
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= limit) {
            log_log(LOG_WARN, "The pti config file is left to the next run: it is being read or written");
            return;
        }
        std::this_thread::sleep_for(kOwnHolderPoll);
    }
    release_pti_config(false);
}

void leave_run(int status)
{
    restore_terminal();
    release_run_files();
    std::exit(status);
}
