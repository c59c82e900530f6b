// The module update sequence as one walk over the kinds: the two passes, the
// rules, the reboot-needed mark, the mid-update reboot and the endings. The
// updater runs it on the package and the eMMC; the planning tool runs it on a
// package it has read and a simulated device, so that a plan and a run take
// the same steps by construction.
#pragma once

#include "common/ModuleKinds.h"

namespace inkflash {

// Where the kinds come from: the package as a reader indexed it.
class KindSource {
  public:
    virtual ~KindSource() = default;
    // The package's size of the kind's image; below 1: no data.
    virtual int Size(ModuleKind kind) = 0;
    virtual int Version(ModuleKind kind) = 0;
    // After the last image of the start, before the notices of its ending.
    virtual void Close() = 0;
};

// Where they go: the kinds' places and the version record.
class KindTarget {
  public:
    virtual ~KindTarget() = default;
    // The version the record holds for the kind.
    virtual int BuiltinVersion(ModuleKind kind) = 0;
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
    // Before the kind's values are asked.
    virtual void Visiting(const ModuleKindInfo& kind) = 0;
    // The kind's values; `builtinVersion` is 0 for a kind that does not ask it.
    virtual void Compared(const ModuleKindInfo& kind, int size, int builtinVersion,
                          int packageVersion) = 0;
    // The rules chose to write it; before the write.
    virtual void Writing(const ModuleKindInfo& kind) = 0;
    virtual void Written(const ModuleKindInfo& kind, bool landed) = 0;
    virtual void Skipped(const ModuleKindInfo& kind) = 0;
    // Before the record is stored at the end of the first pass (`midUpdate`)
    // or at the end.
    virtual void SavingVersions(bool midUpdate) = 0;
    // After the record is stored and the package closed, before the reboot.
    virtual void RebootingMidUpdate() = 0;
    // The last step of a start that ran both passes: the kinds whose image
    // the rules chose and that did not land.
    virtual void Finished(const bool (&notLanded)[kModuleKindCount]) = 0;
};

struct UpdateOutcome {
    bool midUpdateReboot = false;  // the second pass is left to the next start
    bool written[kModuleKindCount] = {};
    bool notLanded[kModuleKindCount] = {};
};

// One start of the updater with an indexed package.
UpdateOutcome ApplyPackage(int factoryMode, KindSource& source, KindTarget& target,
                           UpdateReport& report);

}  // namespace inkflash
