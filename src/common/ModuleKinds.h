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

// What the update sequence prints for a kind. The heading, the start and the
// skip line are printed as lines (a newline added); the others as they stand.
struct KindTexts {
    const char* heading;
    const char* sizeLine;
    const char* builtinVersionLine;  // nullptr: the built-in version is not asked
    const char* packageVersionLine;
    const char* startLine;
    const char* skipLine;  // nullptr: nothing printed when not written
};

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
    KindTexts texts;
};

constexpr int kSectorSize = 512;
constexpr int kSmallChunk = 512;
constexpr int kFileSystemChunk = 262144;

// In module order; kModuleKinds[i].kind == ModuleKind(i).
// inline: one table for the whole program, so kinds can be compared by address.
// clang-format off
inline constexpr ModuleKindInfo kModuleKinds[kModuleKindCount] = {
    {ModuleKind::Boot, "boot", 4, "boot", Pass::First, WriteRule::Version, true,
     kWholeEmmc, 0x46400, kSmallChunk, 562, false,
     {"\n\n[ Boot ]", "Size \t = %d\n",
      "Built-in Version = %d\n", "Package Version  = %d\n",
      "Updating boot...\n", "No data or Boot isnt changed,dont update.\n"}},
    {ModuleKind::HardInfo, "hard", 4, "hard info", Pass::First, WriteRule::Version, false,
     kWholeEmmc, 0x100800, kSmallChunk, 1490, false,
     {"\n\n[ Hard info ]", "Size \t  = %d\n",
      "Built-in Version  = %d\n", "Package Version   = %d\n",
      "......... Updating hardinfo...", "No data or Hardinfo isnt changed,dont update.\n"}},
    {ModuleKind::OEMInfo, "oem", 3, "OEM info", Pass::First, WriteRule::Version, false,
     kWholeEmmc, 0x101000, kSmallChunk, 4, false,
     {"\n\n[ OEM info ]", "Size \t  = %d\n",
      "Built-in Version  = %d\n", "Package Version   = %d\n",
      "..........Updating OEMinfo...", "No data or OEMinfo isnt changed,dont update.\n"}},
    {ModuleKind::RecKernel, "rckn", 4, "recovery kernel", Pass::First, WriteRule::Version, true,
     kWholeEmmc, 0x501000, kSmallChunk, 8192, false,
     {"\n\n[ REC Kernel  ]", "Size \t  = %d\n",
      "Built-in Version  = %d\n", "Package Version   = %d\n",
      "..........Updating RecKernel...", "No data or RecKernel isnt changed,dont update."}},
    {ModuleKind::RecFileSystem, "rcfs", 4, "recovery file system", Pass::First, WriteRule::Version,
     true, kWholeEmmc, 0xF01000, kSmallChunk, 20480, false,
     {"\n\n[ REC FS  ]", "Size \t\t = %d\n",
      "Built-in Version  = %d\n", "Package Version   = %d\n",
      "..........Updating RecFileSystem...", "No data or RecFileSystem isnt changed,dont update."}},
    {ModuleKind::Kernel, "kn", 2, "kernel", Pass::Second, WriteRule::Data, false,
     kWholeEmmc, 0x1501000, kSmallChunk, 12288, false,
     {"\n\n[ Kernel  ]", "Size \t\t = %d\n",
      nullptr, "Package Version   = %d\n",
      "........Updating Kernel...", nullptr}},
    {ModuleKind::Logo, "logo", 4, "logo", Pass::Second, WriteRule::Data, false,
     kWholeEmmc, 0x1701000, kSmallChunk, 4096, false,
     {"\n\n[ LOGO  ]", "Size \t  = %d\n",
      "Built-in Version  = %d\n", "Package Version   = %d\n",
      ".......Updating Logo...", "No data or Logo isnt changed,dont update."}},
    {ModuleKind::FileSystem, "fs", 2, "file system", Pass::Second, WriteRule::Data, false,
     kFileSystemPartition, 0, kFileSystemChunk, 0, true,
     {"\n\n[ FS  ]", "Size \t\t = %d\n",
      nullptr, "Package Version   = %d\n",
      ".......Updating FileSystem...", nullptr}},
};
// clang-format on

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

// Every kind prints a heading, its size and its package version, and a start
// line when it is written.
constexpr bool EveryKindHasItsTexts() {
    for (const ModuleKindInfo& info : kModuleKinds) {
        const KindTexts& t = info.texts;
        if (!t.heading || !t.sizeLine || !t.packageVersionLine || !t.startLine) return false;
    }
    return true;
}
static_assert(EveryKindHasItsTexts());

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
