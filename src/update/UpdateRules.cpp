/*
 * Pure decisions about which images to write and when to reboot; PlanUpdate runs them over both
 * passes without touching a device.
 */
#include "update/UpdateRules.h"

namespace inkflash {

bool ShouldWrite(const ModuleKindInfo& info, int factoryMode, int size, int builtinVersion,
                 int packageVersion) {
    // Comes before the rules, so that not even factory mode writes an empty image.
    if (size < 1) return false;
    if (info.rule == WriteRule::Data) return true;
    // Built-in 7 against package 5 writes, equal versions do not, unless in factory mode.
    return factoryMode != 0 || builtinVersion != packageVersion;
}

bool SetsRebootMark(const ModuleKindInfo& info, bool landed) {
    return landed && info.setsRebootMark;
}

bool TakesMidUpdateReboot(int factoryMode, bool rebootMark) {
    return rebootMark && factoryMode == 0;
}

UpdatePlan PlanUpdate(int factoryMode, const KindVersions (&kinds)[kModuleKindCount]) {
    UpdatePlan plan;
    bool rebootMark = false;
    for (const ModuleKindInfo& info : kModuleKinds) {
        if (info.pass != Pass::First) continue;
        const KindVersions& k = kinds[static_cast<int>(info.kind)];
        bool written = ShouldWrite(info, factoryMode, k.size, k.builtinVersion, k.packageVersion);
        plan.write[static_cast<int>(info.kind)] = written;
        // A write that fails leaves the mark as the earlier kinds set it.
        rebootMark = rebootMark || SetsRebootMark(info, written && !k.writeFails);
    }
    plan.midUpdateReboot = TakesMidUpdateReboot(factoryMode, rebootMark);
    // The second-pass kinds keep their initial false here.
    if (plan.midUpdateReboot) return plan;
    for (const ModuleKindInfo& info : kModuleKinds) {
        if (info.pass != Pass::Second) continue;
        const KindVersions& k = kinds[static_cast<int>(info.kind)];
        plan.write[static_cast<int>(info.kind)] =
            ShouldWrite(info, factoryMode, k.size, k.builtinVersion, k.packageVersion);
    }
    return plan;
}

}  // namespace inkflash
