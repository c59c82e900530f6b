// The decisions of the module update sequence, as pure functions, which the
// update walk (UpdateEngine.h) takes for the updater and the planning tool.
#pragma once

#include <cstdint>

#include "common/ModuleKinds.h"

namespace inkflash {

// What the kind's rule decides, and why. Version rule: data present and
// either factory mode or any difference of versions (a lower package version
// too). Data rule: data present; versions play no part.
enum class RuleOutcome {
    NoData,          // skipped: size below 1
    VersionsEqual,   // skipped
    VersionsDiffer,  // written
    FactoryMode,     // written, versions not compared
    DataRule,        // written
};

RuleOutcome ApplyWriteRule(const ModuleKindInfo& info, int factoryMode, int size,
                           int builtinVersion, int packageVersion);

// Whether the outcome writes the kind's image.
bool Writes(RuleOutcome outcome);

// Writes(ApplyWriteRule(...)).
bool ShouldWrite(const ModuleKindInfo& info, int factoryMode, int size, int builtinVersion,
                 int packageVersion);

// Whether this kind sets the reboot-needed mark: only an image that landed,
// written and verified, does.
bool SetsRebootMark(const ModuleKindInfo& info, bool landed);

// Whether the end of the first pass takes the mid-update reboot.
bool TakesMidUpdateReboot(int factoryMode, bool rebootMark);

// What one kind brings: the package's size and version, the built-in version.
struct KindVersions {
    int size = 0;
    int builtinVersion = 0;
    int packageVersion = 0;
};

}  // namespace inkflash
