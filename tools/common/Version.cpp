/*
 * Builds the --version line from the INKFLASH_VERSION macro and a commit constant that another
 * source file defines.
 */
#include "tools/common/Version.h"

namespace tools {

extern const char* const kBuildCommit;

std::string VersionLine(const std::string& tool) {
    return tool + " " + VersionNumber() + " (commit " + BuildCommit() + ")";
}

std::string VersionNumber() {
    return INKFLASH_VERSION;
}

std::string BuildCommit() {
    return kBuildCommit;
}

}  // namespace tools
