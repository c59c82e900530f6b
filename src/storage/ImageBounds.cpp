/*
 * Computes where an image starts and tests its byte range against the info block and the device's
 * end.
 */
#include "storage/ImageBounds.h"

namespace inkflash {

uint64_t ImagePlace(const ModuleKindInfo& kind, uint64_t sectorCount) {
    return kind.offsetFromEnd == 0 ? 0 : PlaceFromEnd(sectorCount, kind.offsetFromEnd);
}

bool ReachesInfoBlock(const ModuleKindInfo& kind, uint64_t sectorCount, int64_t size) {
    if (kind.kind == ModuleKind::OEMInfo || kind.offsetFromEnd == 0 || size <= 0) return false;
    const uint64_t first = PlaceFromEnd(sectorCount, uint64_t{kOEMInfoSectorFromEnd} * kSectorSize);
    // Exclusive end: one sector nearer the device's end than the version record's start.
    const uint64_t end =
        PlaceFromEnd(sectorCount, uint64_t{kVersionRecordSectorFromEnd - 1} * kSectorSize);
    const uint64_t place = ImagePlace(kind, sectorCount);
    return place < end && place + static_cast<uint64_t>(size) > first;
}

bool RunsPastTheEnd(uint64_t place, int64_t size, uint64_t deviceBytes) {
    // Testing place first keeps the unsigned subtraction from wrapping; 20 bytes at 90 of 100
    // overrun, since 20 > 10.
    return size > 0 && (place > deviceBytes || static_cast<uint64_t>(size) > deviceBytes - place);
}

}  // namespace inkflash
