// What --version prints: the tool, the project version and the commit the
// tool was built from.
#pragma once

#include <string>

namespace tools {

// "inkpkg 0.1 (commit 0123abcd...)"; "commit unknown" for a build outside git.
std::string VersionLine(const std::string& tool);

// "0.1": the project version.
std::string ToolVersion();
// The commit, "+changes" after it for a tree that differed, or "unknown".
std::string BuildCommit();

}  // namespace tools
