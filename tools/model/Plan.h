// What the updater would do with a package on a device, start by start,
// decided by the updater's own rules (update/UpdateRules.h): the first start,
// and after a mid-update reboot the next start with the same package.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/InfoBlock.h"
#include "tools/model/PackageLayout.h"
#include "update/DowngradeCheck.h"
#include "update/UpdateRules.h"

namespace inkpkg {

// Fail: the updater chooses to write the image and refuses it (or the
// device does): its old version stays recorded. Refused: the whole package
// is refused before anything is written.
enum class Action { Write, Skip, Later, Fail, Refused };

// Why a kind is written, skipped or left for later, and for a failure, why
// the write fails.
enum class PlanReason {
    NoSection,
    NoData,
    VersionsDiffer,
    VersionsEqual,
    FactoryMode,
    DataRule,
    AfterReboot,
    // A failure's:
    PastTheEnd,
    InfoBlock,
    OverPartition,
    NoPartition,
    // A refusal's: the kind is older than the record, or another kind is.
    Downgrade,
    PackageRefused,
};

struct KindStep {
    const inkflash::ModuleKindInfo* kind = nullptr;
    Action action = Action::Skip;
    PlanReason reason = PlanReason::NoSection;
    inkflash::KindVersions versions;
    // The places whose start a written image overwrites, in ascending addresses.
    std::vector<const inkflash::ModuleKindInfo*> overwrites;
};

// What the plan knows of the device beyond its info block.
struct DeviceLayout {
    uint64_t sectors = 0;
    uint64_t bytes = 0;
    // Partition 2, where the file system image goes: from the device's
    // partition table, or, in factory mode, where the partitioning makes it.
    bool hasPartition2 = false;
    uint64_t partition2Bytes = 0;
    bool partition2Assumed = false;  // factory mode: the mbr stand-in's layout
};

struct StartPlan {
    KindStep steps[inkflash::kModuleKindCount];
    bool midUpdateReboot = false;
    // The downgrade check's finding (only where downgrades are refused);
    // refused: nothing written, no tool run, the reboot flag untouched.
    inkflash::DowngradeVerdict downgrade;
    bool refused = false;
    // The version record the start leaves, in module order.
    int32_t versionsAfter[inkflash::kModuleKindCount] = {};
};

// A keyed updater that refuses downgrades, and the trusted comment of the
// package's signature, taken as verified (inkpkg verify checks it).
struct DowngradePolicy {
    bool refuse = false;
    std::string trustedComment;
};

// Every start the package takes, the last one ending the update. A write
// that the updater's checks refuse on this device fails, as it would there;
// every other write is taken to succeed.
std::vector<StartPlan> PlanStarts(int factoryMode, const PackageLayout& layout,
                                  const inkflash::InfoBlock& builtin, const DeviceLayout& device,
                                  const DowngradePolicy& downgrade = {});

class DeviceImage;

// The device's size and partition 2: from its partition table in a field
// update; in factory mode the partitioning writes a new table first, so
// partition 2 is the one the mbr stand-in would make. Throws ToolError.
DeviceLayout ReadDeviceLayout(const DeviceImage& device, bool factory);

// The same from what was read of a device: its size and its first sector
// (the partition table; not looked at in factory mode, and a shorter one
// has no partition).
DeviceLayout DeviceLayoutOf(uint64_t sectors, uint64_t bytes, const std::string& firstSector,
                            bool factory);

// Partition 2 as the mbr stand-in lays out an eMMC of `sectors` sectors (the
// platform's tool does the same); 0 when that eMMC has no room for it.
uint64_t StandinPartition2Sectors(uint64_t sectors);

// True when the plan predicts a failure or an image that overwrites another place.
bool PredictsDamage(const std::vector<StartPlan>& starts);
// True when a start refuses the package.
bool PredictsRefusal(const std::vector<StartPlan>& starts);

const char* ActionName(Action action);

// The reason's stable name, for scripts: "versions-differ" for VersionsDiffer.
const char* PlanReasonName(PlanReason reason);

}  // namespace inkpkg
