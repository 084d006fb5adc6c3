// Whole files and folder listings.
#pragma once

#include <string>
#include <vector>

namespace qv_test {

std::string read_file(const std::string &path);  // "" when it cannot be read
void write_file(const std::string &path, const std::string &content);
bool file_exists(const std::string &path);  // links count, not followed
// Names of the entries of a folder (without "." and ".."), sorted.
std::vector<std::string> list_dir(const std::string &path);
// Lines of `text` (without their newlines) that contain `part`.
std::vector<std::string> lines_with(const std::string &text, const std::string &part);

}  // namespace qv_test
