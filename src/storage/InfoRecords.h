// The two records of the info block, as raw memory images of their bytes on
// the eMMC: the updater's BuiltinInfoGetter keeps them in memory, the host
// reader decodes device images at their offsets.
#pragma once

#include <cstdint>

#include "common/ModuleKinds.h"

namespace inkflash {

// Version record: eight {tag, version} entries in module order, 64 bytes,
// the same in memory and on the device.
struct VersionModule {
    struct Entry {
        char tag[4];
        int32_t version;
    };
    Entry entries[kModuleKindCount];
    VersionModule() : entries() {}
};

// OEM info record, 68 bytes, the same in memory and on the device.
struct OEMInfoModule {
    char tag[4];
    char updateFileName[64];
    OEMInfoModule() : tag(), updateFileName() {}
};

static_assert(sizeof(VersionModule) == kVersionRecordSize, "version record is 64 bytes");
static_assert(sizeof(OEMInfoModule) == kOEMInfoRecordSize, "OEM info record is 68 bytes");

}  // namespace inkflash
