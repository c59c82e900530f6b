// Reader of update packages: indexes the tagged sections of an open package.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/ModuleKinds.h"

namespace inkflash {
struct PackageSection;
}

class UpdatePackageInfoGetter {
  public:
    // The 40-byte package header as stored in the file.
    struct TalvrinUpdate {
        unsigned char body[36];
        int32_t extraSize;
        TalvrinUpdate();
    };

    // One section descriptor: where a kind's data lies in the package.
    struct Package {
        char tag[4];
        int32_t version;
        int32_t size;
        int32_t offset;  // file position of the first data byte
        Package();
    };

    UpdatePackageInfoGetter();
    ~UpdatePackageInfoGetter();

    // Indexes the package; `stream` stands at its start. Always 1. A section
    // that is not wholly in the file (or has a negative size, or lies beyond
    // 2 GiB) is not recorded and ends the index with a console line.
    int Init(FILE* stream);

    // The slot of a kind, for table-driven callers.
    const Package& Slot(inkflash::ModuleKind kind) const;

    int GetBootVersion() const;
    int GetBootSize() const;
    int GetBootOffset() const;
    int GetHardInfoVersion() const;
    int GetHardInfoSize() const;
    int GetHardInfoOffset() const;
    int GetOEMInfoVersion() const;
    int GetOEMInfoSize() const;
    int GetOEMInfoOffset() const;
    int GetRecKernelVersion() const;
    int GetRecKernelSize() const;
    int GetRecKernelOffset() const;
    int GetRecFileSystemVersion() const;
    int GetRecFileSystemSize() const;
    int GetRecFileSystemOffset() const;
    int GetKernelVersion() const;
    int GetKernelSize() const;
    int GetKernelOffset() const;
    int GetLogoVersion() const;
    int GetLogoSize() const;
    int GetLogoOffset() const;
    int GetFileSystemVersion() const;
    int GetFileSystemSize() const;
    int GetFileSystemOffset() const;

  private:
    class Indexer;

    // The walker has read the descriptor and seeked over the data; this
    // records the section in its slot, its offset the walker's position of
    // the data.
    void _GetLeftValue(Package& slot, const inkflash::PackageSection& section);

    Package m_slots[inkflash::kModuleKindCount];
};

static_assert(sizeof(UpdatePackageInfoGetter::TalvrinUpdate) == 40, "header is 40 bytes");
static_assert(sizeof(UpdatePackageInfoGetter::Package) == 16, "descriptor is 16 bytes");
