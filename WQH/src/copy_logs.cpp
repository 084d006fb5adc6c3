#include "copy_logs.h"

#include <dirent.h>

#include "log.h"
#include "qvTracer.h"

namespace {

std::vector<std::string> memtracing_prefixes(const std::vector<std::string> &pids)
{
    std::vector<std::string> prefixes;
    // The closing dot keeps the logs of process 47 apart from those of 471.
    for (const std::string &pid : pids)
        prefixes.push_back("memTracing." + pid + ".");
    return prefixes;
}

bool begins_with_any(const std::string &name, const std::vector<std::string> &prefixes)
{
    for (const std::string &prefix : prefixes) {
        if (name.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

}  // namespace

bool list_memtracing_logs(const std::string &dir, const std::vector<std::string> &pids,
                          std::vector<std::string> &names)
{
    const std::vector<std::string> prefixes = memtracing_prefixes(pids);
    DIR *folder = opendir(dir.c_str());
    if (folder == nullptr)
        return false;
    while (const struct dirent *entry = readdir(folder)) {
        // Only what the listing itself reports as a regular file: links and
        // entries of unknown kind are passed over.
        if (entry->d_type == DT_REG && begins_with_any(entry->d_name, prefixes))
            names.push_back(entry->d_name);
    }
    closedir(folder);
    return true;
}

void copy_logfiles(const std::string &src_path_prefix, const std::string &dst_path_prefix)
{
    std::vector<std::string> log_list;
    if (!list_memtracing_logs(src_path_prefix, f_pid_list, log_list)) {
        log_log(LOG_ERROR, "Cannot open dir: %s", src_path_prefix.c_str());
        return;
    }
    for (const std::string &name : log_list) {
        const std::string full_src_path = src_path_prefix + "/" + name;
        const std::string full_dst_path = dst_path_prefix + "/" + name;
        log_log(LOG_DEBUG, "full_src_path: %s", full_src_path.c_str());
        log_log(LOG_DEBUG, "full_dst_path: %s", full_dst_path.c_str());
        copy_file_content(full_src_path, full_dst_path);
    }
}
