// The eight module kinds: their tags, passes, rules and places on the eMMC.
// This table is the one description of them; the updater, the tools and the
// tests all read it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/BoardPaths.h"

namespace inkflash {

enum class ModuleKind : int {
    Boot = 0,
    HardInfo,
    OEMInfo,
    RecKernel,
    RecFileSystem,
    Kernel,
    Logo,
    FileSystem,
};

constexpr int kModuleKindCount = 8;

enum class WriteRule { Version, Data };

enum class Pass { First, Second };

struct ModuleKindInfo {
    ModuleKind kind;
    const char* tag;    // ASCII, also the kind's name in the tools
    int tagLength;      // bytes compared and written
    const char* label;  // for people: "hard info"
    Pass pass;
    WriteRule rule;
    bool setsRebootMark;     // a first-pass write that needs the mid-update reboot
    const char* device;      // where the image goes
    uint32_t offsetFromEnd;  // bytes before the end of the whole eMMC; 0: partition start
    int chunk;               // bytes per write / read-back step
    uint32_t roomSectors;    // room in the reserved area; 0: the partition's size
    bool showsProgress;      // percentages on the panel while the image is written
};

constexpr int kSectorSize = 512;
constexpr int kSmallChunk = 512;
constexpr int kFileSystemChunk = 262144;

// In module order; kModuleKinds[i].kind == ModuleKind(i).
// inline: one table for the whole program, so kinds can be compared by address.
inline constexpr ModuleKindInfo kModuleKinds[kModuleKindCount] = {
    {ModuleKind::Boot, "boot", 4, "boot", Pass::First, WriteRule::Version, true, kWholeEmmc,
     0x46400, kSmallChunk, 562, false},
    {ModuleKind::HardInfo, "hard", 4, "hard info", Pass::First, WriteRule::Version, false,
     kWholeEmmc, 0x100800, kSmallChunk, 1490, false},
    {ModuleKind::OEMInfo, "oem", 3, "OEM info", Pass::First, WriteRule::Version, false, kWholeEmmc,
     0x101000, kSmallChunk, 4, false},
    {ModuleKind::RecKernel, "rckn", 4, "recovery kernel", Pass::First, WriteRule::Version, true,
     kWholeEmmc, 0x501000, kSmallChunk, 8192, false},
    {ModuleKind::RecFileSystem, "rcfs", 4, "recovery file system", Pass::First, WriteRule::Version,
     true, kWholeEmmc, 0xF01000, kSmallChunk, 20480, false},
    {ModuleKind::Kernel, "kn", 2, "kernel", Pass::Second, WriteRule::Data, false, kWholeEmmc,
     0x1501000, kSmallChunk, 12288, false},
    {ModuleKind::Logo, "logo", 4, "logo", Pass::Second, WriteRule::Data, false, kWholeEmmc,
     0x1701000, kSmallChunk, 4096, false},
    {ModuleKind::FileSystem, "fs", 2, "file system", Pass::Second, WriteRule::Data, false,
     kFileSystemPartition, 0, kFileSystemChunk, 0, true},
};

constexpr const ModuleKindInfo& Info(ModuleKind kind) {
    return kModuleKinds[static_cast<int>(kind)];
}

constexpr bool TableIsInModuleOrder() {
    for (int i = 0; i < kModuleKindCount; ++i) {
        if (static_cast<int>(kModuleKinds[i].kind) != i) return false;
    }
    return true;
}
static_assert(TableIsInModuleOrder(), "Info() indexes the table by kind");

// The mark asks for the reboot between the passes: only a first-pass write can set it.
constexpr bool OnlyFirstPassKindsSetTheRebootMark() {
    for (const ModuleKindInfo& info : kModuleKinds) {
        if (info.setsRebootMark && info.pass != Pass::First) return false;
    }
    return true;
}
static_assert(OnlyFirstPassKindsSetTheRebootMark());

// The file system image alone is large enough to show percentages; they
// count its large chunks.
constexpr bool OnlyTheFileSystemShowsProgress() {
    for (const ModuleKindInfo& info : kModuleKinds) {
        if (info.showsProgress != (info.kind == ModuleKind::FileSystem)) return false;
        if (info.showsProgress && info.chunk != kFileSystemChunk) return false;
    }
    return true;
}
static_assert(OnlyTheFileSystemShowsProgress());

// The reserved area at the end of the eMMC, in sectors counted back from the end.
constexpr uint32_t kReservedSectors = 47112;
constexpr uint32_t kOEMInfoSectorFromEnd = 2056;
constexpr uint32_t kSerialNumberSectorFromEnd = 2054;
constexpr uint32_t kVersionRecordSectorFromEnd = 2053;
constexpr int kVersionRecordSize = 64;
constexpr int kOEMInfoRecordSize = 68;
constexpr int kSerialNumberSize = 128;
constexpr const char* kDefaultUpdateFileName = "talvrin.img";

// Package layout.
constexpr int kPackageHeaderSize = 40;
constexpr int kPackageExtraSizeOffset = 36;
constexpr int kSectionDescriptorSize = 12;

// True when the first tagLength bytes of `word` are the kind's tag.
bool TagMatches(const ModuleKindInfo& info, const unsigned char word[4]);

// The kind whose tag `word` carries, in slot order; nullptr when none does.
const ModuleKindInfo* KindOfTag(const unsigned char word[4]);

// The kind with the given tool name ("boot", "hard", ...); nullptr when none.
const ModuleKindInfo* KindByName(const char* name);

// Byte position of an image or record `offsetFromEnd` bytes before the end of a
// device of `sectorCount` sectors. 64-bit, so devices of 4 GiB and more work.
constexpr uint64_t PlaceFromEnd(uint64_t sectorCount, uint64_t offsetFromEnd) {
    return sectorCount * kSectorSize - offsetFromEnd;
}

}  // namespace inkflash
