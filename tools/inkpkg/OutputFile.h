// A file written under a temporary name beside its final one and renamed
// into place by Commit(), so a failed command leaves no half-written file.
#pragma once

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "tools/common/OutputRules.h"

namespace inkpkg {

using tools::OutputRules;

// The name that stands for standard output or input.
constexpr const char* kStandardStream = "-";

// Throws ToolError naming `path` when the rules refuse it. "-" is refused
// unless `toStandardOutput`.
void CheckOutput(const std::string& path, const OutputRules& rules, bool toStandardOutput = false);

class OutputFile {
  public:
    // Throws ToolError naming `path` when the rules refuse it or the
    // temporary file cannot be made. With `standardOutput`, "-" writes there,
    // as it comes (nothing to rename); without it "-" is refused.
    OutputFile(const std::string& path, const OutputRules& rules,
               std::ostream* standardOutput = nullptr);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    FILE* Stream() const { return m_stream; }
    // Throws ToolError when flushing, closing or renaming fails.
    void Commit();

  private:
    std::string m_path;
    bool m_replace = false;
    std::ostream* m_standardOutput = nullptr;
    std::string m_temporary;
    FILE* m_stream = nullptr;
};

// Copies `size` bytes at `offset` of `from` to the current position of `to`,
// in bounded chunks. Throws ToolError naming `fromName` or `toName`.
void CopyBytes(FILE* from, const std::string& fromName, int64_t offset, int64_t size, FILE* to,
               const std::string& toName);

}  // namespace inkpkg
