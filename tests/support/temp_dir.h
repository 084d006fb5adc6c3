// A fresh folder of the test's own, removed with its content.
#pragma once

#include <string>

namespace qv_test {

class TempDir {
public:
    TempDir();  // under $TMPDIR (else /tmp); throws when none can be made
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace qv_test
