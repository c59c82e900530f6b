#include "tools/common/Version.h"

namespace tools {

extern const char* const kBuildCommit;

std::string VersionLine(const std::string& tool) {
    return tool + " " + INKFLASH_VERSION + " (commit " + kBuildCommit + ")";
}

}  // namespace tools
