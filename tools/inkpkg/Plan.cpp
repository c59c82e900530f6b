/*
 * Predicts an update by running the updater's own walk, inkflash::ApplyPackage, against a package
 * and a device that exist only as arrays of sizes and versions. PlanStart gathers those arrays,
 * works out which writes the device would fail, lets the downgrade check stop the start, then runs
 * the walk and turns its outcome into an action and a reason per kind. PlanStarts chains the
 * starts, feeding the version record that one leaves into the next. ReadDeviceLayout supplies the
 * sizes that the failures are judged by, so it has to run first. The per-kind arrays are indexed
 * by the kind's enum value.
 */
#include "tools/inkpkg/Plan.h"

#include <unistd.h>

#include <cstring>
#include <iterator>
#include <optional>

#include "common/DosTable.h"
#include "storage/ImageBounds.h"
#include "tools/inkpkg/DeviceImage.h"
#include "tools/inkpkg/Placement.h"
#include "tools/inkpkg/ToolError.h"
#include "update/UpdateEngine.h"

namespace inkpkg {
namespace {

using inkflash::KindVersions;
using inkflash::kModuleKindCount;
using inkflash::ModuleKindInfo;

// The updater's decision is the update walk's; this only says why.
PlanReason RuleReason(const ModuleKindInfo& kind, int factoryMode, const LayoutEntry* entry,
                      const KindVersions& versions, bool written) {
    // The order settles which reason is given when several hold: a kind under the data rule
    // reports data-rule even in factory mode. Only the last line looks at `written`, since by then
    // nothing but the version comparison is left to explain it.
    if (entry == nullptr) return PlanReason::NoSection;
    if (versions.size < 1) return PlanReason::NoData;
    if (kind.rule == inkflash::WriteRule::Data) return PlanReason::DataRule;
    if (factoryMode != 0) return PlanReason::FactoryMode;
    return written ? PlanReason::VersionsDiffer : PlanReason::VersionsEqual;
}

// What the updater's writer refuses on this device, or where the device
// itself ends the write; none when the image lands.
std::optional<PlanReason> PredictedFailure(const ModuleKindInfo& kind, int size,
                                           const DeviceLayout& device) {
    // An offset of 0 marks the image that goes to the start of partition 2. The others are placed
    // by their distance from the end of the eMMC, so they are measured against the whole device.
    if (kind.offsetFromEnd == 0) {
        if (!device.hasPartition2) return PlanReason::NoPartition;
        if (inkflash::RunsPastTheEnd(0, size, device.partition2Bytes)) {
            return PlanReason::OverPartition;
        }
        return std::nullopt;
    }
    // Tested before the end of the device, so an image that fails both tests is reported as
    // info-block.
    if (inkflash::ReachesInfoBlock(kind, device.sectors, size)) return PlanReason::InfoBlock;
    if (inkflash::RunsPastTheEnd(inkflash::ImagePlace(kind, device.sectors), size, device.bytes)) {
        return PlanReason::PastTheEnd;
    }
    return std::nullopt;
}

// Nothing is written, and each kind says why.
void RefuseStart(StartPlan& start, const KindVersions (&kinds)[kModuleKindCount]) {
    start.refused = true;
    for (const ModuleKindInfo& kind : inkflash::kModuleKinds) {
        KindStep& step = start.steps[static_cast<int>(kind.kind)];
        step.kind = &kind;
        step.versions = kinds[static_cast<int>(kind.kind)];
        step.action = Action::Refused;
        step.reason = PlanReason::PackageRefused;
    }
    // Has to follow the loop above, which gives each kind the general reason; the kinds that are
    // older than the device's then get the exact one.
    for (const inkflash::Downgrade& d : start.downgrade.downgrades) {
        start.steps[static_cast<int>(d.kind->kind)].reason = PlanReason::Downgrade;
    }
}

// The package as the plan read it.
class PlannedPackage : public inkflash::KindSource {
  public:
    // Keeps a reference, not a copy, so the array must outlive this object. In PlanStart both are
    // locals and the array is declared first.
    explicit PlannedPackage(const KindVersions (&kinds)[kModuleKindCount]) : m_kinds(kinds) {}
    int Size(inkflash::ModuleKind kind) override { return m_kinds[int(kind)].size; }
    int Version(inkflash::ModuleKind kind) override { return m_kinds[int(kind)].packageVersion; }
    void Close() override {}

  private:
    const KindVersions (&m_kinds)[kModuleKindCount];
};

// The device as the plan knows it: its record, and each place's size, from
// which it fails the writes that the updater's writer refuses or that the
// device ends.
class SimulatedDevice : public inkflash::KindTarget {
  public:
    // Both arrays are held by reference. PlanStart passes its result's versionsAfter as
    // `versions`, so what the walk sets here is directly the record that the start leaves.
    SimulatedDevice(const std::optional<PlanReason> (&failures)[kModuleKindCount],
                    int32_t (&versions)[kModuleKindCount])
        : m_failures(failures), m_versions(versions) {}
    int BuiltinVersion(inkflash::ModuleKind kind) override { return m_versions[int(kind)]; }
    // Writes nothing: a predicted failure is the answer false, which lets the walk react as it
    // does to a real failed write.
    bool Write(inkflash::ModuleKind kind, int) override { return !m_failures[int(kind)]; }
    void SetVersion(inkflash::ModuleKind kind, int version) override {
        m_versions[int(kind)] = version;
    }
    void SaveVersions() override {}
    void ClearRebootFlag() override {}
    void RebootMidUpdate() override {}

  private:
    const std::optional<PlanReason> (&m_failures)[kModuleKindCount];
    int32_t (&m_versions)[kModuleKindCount];
};

// Which kinds the start visits: the others are left to the next start.
class PlanRecorder : public inkflash::UpdateReport {
  public:
    bool visited[kModuleKindCount] = {};

    void Visiting(const ModuleKindInfo& kind) override { visited[int(kind.kind)] = true; }
    void Compared(const ModuleKindInfo&, int, int, int) override {}
    void Writing(const ModuleKindInfo&) override {}
    void Written(const ModuleKindInfo&, bool) override {}
    void Skipped(const ModuleKindInfo&) override {}
    void SavingVersions(bool) override {}
    void RebootingMidUpdate() override {}
    void Finished(const bool (&)[kModuleKindCount]) override {}
};

// The kind's step, from what the walk did with it.
void RecordStep(KindStep& step, int factoryMode, const LayoutEntry* entry, bool visited,
                bool written, const std::optional<PlanReason>& failure) {
    // Comes first because the walk decided nothing for a kind it did not reach; neither its data
    // nor its versions explain the delay.
    if (!visited) {
        step.action = Action::Later;
        step.reason = PlanReason::AfterReboot;
        return;
    }
    // Reads step.kind and step.versions, so the caller fills those in before this call.
    step.reason = RuleReason(*step.kind, factoryMode, entry, step.versions, written);
    if (!written) {
        step.action = Action::Skip;
    } else if (failure) {
        step.action = Action::Fail;
        // Replaces the rule's reason: why the write fails matters more than why it was chosen. A
        // kind that the walk does not write stays a skip, even if its image would not have fitted.
        step.reason = *failure;
    } else {
        step.action = Action::Write;
        step.overwrites = ReachOf(*step.kind, step.versions.size).places;
    }
}

StartPlan PlanStart(int factoryMode, const PackageLayout& layout,
                    const int32_t (&builtin)[kModuleKindCount], bool hasRecord,
                    const DeviceLayout& device, const DowngradePolicy& downgrade) {
    StartPlan start;
    KindVersions kinds[kModuleKindCount];
    std::optional<PlanReason> failures[kModuleKindCount];
    for (const ModuleKindInfo& kind : inkflash::kModuleKinds) {
        const int k = static_cast<int>(kind.kind);
        // A kind without a section keeps the default size and package version.
        if (const LayoutEntry* entry = layout.Taken(kind)) {
            kinds[k].size = entry->section.size;
            kinds[k].packageVersion = entry->section.version;
        }
        kinds[k].builtinVersion = builtin[k];
        // Worked out for each kind, whether or not the walk will write it; RecordStep uses it only
        // for those that are written.
        failures[k] = PredictedFailure(kind, kinds[k].size, device);
    }
    // The record starts as the device's own and changes only where the simulated device sets a
    // version. A refused start returns below with it unchanged.
    std::memcpy(start.versionsAfter, builtin, sizeof start.versionsAfter);
    if (downgrade.refuse) {
        start.downgrade =
            inkflash::CheckDowngrade(factoryMode, hasRecord, kinds, downgrade.trustedComment);
        // Refusal concerns the whole package: one kind that may not go back stops the walk for all
        // of them, so midUpdateReboot is not set either.
        if (start.downgrade.Refuses()) {
            RefuseStart(start, kinds);
            return start;
        }
    }
    PlannedPackage package(kinds);
    SimulatedDevice simulated(failures, start.versionsAfter);
    PlanRecorder recorder;
    const inkflash::UpdateOutcome outcome =
        inkflash::ApplyPackage(factoryMode, package, simulated, recorder);
    start.midUpdateReboot = outcome.midUpdateReboot;
    // Goes over the kinds again instead of filling the steps during the walk, so that kinds the
    // walk never reached get a step as well.
    for (const ModuleKindInfo& kind : inkflash::kModuleKinds) {
        const int k = static_cast<int>(kind.kind);
        KindStep& step = start.steps[k];
        step.kind = &kind;
        step.versions = kinds[k];
        RecordStep(step, factoryMode, layout.Taken(kind), recorder.visited[k], outcome.written[k],
                   failures[k]);
    }
    return start;
}

}  // namespace

std::vector<StartPlan> PlanStarts(int factoryMode, const PackageLayout& layout,
                                  const inkflash::InfoBlock& builtin, const DeviceLayout& device,
                                  const DowngradePolicy& downgrade) {
    std::vector<StartPlan> starts{
        PlanStart(factoryMode, layout, builtin.versions, builtin.hasInfo, device, downgrade)};
    // After the mid-update reboot the board starts the updater again with the
    // same package; the first pass then finds its images at their versions,
    // in the record the first start saved. Two starts always end it, since
    // the second finds nothing new to reboot for: an image that failed sets
    // no mark.
    while (starts.back().midUpdateReboot && starts.size() < 3) {
        // hasRecord is true even if the device had no info block at first, because the start
        // before this one saved a record. The new plan is complete before push_back grows the
        // vector, so the reference into starts.back() is still valid while it is read.
        starts.push_back(
            PlanStart(factoryMode, layout, starts.back().versionsAfter, true, device, downgrade));
    }
    return starts;
}

// The rule of board_layout in sim/standins/_layout.sh, which the stand-ins
// run; a test holds the two writings of it together.
uint64_t StandinPartition2Sectors(uint64_t sectors) {
    constexpr uint64_t kAlign = 2048;  // the first partition's start and alignment
    // The sizes are unsigned: without this test the subtraction below would wrap round to a huge
    // number.
    if (sectors < inkflash::kReservedSectors) return 0;
    const uint64_t roomEnd = sectors - inkflash::kReservedSectors;
    // Three units are the start gap and one unit for each partition. With roomEnd 6143 the first
    // partition would round down to 0 sectors; with 6144 both get 2048.
    if (roomEnd < 3 * kAlign) return 0;
    // Half the room after the gap, rounded down to the alignment; the second partition takes the
    // rest. For roomEnd 10000: 7952 / 2 = 3976, rounded to 2048, which leaves 10000 - 4096 = 5904
    // sectors.
    const uint64_t firstSize = (roomEnd - kAlign) / 2 / kAlign * kAlign;
    return roomEnd - (kAlign + firstSize);
}

DeviceLayout ReadDeviceLayout(const DeviceImage& device, bool factory) {
    DeviceLayout layout;
    layout.sectors = device.Sectors();
    layout.bytes = device.Bytes();
    // A factory run partitions the device anew, so the table now on it says nothing about the size
    // that the image will meet.
    if (factory) {
        layout.partition2Assumed = true;
        layout.partition2Bytes = StandinPartition2Sectors(layout.sectors) * inkflash::kSectorSize;
        layout.hasPartition2 = layout.partition2Bytes != 0;
        return layout;
    }
    std::string first(inkflash::kSectorSize, '\0');
    // A short read counts as a failure too, so the table is parsed only from a full sector.
    if (pread(device.Fd(), &first[0], first.size(), 0) != static_cast<ssize_t>(first.size())) {
        throw ToolError(device.Path(), "cannot read the partition table: " + SystemReason());
    }
    for (const inkflash::DosPartition& partition : inkflash::ParseDosTable(first)) {
        if (partition.number != 2) continue;
        layout.hasPartition2 = true;
        layout.partition2Bytes = partition.sectors * inkflash::kSectorSize;
    }
    return layout;
}

bool PredictsRefusal(const std::vector<StartPlan>& starts) {
    for (const StartPlan& start : starts) {
        if (start.refused) return true;
    }
    return false;
}

// A refused package does no damage by this measure; callers who care ask PredictsRefusal as well.
bool PredictsDamage(const std::vector<StartPlan>& starts) {
    for (const StartPlan& start : starts) {
        for (const KindStep& step : start.steps) {
            if (step.action == Action::Fail || !step.overwrites.empty()) return true;
        }
    }
    return false;
}

const char* ActionName(Action action) {
    switch (action) {
        case Action::Write:
            return "write";
        case Action::Skip:
            return "skip";
        case Action::Later:
            return "later";
        case Action::Fail:
            return "fail";
        case Action::Refused:
            return "refused";
    }
    return "";
}

namespace {

struct PlanReasonRow {
    PlanReason reason;
    const char* name;
};

// In the order of PlanReason.
constexpr PlanReasonRow kPlanReasons[] = {
    {PlanReason::NoSection, "no-section"},           {PlanReason::NoData, "no-data"},
    {PlanReason::VersionsDiffer, "versions-differ"}, {PlanReason::VersionsEqual, "versions-equal"},
    {PlanReason::FactoryMode, "factory-mode"},       {PlanReason::DataRule, "data-rule"},
    {PlanReason::AfterReboot, "after-reboot"},       {PlanReason::PastTheEnd, "past-the-end"},
    {PlanReason::InfoBlock, "info-block"},           {PlanReason::OverPartition, "over-partition"},
    {PlanReason::NoPartition, "no-partition"},       {PlanReason::Downgrade, "downgrade"},
    {PlanReason::PackageRefused, "package-refused"},
};

// Row i must hold the reason with value i, and PackageRefused must be the last enumerator: its
// value 12 plus 1 matches the 13 rows. A new reason goes before it in the enum and at the same
// place in the table.
constexpr bool PlanReasonsInOrder() {
    for (size_t i = 0; i < std::size(kPlanReasons); ++i) {
        if (static_cast<size_t>(kPlanReasons[i].reason) != i) return false;
    }
    return static_cast<size_t>(PlanReason::PackageRefused) + 1 == std::size(kPlanReasons);
}
static_assert(PlanReasonsInOrder(), "PlanReasonName indexes the table by reason");

}  // namespace

// Indexes without a range check, which the assertion above makes valid for each enumerator.
const char* PlanReasonName(PlanReason reason) {
    return kPlanReasons[static_cast<size_t>(reason)].name;
}

}  // namespace inkpkg
