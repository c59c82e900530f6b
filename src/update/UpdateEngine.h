// The module update sequence as one walk over the kinds: the downgrade
// decision, the two passes, the rules, the reboot-needed mark, the mid-update
// reboot and the endings. The updater runs it on the package and the eMMC;
// the planning tool runs it on a package it has read and a simulated device,
// so that a plan and a run take the same steps by construction.
#pragma once

#include <string>

#include "common/ModuleKinds.h"
#include "update/DowngradeCheck.h"
#include "update/UpdateRules.h"

namespace inkflash {

// Where the kinds come from: the package as a reader indexed it.
class KindSource {
  public:
    virtual ~KindSource() = default;
    // After the downgrade decision and the target's steps before its writes:
    // the package opened for its images. False: it cannot be; the start ends
    // there, nothing written.
    virtual bool Open() = 0;
    // The package's size of the kind's image; below 1: no data. Asked before
    // Open only by the downgrade decision, and the same before and after.
    virtual int Size(ModuleKind kind) = 0;
    virtual int Version(ModuleKind kind) = 0;
    // After the last image of the start, before the notices of its ending.
    virtual void Close() = 0;
};

// Where they go: the kinds' places and the version record.
class KindTarget {
  public:
    virtual ~KindTarget() = default;
    // Whether the record read at this start carries its tag.
    virtual bool HasRecord() = 0;
    // The version the record holds for the kind.
    virtual int BuiltinVersion(ModuleKind kind) = 0;
    // After the downgrade decision, before the package is opened: what the
    // device does before it writes images (the partitioning of factory mode,
    // the waveform step).
    virtual void BeforeWrites() = 0;
    // Writes the kind's image of `size` bytes (size 1 or more) from the
    // source. True when it landed, written and verified.
    virtual bool Write(ModuleKind kind, int size) = 0;
    // The kind's version in the record held in memory.
    virtual void SetVersion(ModuleKind kind, int version) = 0;
    // Stores the record; a failure is the target's to report.
    virtual void SaveVersions() = 0;
    // The reboot flag to 0: the second pass follows in this start.
    virtual void ClearRebootFlag() = 0;
    // The reboot flag to 1, file systems flushed, the board rebooted. The
    // device does not come back from it; a simulated one does.
    virtual void RebootMidUpdate() = 0;
};

// Who is told: the console and the screen, or the plan's record of steps.
class UpdateReport {
  public:
    virtual ~UpdateReport() = default;
    // The downgrade decision, where downgrades are refused; before anything
    // else of the start.
    virtual void DowngradeDecided(const DowngradeVerdict& verdict) = 0;
    // Before the kind's values are asked.
    virtual void Visiting(const ModuleKindInfo& kind) = 0;
    // The kind's values; `builtinVersion` is 0 for a kind that does not ask it.
    virtual void Compared(const ModuleKindInfo& kind, int size, int builtinVersion,
                          int packageVersion) = 0;
    // The rules chose to write it, and why; before the write.
    virtual void Writing(const ModuleKindInfo& kind, RuleOutcome why) = 0;
    virtual void Written(const ModuleKindInfo& kind, bool landed) = 0;
    virtual void Skipped(const ModuleKindInfo& kind, RuleOutcome why) = 0;
    // Before the record is stored at the end of the first pass (`midUpdate`)
    // or at the end.
    virtual void SavingVersions(bool midUpdate) = 0;
    // After the record is stored and the package closed, before the reboot.
    virtual void RebootingMidUpdate() = 0;
    // The last step of a start that ran both passes: the kinds whose image
    // the rules chose and that did not land.
    virtual void Finished(const bool (&notLanded)[kModuleKindCount]) = 0;
};

// How the start is run: factory mode, and a keyed updater's refusal of
// downgrades with the trusted comment its signature check verified.
struct UpdatePolicy {
    int factoryMode = 0;
    bool refuseDowngrades = false;
    std::string trustedComment;
};

struct UpdateOutcome {
    // The downgrade decision refused the package: nothing written, the
    // package not opened.
    bool refused = false;
    DowngradeVerdict downgrade;
    bool opened = false;           // the package could be opened for its images
    bool midUpdateReboot = false;  // the second pass is left to the next start
    bool written[kModuleKindCount] = {};
    bool notLanded[kModuleKindCount] = {};
};

// One start of the updater with a package. Where downgrades are refused
// (not in factory mode), the first step compares the package's versions
// with the record's; a record without its tag is a blank reader's, its
// versions taken as 0 (also for the rules and the record it leaves), so
// that the starts of one package decide alike.
UpdateOutcome ApplyPackage(const UpdatePolicy& policy, KindSource& source, KindTarget& target,
                           UpdateReport& report);

}  // namespace inkflash
