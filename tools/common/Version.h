// What --version prints: the tool, the project version and the commit the
// tool was built from.
#pragma once

#include <string>

namespace tools {

// "inkpkg 0.1 (commit 0123abcd...)"; "commit unknown" for a build outside git.
std::string VersionLine(const std::string& tool);
// The project's version alone ("0.1"), and the commit ("0123abcd...", "unknown").
std::string VersionNumber();
std::string BuildCommit();

}  // namespace tools
