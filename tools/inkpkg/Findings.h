// What `inkpkg check` finds wrong with a package: each finding names what it
// is about and why it matters on the device.
#pragma once

#include <string>
#include <vector>

#include "tools/inkpkg/PackageLayout.h"

namespace inkpkg {

struct Finding {
    // Stable, for scripts: "header-missing", "extension-cut-short",
    // "negative-extra-size", "negative-size", "section-cut-short",
    // "position-too-large", "seek-failed", "unknown-word", "trailing-bytes",
    // "repeated-kind", "over-room", "covers-version-record", "not-a-package",
    // "no-section".
    std::string code;
    std::string message;
    int64_t position = -1;  // in the package, where it applies; -1: none
    // Not 0: this finding only counts so many more of its code, not shown.
    int64_t notShown = 0;

    int64_t Count() const { return notShown > 0 ? notShown : 1; }
};

// Findings of one code beyond this many are told as one "… and N more".
constexpr size_t kShownPerCode = 10;

// "not-a-package" first, when the file does not look like one.
std::vector<Finding> FindProblems(const PackageLayout& layout);

}  // namespace inkpkg
