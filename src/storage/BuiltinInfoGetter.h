// The reserved area at the end of the eMMC: the info block (version record,
// OEM info record, serial number) and the module image writer.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/ModuleKinds.h"
#include "storage/InfoRecords.h"
#include "storage/WriteProgress.h"

class BuiltinInfoGetter {
  public:
    // The records, shared with the host reader (storage/InfoRecords.h).
    using VersionModule = inkflash::VersionModule;
    using OEMInfoModule = inkflash::OEMInfoModule;

    BuiltinInfoGetter();
    ~BuiltinInfoGetter();

    // Stores the sector count and reads the info block. -1 for a count the
    // reserved area does not fit (0 included: nothing stored, the device is not
    // touched) or when the device cannot be opened, else 1.
    [[nodiscard]] int Init(unsigned int sectorCount);
    // Writes the version record with its tags and flushes it to the medium.
    // -1 when the device cannot be opened, no usable sector count is stored or
    // the seek to the record fails (nothing written then), or when the write
    // is short or fails or the flush fails.
    [[nodiscard]] int UpdateVersion();
    int HasBuiltinInfo() const;

    // The version of a kind in the in-memory record; only UpdateVersion stores it.
    int Version(inkflash::ModuleKind kind) const;
    int SetVersion(inkflash::ModuleKind kind, int version);
    // The stored sector count; 0 while none was accepted.
    unsigned int SectorCount() const { return m_sectorCount; }

    char* GetUpdateFileName();
    unsigned char* GetSN();

    // Copies `size` bytes from the current position of `source` to the
    // kind's place (its row of the kind table), verifying every chunk, then
    // flushes the device and reads the image back from the medium. 1 on success, -1 on failure: the
    // device cannot be opened, a chunk read back differs or its write or read-back is short or
    // fails, the flush fails or the medium holds other bytes, the stream delivers fewer bytes than
    // asked (that chunk is not written), or the image has no place (no usable sector count, or the
    // seek to it fails: nothing written). Refused before the first byte, with a line: an image that
    // would run past the end of its device, and one of any kind but OEM info that would reach the
    // info block.
    [[nodiscard]] int Update(inkflash::ModuleKind kind, FILE* source, int size);

    // Who is told of the writer's progress and mismatches (nobody until
    // then); it must outlive the writes.
    void SetProgress(inkflash::WriteProgress& progress) { m_progress = &progress; }

  private:
    [[nodiscard]] int _GetBuiltinInfo();
    [[nodiscard]] int _UpdateModule(const char* device, unsigned int offsetFromEnd, FILE* source,
                                    int size, int chunk, bool showsProgress);

    VersionModule m_versions;
    OEMInfoModule m_oemInfo;
    int32_t m_hasInfo;
    uint32_t m_sectorCount;
    unsigned char m_serialNumber[inkflash::kSerialNumberSize];
    inkflash::WriteProgress* m_progress = &inkflash::NoWriteProgress::Instance();
};
