// Where an image of a given size would reach in the reserved area: the places
// of the placement table it would run into, and whether it covers the
// version record's sector. The updater's writer never compares an image with
// its room, so this is the package's concern.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/ModuleKinds.h"

namespace inkpkg {

// Bytes of the kind's room in the reserved area; 0 for the file system image,
// whose room is its partition.
uint64_t RoomBytes(const inkflash::ModuleKindInfo& kind);

struct Reach {
    uint64_t bytesOver = 0;  // beyond the room; 0 when the image fits
    // The places the image runs into, in ascending addresses.
    std::vector<const inkflash::ModuleKindInfo*> places;
    bool pastTheEnd = false;  // beyond the last sector of the eMMC
    bool coversVersionRecord = false;
};

Reach ReachOf(const inkflash::ModuleKindInfo& kind, int64_t size);

// "the hard info place", "the OEM info place (the info block)".
std::string PlaceName(const inkflash::ModuleKindInfo& kind);

}  // namespace inkpkg
