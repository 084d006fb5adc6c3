/*
 * Small whole-file, folder and text-line helpers over iostreams and POSIX calls.
 */
#include "files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace qv_test {

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Copies the whole file in binary mode, so newlines and NUL bytes come back unchanged.
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool file_exists(const std::string &path)
{
    struct stat st;
    // lstat is used, so a dangling symbolic link still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    // A missing or unreadable folder yields an empty list, the same as an empty folder.
    if (dir == nullptr)
        return names;
    while (struct dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    // readdir gives no fixed order; sorting makes listings comparable in tests.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> lines_with(const std::string &text, const std::string &part)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    std::string line;
    // A last line without a newline is still read and checked.
    while (std::getline(in, line)) {
        if (line.find(part) != std::string::npos)
            found.push_back(line);
    }
    return found;
}

}  // namespace qv_test
