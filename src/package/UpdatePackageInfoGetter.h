// Reader of update packages: indexes the tagged sections of an open package.
#pragma once

#include <cstdint>
#include <cstdio>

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

    // Indexes the package; `stream` stands at its start. Always 1.
    int Init(FILE* stream);

    int GetBootVersion();
    int GetBootSize();
    int GetBootOffset();
    int GetHardInfoVersion();
    int GetHardInfoSize();
    int GetHardInfoOffset();
    int GetOEMInfoVersion();
    int GetOEMInfoSize();
    int GetOEMInfoOffset();
    int GetRecKernelVersion();
    int GetRecKernelSize();
    int GetRecKernelOffset();
    int GetRecFileSystemVersion();
    int GetRecFileSystemSize();
    int GetRecFileSystemOffset();
    int GetKernelVersion();
    int GetKernelSize();
    int GetKernelOffset();
    int GetLogoVersion();
    int GetLogoSize();
    int GetLogoOffset();
    int GetFileSystemVersion();
    int GetFileSystemSize();
    int GetFileSystemOffset();

private:
    void _GetLeftValue(Package& slot, int& offset, FILE* stream);

    Package m_slots[8];
};

static_assert(sizeof(UpdatePackageInfoGetter::TalvrinUpdate) == 40, "header is 40 bytes");
static_assert(sizeof(UpdatePackageInfoGetter::Package) == 16, "descriptor is 16 bytes");
