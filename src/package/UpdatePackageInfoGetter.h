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
    // The same index, and not a line printed.
    void IndexQuietly(FILE* stream);

    // The slot of a kind: 0 in every field while the package has no section of it.
    const Package& Slot(inkflash::ModuleKind kind) const;
    int Version(inkflash::ModuleKind kind) const { return Slot(kind).version; }
    int Size(inkflash::ModuleKind kind) const { return Slot(kind).size; }
    // The file position of the kind's first data byte.
    int Offset(inkflash::ModuleKind kind) const { return Slot(kind).offset; }

  private:
    class Indexer;

    // The walker has read the descriptor and seeked over the data; this
    // records the section in its slot, its offset the walker's position of
    // the data.
    void _GetLeftValue(Package& slot, const inkflash::PackageSection& section, bool printed);

    Package m_slots[inkflash::kModuleKindCount];
};

static_assert(sizeof(UpdatePackageInfoGetter::TalvrinUpdate) == 40, "header is 40 bytes");
static_assert(sizeof(UpdatePackageInfoGetter::Package) == 16, "descriptor is 16 bytes");
