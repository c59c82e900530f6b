// Helpers for the inkpkg tests: a temporary folder, files in it, and the
// tool run in-process with its output captured.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace inkpkg_test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
// A sparse file of `size` bytes.
void MakeSparseFile(const std::string& path, uint64_t size);
void WriteAt(const std::string& path, uint64_t position, const std::string& bytes);
std::string ReadAt(const std::string& path, uint64_t position, size_t size);
// `size` bytes of a pattern that differs per seed and position.
std::string Pattern(size_t size, unsigned seed);
std::string LittleEndian32(int32_t value);

struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

// `terminal`: the tool may show progress lines on its error stream.
ToolResult RunTool(const std::vector<std::string>& args, bool terminal = false);

}  // namespace inkpkg_test
