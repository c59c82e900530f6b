// What the updater would do with a package on a device, start by start,
// decided by the updater's own rules (update/UpdateRules.h): the first start,
// and after a mid-update reboot the next start with the same package.
#pragma once

#include <string>
#include <vector>

#include "PackageLayout.h"
#include "storage/InfoBlock.h"
#include "update/UpdateRules.h"

namespace inkpkg {

enum class Action { Write, Skip, Later };

struct KindStep {
    const inkflash::ModuleKindInfo* kind = nullptr;
    Action action = Action::Skip;
    // Stable, for scripts: "no-section", "no-data", "versions-differ",
    // "versions-equal", "factory-mode", "data-rule", "after-reboot".
    const char* reason = "";
    inkflash::KindVersions versions;
};

struct StartPlan {
    KindStep steps[inkflash::kModuleKindCount];
    bool midUpdateReboot = false;
    // The version record the start leaves, in module order.
    int32_t versionsAfter[inkflash::kModuleKindCount] = {};
};

// Every start the package takes, the last one ending the update. Assumes
// every write succeeds.
std::vector<StartPlan> PlanStarts(int factoryMode, const PackageLayout& layout,
                                  const inkflash::InfoBlock& builtin);

const char* ActionName(Action action);

}  // namespace inkpkg
