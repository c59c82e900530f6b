#include "package/UpdatePackageInfoGetter.h"

#include <cstring>

#include "package/PackageFormat.h"

using inkflash::ModuleKind;

UpdatePackageInfoGetter::TalvrinUpdate::TalvrinUpdate() {
    std::memset(this, 0, sizeof *this);
}

UpdatePackageInfoGetter::Package::Package() {
    std::memset(this, 0, sizeof *this);
}

UpdatePackageInfoGetter::UpdatePackageInfoGetter() = default;

UpdatePackageInfoGetter::~UpdatePackageInfoGetter() = default;

namespace {

void PrintIndexStop(const inkflash::PackageWalkEnd& end) {
    using inkflash::PackageEnd;
    const auto at = static_cast<long long>(end.position);
    const char* tag = reinterpret_cast<const char*>(end.tag);
    if (!inkflash::IndexStopsEarly(end)) return;
    switch (end.reason) {
        case PackageEnd::EndOfFile:
            // Only an extension that runs past the end leaves the walk beyond it.
            printf("bad package: extraSize = %lld but %lld bytes follow, index stops here\n",
                   at - inkflash::kPackageHeaderSize,
                   static_cast<long long>(end.fileLength - inkflash::kPackageHeaderSize));
            return;
        case PackageEnd::LengthUnknown:
            printf("bad package: its length is unknown, index stops here\n");
            return;
        case PackageEnd::NegativeExtraSize:
            printf("bad package: extraSize = %d, index stops here\n", end.value);
            return;
        case PackageEnd::NegativeSize:
            printf("bad package: [ %.4s ] at %lld has size = %d, index stops here\n", tag, at,
                   end.value);
            return;
        case PackageEnd::DescriptorCutShort:
            printf("bad package: [ %.4s ] at %lld is cut short, index stops here\n", tag, at);
            return;
        case PackageEnd::DataCutShort:
            printf(
                "bad package: [ %.4s ] at %lld has size = %d but %lld bytes follow, index "
                "stops here\n",
                tag, at, end.value,
                static_cast<long long>(end.fileLength - end.position -
                                       inkflash::kSectionDescriptorSize));
            return;
        case PackageEnd::PositionTooLarge:
            printf("bad package: what begins at %lld reaches past 2 GiB, index stops here\n", at);
            return;
        case PackageEnd::SeekFailed:
            printf("bad package: seek failed at %lld, index stops here\n", at);
            return;
    }
}

}  // namespace

// Turns the walker's events into the slots and the console lines.
class UpdatePackageInfoGetter::Indexer : public inkflash::PackageVisitor {
  public:
    explicit Indexer(UpdatePackageInfoGetter& getter) : m_getter(getter) {}

    void OnSection(const inkflash::PackageSection& section) override {
        Package& slot = m_getter.m_slots[static_cast<int>(section.kind->kind)];
        std::memcpy(slot.tag, section.tag, 4);
        m_getter._GetLeftValue(slot, section);
    }
    void OnEnd(const inkflash::PackageWalkEnd& end) override {
        PrintIndexStop(end);
        printf("...read end...\n");
    }

  private:
    UpdatePackageInfoGetter& m_getter;
};

int UpdatePackageInfoGetter::Init(FILE* stream) {
    Indexer indexer(*this);
    inkflash::WalkPackage(stream, indexer);
    return 1;
}

void UpdatePackageInfoGetter::_GetLeftValue(Package& slot,
                                            const inkflash::PackageSection& section) {
    printf("[ reading %.4s ]\n", slot.tag);
    // The walker reports only sections that lie wholly below 2 GiB.
    slot.offset = static_cast<int>(section.dataPosition);
    slot.version = section.version;
    slot.size = section.size;
    printf("version = %d\n", slot.version);
    printf("size = %d\n", slot.size);
    printf("offset = %d\n\n\n", slot.offset);
}

const UpdatePackageInfoGetter::Package& UpdatePackageInfoGetter::Slot(ModuleKind kind) const {
    return m_slots[static_cast<int>(kind)];
}

int UpdatePackageInfoGetter::GetBootVersion() const {
    return Slot(ModuleKind::Boot).version;
}
int UpdatePackageInfoGetter::GetBootSize() const {
    return Slot(ModuleKind::Boot).size;
}
int UpdatePackageInfoGetter::GetBootOffset() const {
    return Slot(ModuleKind::Boot).offset;
}
int UpdatePackageInfoGetter::GetHardInfoVersion() const {
    return Slot(ModuleKind::HardInfo).version;
}
int UpdatePackageInfoGetter::GetHardInfoSize() const {
    return Slot(ModuleKind::HardInfo).size;
}
int UpdatePackageInfoGetter::GetHardInfoOffset() const {
    return Slot(ModuleKind::HardInfo).offset;
}
int UpdatePackageInfoGetter::GetOEMInfoVersion() const {
    return Slot(ModuleKind::OEMInfo).version;
}
int UpdatePackageInfoGetter::GetOEMInfoSize() const {
    return Slot(ModuleKind::OEMInfo).size;
}
int UpdatePackageInfoGetter::GetOEMInfoOffset() const {
    return Slot(ModuleKind::OEMInfo).offset;
}
int UpdatePackageInfoGetter::GetRecKernelVersion() const {
    return Slot(ModuleKind::RecKernel).version;
}
int UpdatePackageInfoGetter::GetRecKernelSize() const {
    return Slot(ModuleKind::RecKernel).size;
}
int UpdatePackageInfoGetter::GetRecKernelOffset() const {
    return Slot(ModuleKind::RecKernel).offset;
}
int UpdatePackageInfoGetter::GetRecFileSystemVersion() const {
    return Slot(ModuleKind::RecFileSystem).version;
}
int UpdatePackageInfoGetter::GetRecFileSystemSize() const {
    return Slot(ModuleKind::RecFileSystem).size;
}
int UpdatePackageInfoGetter::GetRecFileSystemOffset() const {
    return Slot(ModuleKind::RecFileSystem).offset;
}
int UpdatePackageInfoGetter::GetKernelVersion() const {
    return Slot(ModuleKind::Kernel).version;
}
int UpdatePackageInfoGetter::GetKernelSize() const {
    return Slot(ModuleKind::Kernel).size;
}
int UpdatePackageInfoGetter::GetKernelOffset() const {
    return Slot(ModuleKind::Kernel).offset;
}
int UpdatePackageInfoGetter::GetLogoVersion() const {
    return Slot(ModuleKind::Logo).version;
}
int UpdatePackageInfoGetter::GetLogoSize() const {
    return Slot(ModuleKind::Logo).size;
}
int UpdatePackageInfoGetter::GetLogoOffset() const {
    return Slot(ModuleKind::Logo).offset;
}
int UpdatePackageInfoGetter::GetFileSystemVersion() const {
    return Slot(ModuleKind::FileSystem).version;
}
int UpdatePackageInfoGetter::GetFileSystemSize() const {
    return Slot(ModuleKind::FileSystem).size;
}
int UpdatePackageInfoGetter::GetFileSystemOffset() const {
    return Slot(ModuleKind::FileSystem).offset;
}
