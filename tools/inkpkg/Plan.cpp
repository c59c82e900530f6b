#include "Plan.h"

#include <cstring>

namespace inkpkg {
namespace {

using inkflash::KindVersions;
using inkflash::kModuleKindCount;
using inkflash::ModuleKindInfo;

// The updater's decision is PlanUpdate's; this only says why.
const char* Reason(const ModuleKindInfo& kind, int factoryMode, const LayoutEntry* entry,
                   const KindVersions& versions, bool written) {
    if (entry == nullptr) return "no-section";
    if (versions.size < 1) return "no-data";
    if (kind.rule == inkflash::WriteRule::Data) return "data-rule";
    if (factoryMode != 0) return "factory-mode";
    return written ? "versions-differ" : "versions-equal";
}

StartPlan PlanStart(int factoryMode, const PackageLayout& layout, const int32_t (&builtin)[8]) {
    StartPlan start;
    KindVersions kinds[kModuleKindCount];
    for (const ModuleKindInfo& kind : inkflash::kModuleKinds) {
        const int k = static_cast<int>(kind.kind);
        if (const LayoutEntry* entry = layout.Taken(kind)) {
            kinds[k].size = entry->section.size;
            kinds[k].packageVersion = entry->section.version;
        }
        kinds[k].builtinVersion = builtin[k];
    }
    const inkflash::UpdatePlan plan = inkflash::PlanUpdate(factoryMode, kinds);
    start.midUpdateReboot = plan.midUpdateReboot;
    std::memcpy(start.versionsAfter, builtin, sizeof start.versionsAfter);
    for (const ModuleKindInfo& kind : inkflash::kModuleKinds) {
        const int k = static_cast<int>(kind.kind);
        KindStep& step = start.steps[k];
        step.kind = &kind;
        step.versions = kinds[k];
        if (plan.midUpdateReboot && kind.pass == inkflash::Pass::Second) {
            step.action = Action::Later;
            step.reason = "after-reboot";
            continue;
        }
        step.action = plan.write[k] ? Action::Write : Action::Skip;
        step.reason = Reason(kind, factoryMode, layout.Taken(kind), kinds[k], plan.write[k]);
        if (plan.write[k]) start.versionsAfter[k] = kinds[k].packageVersion;
    }
    return start;
}

}  // namespace

std::vector<StartPlan> PlanStarts(int factoryMode, const PackageLayout& layout,
                                  const inkflash::InfoBlock& builtin) {
    std::vector<StartPlan> starts{PlanStart(factoryMode, layout, builtin.versions)};
    // After the mid-update reboot the board starts the updater again with the
    // same package; the first pass then finds its images at their versions.
    // Two starts always end it, since the second finds nothing new to reboot for.
    while (starts.back().midUpdateReboot && starts.size() < 3) {
        starts.push_back(PlanStart(factoryMode, layout, starts.back().versionsAfter));
    }
    return starts;
}

const char* ActionName(Action action) {
    switch (action) {
        case Action::Write:
            return "write";
        case Action::Skip:
            return "skip";
        case Action::Later:
            return "later";
    }
    return "";
}

}  // namespace inkpkg
