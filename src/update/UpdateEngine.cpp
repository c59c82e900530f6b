#include "update/UpdateEngine.h"

namespace inkflash {
namespace {

struct Walk {
    int factoryMode;
    KindSource& source;
    KindTarget& target;
    UpdateReport& report;
    UpdateOutcome outcome;
};

// True when the package is refused. A blank reader's record (no tag) holds
// the bytes of no release; were they kept, the record saved at the
// mid-update reboot would carry them, tagged, and the next start would
// refuse what this one began.
bool RefusesDowngrade(Walk& walk, const UpdatePolicy& policy) {
    if (!policy.refuseDowngrades || policy.factoryMode != 0) return false;
    if (!walk.target.HasRecord()) {
        for (const ModuleKindInfo& info : kModuleKinds) walk.target.SetVersion(info.kind, 0);
    }
    KindVersions kinds[kModuleKindCount];
    for (const ModuleKindInfo& info : kModuleKinds) {
        kinds[static_cast<int>(info.kind)] = {walk.source.Size(info.kind),
                                              walk.target.BuiltinVersion(info.kind),
                                              walk.source.Version(info.kind)};
    }
    walk.outcome.downgrade = CheckDowngrade(policy.factoryMode, kinds, policy.trustedComment);
    walk.report.DowngradeDecided(walk.outcome.downgrade);
    walk.outcome.refused = walk.outcome.downgrade.Refuses();
    return walk.outcome.refused;
}

// The reboot-needed mark that this kind sets.
bool VisitKind(Walk& walk, const ModuleKindInfo& info) {
    walk.report.Visiting(info);
    const int size = walk.source.Size(info.kind);
    // Only the kinds that print it ask for the built-in version.
    const bool asksBuiltin = info.texts.builtinVersionLine != nullptr;
    const int builtinVersion = asksBuiltin ? walk.target.BuiltinVersion(info.kind) : 0;
    const int packageVersion = walk.source.Version(info.kind);
    walk.report.Compared(info, size, builtinVersion, packageVersion);
    const RuleOutcome rule =
        ApplyWriteRule(info, walk.factoryMode, size, builtinVersion, packageVersion);
    if (!Writes(rule)) {
        walk.report.Skipped(info, rule);
        return false;
    }
    walk.report.Writing(info, rule);
    // A version whose image did not land stays the built-in one, so the next
    // start writes the image again instead of trusting a corrupt copy.
    const bool landed = walk.target.Write(info.kind, size);
    if (landed) walk.target.SetVersion(info.kind, packageVersion);
    const int k = static_cast<int>(info.kind);
    walk.outcome.written[k] = true;
    walk.outcome.notLanded[k] = !landed;
    walk.report.Written(info, landed);
    // An image that did not land asks for no reboot: the next start would
    // find the same versions and fail the same way, for ever.
    return SetsRebootMark(info, landed);
}

bool VisitPass(Walk& walk, Pass pass) {
    bool rebootMark = false;
    for (const ModuleKindInfo& info : kModuleKinds) {
        if (info.pass != pass) continue;
        if (VisitKind(walk, info)) rebootMark = true;
    }
    return rebootMark;
}

// The version record goes first: after the reboot the next start must find
// the first-pass images at the package's versions and go on with the second.
void RebootMidUpdate(Walk& walk) {
    walk.outcome.midUpdateReboot = true;
    walk.report.SavingVersions(true);
    walk.target.SaveVersions();
    walk.source.Close();
    walk.report.RebootingMidUpdate();
    walk.target.RebootMidUpdate();
}

}  // namespace

UpdateOutcome ApplyPackage(const UpdatePolicy& policy, KindSource& source, KindTarget& target,
                           UpdateReport& report) {
    Walk walk{policy.factoryMode, source, target, report, {}};
    if (RefusesDowngrade(walk, policy)) return walk.outcome;
    target.BeforeWrites();
    walk.outcome.opened = source.Open();
    if (!walk.outcome.opened) return walk.outcome;
    const bool rebootMark = VisitPass(walk, Pass::First);
    if (TakesMidUpdateReboot(policy.factoryMode, rebootMark)) {
        RebootMidUpdate(walk);
        return walk.outcome;
    }
    target.ClearRebootFlag();
    VisitPass(walk, Pass::Second);
    report.SavingVersions(false);
    target.SaveVersions();
    source.Close();
    report.Finished(walk.outcome.notLanded);
    return walk.outcome;
}

}  // namespace inkflash
