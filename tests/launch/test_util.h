#pragma once
// Helpers shared by the launch tests: a private temporary folder and a log
// sink whose lines a test can read back.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log.h"

class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qv_launch_XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr)
            path_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Registers a temporary file as a log sink: the logger keeps sinks for the
// whole process, which is one test.
class LogCapture {
public:
    explicit LogCapture(int mask) : file_(std::tmpfile()) { log_add_fp(file_, mask); }
    std::string text() const
    {
        std::fflush(file_);
        std::rewind(file_);
        std::string all;
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
            all.append(buf, n);
        std::fseek(file_, 0, SEEK_END);
        return all;
    }

private:
    FILE *file_;
};
