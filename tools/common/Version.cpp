#include "tools/common/Version.h"

namespace tools {

extern const char* const kBuildCommit;

std::string ToolVersion() {
    return INKFLASH_VERSION;
}

std::string BuildCommit() {
    return kBuildCommit;
}

std::string VersionLine(const std::string& tool) {
    return tool + " " + ToolVersion() + " (commit " + BuildCommit() + ")";
}

}  // namespace tools
