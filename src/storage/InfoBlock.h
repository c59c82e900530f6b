// The info block at the end of an eMMC, read from any open descriptor the way
// the updater reads it at start-up, for the host tools that look at device
// images. It never writes.
#pragma once

#include <cstdint>

#include "common/ModuleKinds.h"

namespace inkflash {

struct InfoBlock {
    // The version record counts as present when its first four bytes are "boot".
    bool hasInfo = false;
    // The OEM info record is read only when the version record is present.
    bool hasOEMInfo = false;
    // In module order; the raw record bytes even when the record is absent.
    int32_t versions[kModuleKindCount] = {};
    // At most 64 bytes on the device, so always terminated here.
    char updateFileName[65] = {};
    // Zero unless the OEM info record is present.
    unsigned char serialNumber[kSerialNumberSize] = {};
};

// Reads the info block of a device of `sectorCount` sectors. False when the
// count is below the reserved area or a read fails.
[[nodiscard]] bool ReadInfoBlock(int fd, uint64_t sectorCount, InfoBlock& block);

// Whether each record is there: it starts with its kind's tag ("boot" for the
// version record). The updater's start-up and the host tools decide alike.
bool HasVersionRecord(const unsigned char record[kVersionRecordSize]);
bool HasOEMInfoRecord(const unsigned char record[kOEMInfoRecordSize]);

// The versions a version record of 64 bytes carries, in module order.
void DecodeVersions(const unsigned char record[kVersionRecordSize],
                    int32_t versions[kModuleKindCount]);

}  // namespace inkflash
