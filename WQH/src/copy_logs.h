#pragma once
// Collection of the driver's memory-tracing logs of the traced processes.
#include <string>
#include <vector>

// Copies one file; on failure the run ends with status 1 (leave_run).
void copy_file_content(const std::string &sourcePath, const std::string &destPath);

// Copies every regular file of `src_path_prefix` whose name begins with
// "memTracing." + a process id of f_pid_list + "." into `dst_path_prefix`.
void copy_logfiles(const std::string &src_path_prefix, const std::string &dst_path_prefix);

// Names of the regular files of `dir` that begin with "memTracing." + one of
// `pids` + ".", in listing order. False when the folder cannot be opened.
bool list_memtracing_logs(const std::string &dir, const std::vector<std::string> &pids,
                          std::vector<std::string> &names);
