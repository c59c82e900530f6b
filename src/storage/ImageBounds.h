// Where an image may not go: the checks the writer makes before the first
// byte of an image, and that the planning tool makes against a device image,
// so that a plan and a run agree on which images fail.
#pragma once

#include <cstdint>

#include "common/ModuleKinds.h"

namespace inkflash {

// First byte of the kind's image on its device: a place in the reserved area
// of a device of `sectorCount` sectors, or 0 for the partition's first byte.
uint64_t ImagePlace(const ModuleKindInfo& kind, uint64_t sectorCount);

// The info block (OEM info record, serial number, version record) lies in
// the four sectors from N - 2056 on. Only the OEM info image brings it; an
// image of any other kind that would cover any of its bytes is refused, since
// it would erase the reader's identity and its record of versions.
bool ReachesInfoBlock(const ModuleKindInfo& kind, uint64_t sectorCount, int64_t size);

// An image of `size` bytes from `place` ends behind the last byte of a device
// of `deviceBytes`.
bool RunsPastTheEnd(uint64_t place, int64_t size, uint64_t deviceBytes);

}  // namespace inkflash
