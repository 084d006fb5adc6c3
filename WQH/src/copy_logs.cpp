#include "copy_logs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "regular_file.h"
#include "run_files.h"
#include "run_settings.h"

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

// The copy failed: the process ends with status 1 after saying why.
[[noreturn]] static void copy_failed(const char *what, const std::string &path, const std::string &why)
{
    log_log(LOG_ERROR, "Copy log failed! Can not %s log file %s: %s", what, path.c_str(), why.c_str());
    leave_run(1);
}

void copy_file_content(const std::string &sourcePath, const std::string &destPath)
{
    FILE *source = std::fopen(sourcePath.c_str(), "rb");
    if (source == nullptr)
        copy_failed("open source", sourcePath, std::strerror(errno));
    // The copy keeps the source's permissions (the tracer log is its owner's
    // alone) and is only ever a regular file: never written through a link,
    // nor into a fifo, planted at its name.
    struct stat st;
    const mode_t mode = fstat(fileno(source), &st) == 0 ? st.st_mode & 0777 : 0600;
    const int dest_fd = open_regular_file(destPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
    std::string why;
    if (dest_fd == kNotRegularFile)
        why = "not a regular file";
    else if (dest_fd < 0)
        why = std::strerror(errno);
    FILE *dest = nullptr;
    if (dest_fd >= 0 && (fchmod(dest_fd, mode) != 0 || (dest = fdopen(dest_fd, "wb")) == nullptr)) {
        why = std::strerror(errno);
        close(dest_fd);
    }
    if (dest == nullptr) {
        std::fclose(source);
        copy_failed("create", destPath, why);
    }
    char buffer[1024];
    std::size_t n;
    bool written = true;
    int write_errno = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, source)) > 0) {
        if (std::fwrite(buffer, 1, n, dest) != n) {
            written = false;
            write_errno = errno;
            break;
        }
    }
    // A source that can not be read to its end leaves a copy cut short.
    const bool read_whole = written && std::ferror(source) == 0;
    const int read_errno = errno;
    // A full disk may only show when the last block is flushed, at the close.
    if (std::fclose(dest) != 0 && written) {
        written = false;
        write_errno = errno;
    }
    std::fclose(source);
    if (!written)
        copy_failed("write", destPath, std::strerror(write_errno));
    if (!read_whole)
        copy_failed("read source", sourcePath, std::strerror(read_errno));
}
