// The digests (ImageDigest) of the images as a signature check read them from
// the package: what the writer later reads from the package must match, so
// that a card that changed after the check cannot reach the eMMC.
#pragma once

#include <cstdint>

#include "common/ModuleKinds.h"

namespace inkflash {

struct VerifiedImages {
    bool required = false;  // false: no check ran, the writer compares nothing
    bool known[kModuleKindCount] = {};
    uint64_t digest[kModuleKindCount] = {};
};

}  // namespace inkflash
