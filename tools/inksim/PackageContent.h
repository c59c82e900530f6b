// What the updater will find in a package, read with inkpkg's reader before
// the run: no section at all, or an index that stops before the file's end
// (inkpkg plan's rule). A run of such a package ends without an update even
// when the updater shows its end banner.
#pragma once

#include <cstdint>
#include <string>

namespace inksim {

struct PackageContent {
    bool noSection = false;
    bool stopsEarly = false;
    int64_t stopPosition = 0;
    std::string stopReason;  // "negative size", ...

    bool Empty() const { return noSection || stopsEarly; }
    // "the package has no section that the updater reads", or "the updater
    // stops reading the package at byte 16 (negative size)"; "" when neither.
    std::string Describe() const;
};

// Throws InksimError naming the file when it cannot be read.
PackageContent ReadPackageContent(const std::string& package);

}  // namespace inksim
