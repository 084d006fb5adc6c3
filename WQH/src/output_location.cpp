#include "output_location.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "log.h"
#include "run_files.h"
#include "run_settings.h"

namespace {

// What the longest trace file name adds to the --name prefix: "-", a process
// id and the Perfetto suffix.
const std::size_t kLongestSuffix = std::strlen("-2147483647.pftrace");

bool refuse(const char *option, const std::string &value, const std::string &reason)
{
    log_log(LOG_ERROR, "%s '%s': %s", option, value.c_str(), reason.c_str());
    return false;
}

// Tries what the run will do in `folder`: makes a folder there and removes it
// again. Permission bits do not say it: they do not bind root, and a
// read-only mount or a file system such as /proc refuses regardless.
std::string probe_folder(const std::string &folder)
{
    const std::string stem = folder + "/.qvTracer-probe-" + std::to_string(getpid()) + "-";
    for (int n = 0; n < 100; ++n) {
        const std::string probe = stem + std::to_string(n);
        if (mkdir(probe.c_str(), 0700) == 0) {
            rmdir(probe.c_str());
            return "";
        }
        if (errno != EEXIST)
            return std::string("nothing can be created in it (") + std::strerror(errno) + ")";
    }
    return "nothing can be created in it (every probe name is taken)";
}

// The reason the run cannot make its folder under `folder`, or "" when it can.
std::string unwritable_folder(const std::string &folder)
{
    struct stat st;
    if (stat(folder.c_str(), &st) != 0)
        return std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return "not a folder";
    return probe_folder(folder);
}

bool parent_usable()
{
    if (DSTPATH_ENABLE) {
        if (dst_path.empty())
            return refuse("--dst_path", dst_path, "no folder named");
        const std::string reason = unwritable_folder(dst_path);
        return reason.empty() || refuse("--dst_path", dst_path, reason);
    }
    const std::string reason = unwritable_folder(".");
    if (reason.empty())
        return true;
    char cwd[4096];
    const std::string here = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    log_log(LOG_ERROR, "The current folder %s cannot hold the output folder: %s; name another with --dst_path",
            here.c_str(), reason.c_str());
    return false;
}

// One folder made right under the parent: a path of its own would put the
// traces somewhere --dst_path does not say.
bool folder_name_usable()
{
    if (outdir_name.empty())
        return refuse("--odname", outdir_name, "an empty folder name");
    if (outdir_name.find('/') != std::string::npos || outdir_name == "." || outdir_name == "..")
        return refuse("--odname", outdir_name,
                      "a folder name, not a path; name the folder that holds it with --dst_path");
    if (outdir_name.size() > NAME_MAX)
        return refuse("--odname", outdir_name, "longer than " + std::to_string(NAME_MAX) + " bytes");
    // A folder of that name already there is written into: it must be one, and writable.
    const std::string folder = output_folder_path();
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0)
        return true;
    std::string reason = unwritable_folder(folder);
    if (reason.empty())
        return true;
    // mkdir cannot make the folder a dangling link names.
    if (S_ISLNK(st.st_mode) && stat(folder.c_str(), &st) != 0)
        reason = "a link to nothing";
    return refuse("--odname", outdir_name, folder + " stands there: " + reason);
}

bool file_prefix_usable()
{
    if (output_name.empty())
        return refuse("--name", output_name, "an empty file-name prefix");
    if (output_name.find('/') != std::string::npos)
        return refuse("--name", output_name, "a file-name prefix cannot hold '/'; name the folder with --odname");
    if (output_name.size() + kLongestSuffix > NAME_MAX)
        return refuse("--name", output_name,
                      "the trace file names would be longer than " + std::to_string(NAME_MAX) + " bytes");
    return true;
}

}  // namespace

bool output_location_usable(bool odname_by_user)
{
    return file_prefix_usable() && parent_usable() && (!odname_by_user || folder_name_usable());
}
