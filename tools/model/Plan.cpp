/*
 * Predicts what each start of the updater would do with a package, by running the updater's own
 * ApplyPackage on a simulated device. PlanStarts calls PlanStart, which takes sizes and versions
 * from the PackageLayout, works out the failing writes from the DeviceLayout, and turns what
 * PlanRecorder saw into one step per kind. The versionsAfter array ties it together: the simulated
 * device edits it during the walk, and the next start takes it as its record. The only access to a
 * real device is ReadDeviceLayout reading the first sector.
 */
#include "tools/model/Plan.h"

#include <unistd.h>

#include <cstring>
#include <iterator>
#include <optional>

#include "common/DosTable.h"
#include "storage/ImageBounds.h"
#include "tools/model/DeviceImage.h"
#include "tools/model/Placement.h"
#include "tools/model/ToolError.h"
#include "update/UpdateEngine.h"

namespace inkpkg {
namespace {

using inkflash::KindVersions;
using inkflash::kModuleKindCount;
using inkflash::ModuleKindInfo;

// The walk's reason, and where the package has no section at all, that.
PlanReason RuleReason(inkflash::RuleOutcome rule, const LayoutEntry* entry) {
    switch (rule) {
        case inkflash::RuleOutcome::NoData:
            // An absent section and a present one without data are one rule outcome; the entry
            // tells them apart.
            return entry == nullptr ? PlanReason::NoSection : PlanReason::NoData;
        case inkflash::RuleOutcome::VersionsEqual:
            return PlanReason::VersionsEqual;
        case inkflash::RuleOutcome::VersionsDiffer:
            return PlanReason::VersionsDiffer;
        case inkflash::RuleOutcome::FactoryMode:
            return PlanReason::FactoryMode;
        case inkflash::RuleOutcome::DataRule:
            return PlanReason::DataRule;
    }
    return PlanReason::NoData;
}

// What the updater's writer refuses on this device, or where the device
// itself ends the write; none when the image lands.
std::optional<PlanReason> PredictedFailure(const ModuleKindInfo& kind, int size,
                                           const DeviceLayout& device) {
    // An offsetFromEnd of 0 marks the image that goes into partition 2, so it is measured from
    // that partition's start; the other kinds are placed by their distance from the end of the
    // eMMC.
    if (kind.offsetFromEnd == 0) {
        if (!device.hasPartition2) return PlanReason::NoPartition;
        if (inkflash::RunsPastTheEnd(0, size, device.partition2Bytes)) {
            return PlanReason::OverPartition;
        }
        return std::nullopt;
    }
    // Asked before the end-of-device test, so an image that would fail both is reported as
    // InfoBlock.
    if (inkflash::ReachesInfoBlock(kind, device.sectors, size)) return PlanReason::InfoBlock;
    if (inkflash::RunsPastTheEnd(inkflash::ImagePlace(kind, device.sectors), size, device.bytes)) {
        return PlanReason::PastTheEnd;
    }
    return std::nullopt;
}

// Nothing is written, and each kind says why.
void RefuseStart(StartPlan& start, const KindVersions (&kinds)[kModuleKindCount]) {
    for (const ModuleKindInfo& kind : inkflash::kModuleKinds) {
        KindStep& step = start.steps[static_cast<int>(kind.kind)];
        step.kind = &kind;
        step.versions = kinds[static_cast<int>(kind.kind)];
        step.action = Action::Refused;
        step.reason = PlanReason::PackageRefused;
    }
    // Runs after the loop above, which would otherwise put PackageRefused over the Downgrade
    // reason.
    for (const inkflash::Downgrade& d : start.downgrade.downgrades) {
        start.steps[static_cast<int>(d.kind->kind)].reason = PlanReason::Downgrade;
    }
}

// The package as the plan read it.
class PlannedPackage : public inkflash::KindSource {
  public:
    explicit PlannedPackage(const KindVersions (&kinds)[kModuleKindCount]) : m_kinds(kinds) {}
    bool Open() override { return true; }
    int Size(inkflash::ModuleKind kind) override { return m_kinds[int(kind)].size; }
    int Version(inkflash::ModuleKind kind) override { return m_kinds[int(kind)].packageVersion; }
    void Close() override {}

  private:
    // A reference, not a copy: the array must outlive the ApplyPackage call that asks for sizes
    // and versions.
    const KindVersions (&m_kinds)[kModuleKindCount];
};

// The device as the plan knows it: its record, and each place's size, from
// which it fails the writes that the updater's writer refuses or that the
// device ends.
class SimulatedDevice : public inkflash::KindTarget {
  public:
    SimulatedDevice(const std::optional<PlanReason> (&failures)[kModuleKindCount],
                    int32_t (&versions)[kModuleKindCount], bool hasRecord)
        : m_failures(failures), m_versions(versions), m_hasRecord(hasRecord) {}
    bool HasRecord() override { return m_hasRecord; }
    int BuiltinVersion(inkflash::ModuleKind kind) override { return m_versions[int(kind)]; }
    // The record as the walk compared it, after its decision (a blank
    // reader's versions are then 0); the record itself when the walk refused.
    void BeforeWrites() override {
        // SetVersion overwrites m_versions as the walk goes on, so the compared values are kept
        // apart. With 3 in the record and 5 set by the walk, Compared still gives 3 while the
        // start's versionsAfter holds 5.
        std::memcpy(m_compared, m_versions, sizeof m_compared);
        m_beganWrites = true;
    }
    const int32_t (&Compared() const)[kModuleKindCount] {
        return m_beganWrites ? m_compared : m_versions;
    }
    // The size is ignored because m_failures was worked out from the same size beforehand.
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
    bool m_hasRecord;
    int32_t m_compared[kModuleKindCount] = {};
    bool m_beganWrites = false;
};

// Which kinds the start visits (the others are left to the next start), and
// what the rules decided for them.
class PlanRecorder : public inkflash::UpdateReport {
  public:
    bool visited[kModuleKindCount] = {};
    // For a kind that was not visited this holds just the zero value, so visited has to be looked
    // at first.
    inkflash::RuleOutcome rules[kModuleKindCount] = {};

    void DowngradeDecided(const inkflash::DowngradeVerdict&) override {}
    void Visiting(const ModuleKindInfo& kind) override { visited[int(kind.kind)] = true; }
    void Compared(const ModuleKindInfo&, int, int, int) override {}
    void Writing(const ModuleKindInfo& kind, inkflash::RuleOutcome why) override {
        rules[int(kind.kind)] = why;
    }
    void Written(const ModuleKindInfo&, bool) override {}
    void Skipped(const ModuleKindInfo& kind, inkflash::RuleOutcome why) override {
        rules[int(kind.kind)] = why;
    }
    void SavingVersions(bool) override {}
    void RebootingMidUpdate() override {}
    void Finished(const bool (&)[kModuleKindCount]) override {}
};

// The kind's step, from what the walk did with it.
void RecordStep(KindStep& step, const LayoutEntry* entry, bool visited, inkflash::RuleOutcome rule,
                bool written, const std::optional<PlanReason>& failure) {
    if (!visited) {
        step.action = Action::Later;
        step.reason = PlanReason::AfterReboot;
        return;
    }
    step.reason = RuleReason(rule, entry);
    if (!written) {
        step.action = Action::Skip;
    } else if (failure) {
        step.action = Action::Fail;
        step.reason = *failure;
    } else {
        step.action = Action::Write;
        // Only a write that lands lists the places it runs over. Measured back from the end, an
        // image that starts at 5000 and is 2500 long covers down to 2500, so a place that starts
        // at 3000 is listed.
        step.overwrites = ReachOf(*step.kind, step.versions.size).places;
    }
}

// Plans one start: collects the package's sizes and versions, works out which writes would fail,
// lets ApplyPackage decide against the simulated device, then turns the recorded decisions into
// steps. builtin is only read, so the caller's record is unchanged.
StartPlan PlanStart(int factoryMode, const PackageLayout& layout,
                    const int32_t (&builtin)[kModuleKindCount], bool hasRecord,
                    const DeviceLayout& device, const DowngradePolicy& downgrade) {
    StartPlan start;
    KindVersions kinds[kModuleKindCount];
    std::optional<PlanReason> failures[kModuleKindCount];
    for (const ModuleKindInfo& kind : inkflash::kModuleKinds) {
        const int k = static_cast<int>(kind.kind);
        if (const LayoutEntry* entry = layout.Taken(kind)) {
            kinds[k].size = entry->section.size;
            kinds[k].packageVersion = entry->section.version;
        }
        // Worked out for kinds the package lacks too, which may get NoPartition for example;
        // RecordStep looks at it only when the walk marked the kind as written.
        failures[k] = PredictedFailure(kind, kinds[k].size, device);
    }
    // The simulated device edits versionsAfter in place, so it must hold the device's record
    // before the walk begins.
    std::memcpy(start.versionsAfter, builtin, sizeof start.versionsAfter);
    PlannedPackage package(kinds);
    SimulatedDevice simulated(failures, start.versionsAfter, hasRecord);
    PlanRecorder recorder;
    const inkflash::UpdateOutcome outcome = inkflash::ApplyPackage(
        {factoryMode, downgrade.refuse, downgrade.trustedComment}, package, simulated, recorder);
    start.downgrade = outcome.downgrade;
    for (const ModuleKindInfo& kind : inkflash::kModuleKinds) {
        // Read back only after the walk, since the walk may compare with other versions than those
        // in builtin. This also has to precede the refusal branch, which resets the array that
        // Compared returns when no writes began.
        kinds[int(kind.kind)].builtinVersion = simulated.Compared()[int(kind.kind)];
    }
    if (outcome.refused) {
        // The record stays as the device holds it.
        start.refused = true;
        std::memcpy(start.versionsAfter, builtin, sizeof start.versionsAfter);
        RefuseStart(start, kinds);
        return start;
    }
    start.midUpdateReboot = outcome.midUpdateReboot;
    for (const ModuleKindInfo& kind : inkflash::kModuleKinds) {
        const int k = static_cast<int>(kind.kind);
        KindStep& step = start.steps[k];
        step.kind = &kind;
        step.versions = kinds[k];
        RecordStep(step, layout.Taken(kind), recorder.visited[k], recorder.rules[k],
                   outcome.written[k], failures[k]);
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
        // The new plan is complete before push_back can move the vector, so the reference to the
        // last start's versions stays valid throughout the call.
        starts.push_back(
            PlanStart(factoryMode, layout, starts.back().versionsAfter, true, device, downgrade));
    }
    return starts;
}

// The rule of board_layout in sim/standins/_layout.sh, which the stand-ins
// run; a test holds the two writings of it together.
uint64_t StandinPartition2Sectors(uint64_t sectors) {
    constexpr uint64_t kAlign = 2048;  // the first partition's start and alignment
    // Without this test the unsigned subtraction below would wrap to a huge size.
    if (sectors < inkflash::kReservedSectors) return 0;
    const uint64_t roomEnd = sectors - inkflash::kReservedSectors;
    // Three alignment units are the least that gives both partitions room: at 6143 sectors
    // firstSize would round down to 0, at 6144 both get 2048.
    if (roomEnd < 3 * kAlign) return 0;
    // Half of the space after the first 2048 sectors, rounded down to the alignment; the second
    // partition takes the rest. For a roomEnd of 10000, 7952 / 2 = 3976 rounds down to 2048, which
    // leaves 10000 - 4096 = 5904.
    const uint64_t firstSize = (roomEnd - kAlign) / 2 / kAlign * kAlign;
    return roomEnd - (kAlign + firstSize);
}

DeviceLayout DeviceLayoutOf(uint64_t sectors, uint64_t bytes, const std::string& firstSector,
                            bool factory) {
    DeviceLayout layout;
    layout.sectors = sectors;
    layout.bytes = bytes;
    // The table is not consulted here, so firstSector may be empty; the partition is a computed
    // assumption and flagged as such.
    if (factory) {
        layout.partition2Assumed = true;
        layout.partition2Bytes = StandinPartition2Sectors(layout.sectors) * inkflash::kSectorSize;
        // A size of 0 is how StandinPartition2Sectors says the eMMC is too small.
        layout.hasPartition2 = layout.partition2Bytes != 0;
        return layout;
    }
    for (const inkflash::DosPartition& partition : inkflash::ParseDosTable(firstSector)) {
        if (partition.number != 2) continue;
        layout.hasPartition2 = true;
        layout.partition2Bytes = partition.sectors * inkflash::kSectorSize;
    }
    return layout;
}

DeviceLayout ReadDeviceLayout(const DeviceImage& device, bool factory) {
    std::string first;
    if (!factory) {
        first.assign(inkflash::kSectorSize, '\0');
        // Fewer bytes than a whole sector count as a failure, so ParseDosTable gets a full sector.
        if (pread(device.Fd(), &first[0], first.size(), 0) != static_cast<ssize_t>(first.size())) {
            throw ToolError(device.Path(), "cannot read the partition table: " + SystemReason());
        }
    }
    return DeviceLayoutOf(device.Sectors(), device.Bytes(), first, factory);
}

bool PredictsRefusal(const std::vector<StartPlan>& starts) {
    for (const StartPlan& start : starts) {
        if (start.refused) return true;
    }
    return false;
}

bool PredictsDamage(const std::vector<StartPlan>& starts) {
    for (const StartPlan& start : starts) {
        for (const KindStep& step : start.steps) {
            // A refused start adds nothing here: its steps are Refused and list no places.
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

constexpr bool PlanReasonsInOrder() {
    for (size_t i = 0; i < std::size(kPlanReasons); ++i) {
        if (static_cast<size_t>(kPlanReasons[i].reason) != i) return false;
    }
    // Together with the loop this makes a misplaced row, or one missing up to PackageRefused, stop
    // the build. PackageRefused must stay the last reason, or its successor must be named here.
    return static_cast<size_t>(PlanReason::PackageRefused) + 1 == std::size(kPlanReasons);
}
static_assert(PlanReasonsInOrder(), "PlanReasonName indexes the table by reason");

}  // namespace

const char* PlanReasonName(PlanReason reason) {
    return kPlanReasons[static_cast<size_t>(reason)].name;
}

}  // namespace inkpkg
