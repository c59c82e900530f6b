// A temporary folder for one inksim test, removed with everything in it.
#pragma once

#include <cstdlib>
#include <string>

#include "Files.h"

namespace inksim_test {

class TempDir {
  public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        path_ =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/inksim-test.XXXXXX";
        if (mkdtemp(path_.data()) == nullptr) std::abort();
    }
    ~TempDir() { inksim::RemoveTree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace inksim_test
