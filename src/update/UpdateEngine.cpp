#include "update/UpdateEngine.h"

#include "update/UpdateRules.h"

namespace inkflash {
namespace {

struct Walk {
    int factoryMode;
    KindSource& source;
    KindTarget& target;
    UpdateReport& report;
    UpdateOutcome outcome;
};

// The reboot-needed mark that this kind sets.
bool VisitKind(Walk& walk, const ModuleKindInfo& info) {
    walk.report.Visiting(info);
    const int size = walk.source.Size(info.kind);
    // Only the kinds that print it ask for the built-in version.
    const bool asksBuiltin = info.texts.builtinVersionLine != nullptr;
    const int builtinVersion = asksBuiltin ? walk.target.BuiltinVersion(info.kind) : 0;
    const int packageVersion = walk.source.Version(info.kind);
    walk.report.Compared(info, size, builtinVersion, packageVersion);
    if (!ShouldWrite(info, walk.factoryMode, size, builtinVersion, packageVersion)) {
        walk.report.Skipped(info);
        return false;
    }
    walk.report.Writing(info);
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

UpdateOutcome ApplyPackage(int factoryMode, KindSource& source, KindTarget& target,
                           UpdateReport& report) {
    Walk walk{factoryMode, source, target, report, {}};
    const bool rebootMark = VisitPass(walk, Pass::First);
    if (TakesMidUpdateReboot(factoryMode, rebootMark)) {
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
