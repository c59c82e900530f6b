// What `inkpkg check` finds wrong with a package: each finding names what it
// is about and why it matters on the device.
#pragma once

#include <string>
#include <vector>

#include "PackageLayout.h"

namespace inkpkg {

struct Finding {
    // Stable, for scripts: "header-missing", "extension-cut-short",
    // "negative-extra-size", "negative-size", "section-cut-short",
    // "position-too-large", "seek-failed", "unknown-word", "trailing-bytes",
    // "repeated-kind", "over-room", "covers-version-record".
    std::string code;
    std::string message;
    int64_t position = -1;  // in the package, where it applies; -1: none
};

std::vector<Finding> FindProblems(const PackageLayout& layout);

}  // namespace inkpkg
