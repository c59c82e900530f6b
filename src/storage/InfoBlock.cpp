/*
 * Fills an InfoBlock in dependent steps: the version record's tag decides whether the OEM info
 * record is read, and that record's tag whether the serial number is. A missing tag ends the walk
 * early with success and the default update file name. A failed or short read returns false and
 * can leave the block partly filled. Decoding and tag checks work on bare bytes and need no
 * descriptor.
 */
#include "storage/InfoBlock.h"

#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "common/LittleEndian.h"
#include "storage/InfoRecords.h"

namespace inkflash {
namespace {

// Decoded from raw bytes, little-endian, at the places the records themselves
// give, so the layout stays the updater's.
constexpr size_t kVersionEntrySize = sizeof(VersionModule::Entry);
constexpr size_t kVersionFieldOffset = offsetof(VersionModule::Entry, version);
constexpr size_t kUpdateFileNameOffset = offsetof(OEMInfoModule, updateFileName);
constexpr size_t kUpdateFileNameSize = sizeof(OEMInfoModule::updateFileName);

// Reads by absolute position, so the descriptor's own offset neither matters nor moves. A short
// read counts as failure.
bool ReadSectorBytes(int fd, uint64_t sectorCount, uint32_t sectorsFromEnd, void* buffer,
                     size_t size) {
    const uint64_t place = PlaceFromEnd(sectorCount, uint64_t(sectorsFromEnd) * kSectorSize);
    return pread(fd, buffer, size, static_cast<off_t>(place)) == static_cast<ssize_t>(size);
}

// `size` must be at most 64: the zero fill then leaves a terminator behind the name.
void SetUpdateFileName(InfoBlock& block, const char* name, size_t size) {
    std::memset(block.updateFileName, 0, sizeof block.updateFileName);
    std::memcpy(block.updateFileName, name, size);
}

}  // namespace

void DecodeVersions(const unsigned char record[kVersionRecordSize],
                    int32_t versions[kModuleKindCount]) {
    for (int k = 0; k < kModuleKindCount; ++k) {
        // Entries are 8 bytes with the version at offset 4, so k = 1 loads bytes 12 to 15.
        versions[k] =
            LoadLE32(record + static_cast<size_t>(k) * kVersionEntrySize + kVersionFieldOffset);
    }
}

bool HasVersionRecord(const unsigned char record[kVersionRecordSize]) {
    return TagMatches(Info(ModuleKind::Boot), record);
}

bool HasOEMInfoRecord(const unsigned char record[kOEMInfoRecordSize]) {
    return TagMatches(Info(ModuleKind::OEMInfo), record);
}

bool ReadInfoBlock(int fd, uint64_t sectorCount, InfoBlock& block) {
    block = InfoBlock{};
    if (sectorCount < kReservedSectors) return false;
    unsigned char versionRecord[kVersionRecordSize];
    if (!ReadSectorBytes(fd, sectorCount, kVersionRecordSectorFromEnd, versionRecord,
                         sizeof versionRecord)) {
        return false;
    }
    DecodeVersions(versionRecord, block.versions);
    const char* defaultName = kDefaultUpdateFileName;
    block.hasInfo = HasVersionRecord(versionRecord);
    if (!block.hasInfo) {
        SetUpdateFileName(block, defaultName, std::strlen(defaultName));
        return true;
    }
    unsigned char oemRecord[kOEMInfoRecordSize];
    if (!ReadSectorBytes(fd, sectorCount, kOEMInfoSectorFromEnd, oemRecord, sizeof oemRecord)) {
        return false;
    }
    block.hasOEMInfo = HasOEMInfoRecord(oemRecord);
    const auto* storedName = reinterpret_cast<const char*>(oemRecord + kUpdateFileNameOffset);
    if (!block.hasOEMInfo || storedName[0] == '\0') {
        SetUpdateFileName(block, defaultName, std::strlen(defaultName));
    } else {
        // A stored name may fill all 64 bytes without a terminator, so the length search is
        // bounded.
        SetUpdateFileName(block, storedName, strnlen(storedName, kUpdateFileNameSize));
    }
    // Not a failure: the serial number just stays zero.
    if (!block.hasOEMInfo) return true;
    return ReadSectorBytes(fd, sectorCount, kSerialNumberSectorFromEnd, block.serialNumber,
                           sizeof block.serialNumber);
}

}  // namespace inkflash
