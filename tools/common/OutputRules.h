// What the host tools' outputs may replace: an existing file only when the
// user gave --force, and never one of the command's inputs (the same file, by
// device and inode, under any name), whatever was given.
#pragma once

#include <string>
#include <vector>

namespace tools {

struct OutputRules {
    bool force = false;
    std::vector<std::string> inputs;
};

// The refusal of an output that exists, without --force.
constexpr const char* kOutputExists = "exists; give --force to replace it";

// Why `path` may not be written under `rules` ("exists; give --force ..."),
// or "" when it may.
std::string OutputRefusal(const std::string& path, const OutputRules& rules);

}  // namespace tools
