#include "package/UpdatePackageInfoGetter.h"

#include <cstring>

#include "package/PackageFormat.h"

using inkflash::ModuleKind;

// Clears the object as raw memory, which holds only while its members are plain data. A
// std::string or a virtual method added to it would be overwritten here.
UpdatePackageInfoGetter::TalvrinUpdate::TalvrinUpdate() {
    std::memset(this, 0, sizeof *this);
}

// The zeros set here are what the getters return for a kind that was not found. The same limit to
// plain data members applies.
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
    Indexer(UpdatePackageInfoGetter& getter, bool printed) : m_getter(getter), m_printed(printed) {}

    void OnSection(const inkflash::PackageSection& section) override {
        Package& slot = m_getter.m_slots[static_cast<int>(section.kind->kind)];
        std::memcpy(slot.tag, section.tag, 4);
        m_getter._GetLeftValue(slot, section, m_printed);
    }
    void OnEnd(const inkflash::PackageWalkEnd& end) override {
        if (!m_printed) return;
        PrintIndexStop(end);
        printf("...read end...\n");
    }

  private:
    UpdatePackageInfoGetter& m_getter;
    bool m_printed;
};

int UpdatePackageInfoGetter::Init(FILE* stream) {
    Indexer indexer(*this, true);
    inkflash::WalkPackage(stream, indexer);
    return 1;
}

void UpdatePackageInfoGetter::IndexQuietly(FILE* stream) {
    Indexer indexer(*this, false);
    inkflash::WalkPackage(stream, indexer);
}

void UpdatePackageInfoGetter::_GetLeftValue(Package& slot, const inkflash::PackageSection& section,
                                            bool printed) {
    // The walker reports only sections that lie wholly below 2 GiB.
    slot.offset = static_cast<int>(section.dataPosition);
    slot.version = section.version;
    slot.size = section.size;
    if (!printed) return;
    printf("[ reading %.4s ]\n", slot.tag);
    printf("version = %d\n", slot.version);
    printf("size = %d\n", slot.size);
    printf("offset = %d\n\n\n", slot.offset);
}

// Does no range check: `kind` has to be one of the enumerators that m_slots has room for.
const UpdatePackageInfoGetter::Package& UpdatePackageInfoGetter::Slot(ModuleKind kind) const {
    return m_slots[static_cast<int>(kind)];
}
