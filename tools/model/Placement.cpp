#include "tools/model/Placement.h"

#include <algorithm>

namespace inkpkg {

using inkflash::kModuleKinds;
using inkflash::ModuleKindInfo;

uint64_t RoomBytes(const ModuleKindInfo& kind) {
    return uint64_t(kind.roomSectors) * inkflash::kSectorSize;
}

Reach ReachOf(const ModuleKindInfo& kind, int64_t size) {
    Reach reach;
    if (kind.roomSectors == 0 || size <= 0) return reach;
    // Counted in bytes before the end of the eMMC: the image covers
    // [start - size, start), and a place begins at its offsetFromEnd.
    const int64_t start = kind.offsetFromEnd;
    const int64_t end = start - size;
    if (uint64_t(size) > RoomBytes(kind)) reach.bytesOver = uint64_t(size) - RoomBytes(kind);
    for (const auto& other : kModuleKinds) {
        if (other.roomSectors == 0 || &other == &kind) continue;
        const int64_t otherStart = other.offsetFromEnd;
        if (otherStart < start && otherStart > end) reach.places.push_back(&other);
    }
    // Ascending addresses: the farthest from the end first.
    std::sort(reach.places.begin(), reach.places.end(),
              [](const ModuleKindInfo* a, const ModuleKindInfo* b) {
                  return a->offsetFromEnd > b->offsetFromEnd;
              });
    reach.pastTheEnd = end < 0;
    const int64_t record = int64_t(inkflash::kVersionRecordSectorFromEnd) * inkflash::kSectorSize;
    reach.coversVersionRecord = start >= record && end < record;
    return reach;
}

std::string PlaceName(const ModuleKindInfo& kind) {
    std::string name = std::string("the ") + kind.label + " place";
    if (kind.offsetFromEnd == uint32_t(inkflash::kOEMInfoSectorFromEnd) * inkflash::kSectorSize) {
        name += " (the info block)";
    }
    return name;
}

}  // namespace inkpkg
