/*
 * Shows what an update would do to a device, as text or as JSON, and sums it up in the exit code.
 * PlanCommand reads the package's layout, the device's info block and partition sizes and, if
 * downgrades are to be refused, the trusted comment; PlanStarts turns these into a list of starts.
 * PrintPlan and PlanJson both render that same list, so an action or reason cannot differ between
 * the two forms. Faults of the package as a whole are judged separately in a PackageVerdict and
 * added after the starts. Findings are shown as warnings and do not by themselves change the exit
 * code.
 */
#include <algorithm>
#include <cstring>

#include "tools/common/Json.h"
#include "tools/inkpkg/Cli.h"
#include "tools/inkpkg/Commands.h"
#include "tools/inkpkg/Findings.h"
#include "tools/inkpkg/Signing.h"
#include "tools/inkpkg/Text.h"
#include "tools/model/DeviceImage.h"
#include "tools/model/Placement.h"
#include "tools/model/Plan.h"
#include "tools/model/ToolError.h"

namespace inkpkg {

using tools::DumpJson;
using tools::Json;

namespace {

using inkflash::kModuleKinds;
using inkflash::ModuleKindInfo;

// Why a write fails on this device.
std::string FailureText(const KindStep& step, const DeviceLayout& device) {
    // Expects a step whose action is Fail. The last branch takes whatever reason is left as
    // past-the-end, so a new cause of failure needs a branch of its own above it.
    const PlanReason reason = step.reason;
    const std::string image = "the " + std::string(step.kind->label) + " image of " +
                              std::to_string(step.versions.size) + " bytes";
    std::string why;
    if (reason == PlanReason::NoPartition) {
        why = "the eMMC has no partition 2";
    } else if (reason == PlanReason::OverPartition) {
        why = image + " is larger than partition 2 (" + std::to_string(device.partition2Bytes) +
              " bytes)";
    } else if (reason == PlanReason::InfoBlock) {
        why = image + " would reach the info block (2056 sectors before the end): refused";
    } else {
        why = image + " runs past the end of the eMMC: refused";
    }
    return "fails: " + why + "; its old version stays recorded";
}

std::string Explained(const KindStep& step, const DeviceLayout& device) {
    const auto& v = step.versions;
    const PlanReason reason = step.reason;
    // Has to come first: a failed step carries a failure reason, which none of the tests below
    // knows, and it would end up as the second-pass text.
    if (step.action == Action::Fail) return FailureText(step, device);
    if (reason == PlanReason::Downgrade) {
        return "downgrade: package " + std::to_string(v.packageVersion) +
               " is older than built-in " + std::to_string(v.builtinVersion);
    }
    if (reason == PlanReason::PackageRefused) return "not written: the package is refused";
    if (reason == PlanReason::NoSection) return "no data: the package has no section of this kind";
    if (reason == PlanReason::NoData) return "no data: size " + std::to_string(v.size);
    if (reason == PlanReason::VersionsDiffer) {
        return "version rule: built-in " + std::to_string(v.builtinVersion) + ", package " +
               std::to_string(v.packageVersion);
    }
    if (reason == PlanReason::VersionsEqual) {
        // One number is enough, since this reason means that the two versions are the same.
        return "version rule: built-in and package both " + std::to_string(v.packageVersion);
    }
    if (reason == PlanReason::FactoryMode) {
        return "factory mode writes every image with data (package " +
               std::to_string(v.packageVersion) + ")";
    }
    if (reason == PlanReason::DataRule) {
        return "data rule: written whenever there is data (package " +
               std::to_string(v.packageVersion) + ")";
    }
    // Reached for after-reboot, the one reason without a test above. A reason added to PlanReason
    // needs its own line before this one, or it would be explained as a second pass.
    return "second pass, on the next start";
}

// Where the image goes on the board; the file system image to its partition.
std::string Destination(const ModuleKindInfo& kind, uint64_t sectors) {
    // Here 0 is a mark, not a distance from the end: the image starts at the first byte of the
    // device named by the kind, so no position is computed from the sectors.
    if (kind.offsetFromEnd == 0) return std::string(kind.device) + " from byte 0";
    return std::string(kind.device) + " at byte " +
           std::to_string(inkflash::PlaceFromEnd(sectors, kind.offsetFromEnd));
}

std::string Ending(const StartPlan& start, int factoryMode) {
    // Tested first because a refused start never ran the walk, so its other fields say nothing
    // about how it ends.
    if (start.refused) {
        return "the package is refused: nothing is written, partitioned or run; the panel says "
               "\"Update refused: older than the reader's firmware.\", the device is not "
               "rebooted and the updater exits with 1";
    }
    if (start.midUpdateReboot) {
        return "the version record is saved, the reboot flag set to 1 and the device rebooted "
               "mid-update";
    }
    return factoryMode != 0 ? "the version record is saved; the LED goes to level 3 and the "
                              "device stays up"
                            : "the version record is saved and the device rebooted";
}

// The short code for scripts of what Ending tells in words. Both test refused, then mid-update
// reboot, then the mode, and must keep the same order to agree on a start.
const char* EndingCode(const StartPlan& start, int factoryMode) {
    if (start.refused) return "refused";
    if (start.midUpdateReboot) return "mid-update-reboot";
    return factoryMode != 0 ? "stays-up" : "reboot";
}

// Taking the array by reference keeps its length in the type, so an array with another number of
// kinds does not compile. The order is that of kModuleKinds, not of the enum values used as
// indexes.
std::string VersionList(const int32_t (&versions)[inkflash::kModuleKindCount]) {
    std::string text;
    for (const auto& kind : kModuleKinds) {
        if (!text.empty()) text += ", ";
        text += std::string(kind.tag) + " " + std::to_string(versions[static_cast<int>(kind.kind)]);
    }
    return text;
}

void PrintStep(std::ostream& out, const KindStep& step, const DeviceLayout& device) {
    out << "  " << PadRight(step.kind->tag, 4) << "  " << PadRight(ActionName(step.action), 5)
        << "  " << Explained(step, device);
    // Only a write that lands names a destination; a failed one has already told its size and
    // cause through FailureText.
    if (step.action == Action::Write) {
        out << "; " << step.versions.size << " bytes to "
            << Destination(*step.kind, device.sectors);
    }
    // Empty except for writes that land, since RecordStep fills it only for those. Each place adds
    // a clause to the same line, so a step stays one line of output.
    for (const ModuleKindInfo* place : step.overwrites) {
        out << "; it overwrites the start of " << PlaceName(*place);
    }
    out << "\n";
}

bool WritesFileSystem(const std::vector<StartPlan>& starts) {
    for (const StartPlan& start : starts) {
        const KindStep& fs = start.steps[int(inkflash::ModuleKind::FileSystem)];
        // A failed write counts as well, because it too was measured against the size of partition
        // 2. The search covers all starts, as a mid-update reboot can leave this image to the
        // second one.
        if (fs.action == Action::Write || fs.action == Action::Fail) return true;
    }
    return false;
}

// What makes the whole run fail or do nothing, whatever the kinds' steps.
struct PackageVerdict {
    bool indexStops = false;  // the reader stops early: "bad package: ..."
    bool noSection = false;   // nothing to write at all

    // Either one is enough for the exit code to report findings, even when each single step looks
    // harmless.
    bool Fails() const { return indexStops || noSection; }
};

PackageVerdict JudgePackage(const PackageLayout& layout) {
    PackageVerdict verdict;
    verdict.indexStops = StopsEarly(layout);
    verdict.noSection = !layout.HasSection();
    return verdict;
}

// Must be printed after the starts, because its text refers to the plan above. The two conditions
// are tested independently, so both lines can appear for one package.
void PrintVerdict(std::ostream& out, const PackageLayout& layout, const PackageVerdict& verdict) {
    if (verdict.indexStops) {
        out << "the run fails: " << StopsEarlyText(layout)
            << "; what it read before that is planned above\n";
    }
    if (verdict.noSection) {
        out << "nothing would be written: the file has no section that the updater reads\n";
    }
}

// Extends the document that PlanJson has built. Both keys are written whatever the verdict, so a
// script need not test for their presence.
void AddVerdictJson(const PackageLayout& layout, const PackageVerdict& verdict, Json& json) {
    json["indexStops"] = IndexStopsJson(layout);
    json["nothingWritten"] = verdict.noSection;
}

// What the keyed updater's downgrade check finds at this start.
void PrintDowngrade(std::ostream& out, const StartPlan& start) {
    // The list is filled only when the policy asks for the check, so without it this prints
    // nothing. An allowed downgrade is still listed, since the user should see that older images
    // go in.
    if (start.downgrade.downgrades.empty()) return;
    const std::string list = inkflash::DowngradeList(start.downgrade.downgrades);
    out << (start.downgrade.allowed
                ? "  older than this reader's firmware, allowed by the trusted comment: "
                : "  refused: older than this reader's firmware: ")
        << list << "\n";
}

// The package as the downgrade check will take it.
struct DowngradeInput {
    DowngradePolicy policy;
    std::string commentNote;  // where the trusted comment came from, or why there is none
};

DowngradeInput ReadDowngradeInput(const std::string& package, bool refuse) {
    DowngradeInput input;
    input.policy.refuse = refuse;
    // Without the refusal no comment is looked for, and commentNote stays empty; PrintPlan prints
    // the note only under the same condition.
    if (!refuse) return input;
    std::string why;
    std::string signatureFile;
    // Exactly one of the two outputs is used: signatureFile when a comment was found, `why` when
    // not. A comment that was found is kept in the policy even if it allows nothing, and the
    // downgrade check makes the decision.
    if (const auto comment = UncheckedTrustedComment(package, why, &signatureFile)) {
        input.policy.trustedComment = *comment;
        input.commentNote = "the trusted comment of " + signatureFile +
                            (inkflash::AllowsDowngrade(*comment) ? " allows" : " does not allow") +
                            " a downgrade (its signature is not checked here: inkpkg verify)";
    } else {
        input.commentNote = "no trusted comment allows a downgrade: " + why;
    }
    return input;
}

void PrintPlan(std::ostream& out, const std::string& package, const DeviceImage& device,
               const DeviceLayout& layout, int factoryMode, const std::vector<StartPlan>& starts,
               const std::vector<Finding>& findings, const DowngradeInput& downgrade) {
    out << "plan for " << package << " on " << device.Path() << " (" << device.Sectors()
        << " sectors), " << (factoryMode != 0 ? "factory mode" : "field update") << "\n";
    for (const Finding& finding : findings) out << "warning: " << finding.message << "\n";
    if (downgrade.policy.refuse) {
        out << "a keyed updater that refuses downgrades"
            << (factoryMode != 0 ? " (factory mode compares no versions)" : "") << "; "
            << downgrade.commentNote << "\n";
    }
    if (factoryMode != 0) {
        out << "first the eMMC gets a new partition table and a FAT file system on its first "
               "partition\n";
        // The assumed size matters only if a file system image is to be measured against it, so
        // otherwise the line is left out.
        if (WritesFileSystem(starts)) {
            out << "partition 2 is taken as the mbr stand-in lays it out: "
                << layout.partition2Bytes / inkflash::kSectorSize << " sectors\n";
        }
    }
    for (size_t i = 0; i < starts.size(); ++i) {
        const StartPlan& start = starts[i];
        out << (i == 0 ? "first start:\n" : "next start, with the same package:\n");
        PrintDowngrade(out, start);
        for (const auto& step : start.steps) {
            // The steps stand in module order, but the device works in passes. The same array is
            // therefore gone through twice, with what happens between the passes printed in the
            // middle.
            if (step.kind->pass != inkflash::Pass::First) continue;
            PrintStep(out, step, layout);
        }
        // The flag is cleared between the passes, once the first one has ended without a reboot. A
        // refused start gets no such line, as it leaves the flag alone.
        if (!start.midUpdateReboot && !start.refused) out << "  -> the reboot flag is set to 0\n";
        // The mid-update reboot ends the start where the second pass would begin.
        if (start.midUpdateReboot) out << "  -> " << Ending(start, factoryMode) << "\n";
        for (const auto& step : start.steps) {
            // After a mid-update reboot these kinds are still listed, as later, so each start
            // accounts for all of its kinds.
            if (step.kind->pass != inkflash::Pass::Second) continue;
            PrintStep(out, step, layout);
        }
        // The opposite condition to the one between the passes, so each start prints its ending
        // once: there when it reboots mid-update, here when it runs through or is refused.
        if (!start.midUpdateReboot) out << "  -> " << Ending(start, factoryMode) << "\n";
        out << "  version record after it: " << VersionList(start.versionsAfter) << "\n";
    }
}

Json VersionsJson(const int32_t (&versions)[inkflash::kModuleKindCount]) {
    Json json = Json::object();
    for (const auto& kind : kModuleKinds) json[kind.tag] = versions[static_cast<int>(kind.kind)];
    return json;
}

Json PartitionJson(const DeviceLayout& layout) {
    Json json = Json::object();
    json["present"] = layout.hasPartition2;
    json["bytes"] = layout.partition2Bytes;
    // Tells a script whether the size was read from the device's own table or assumed from the
    // layout that a factory run would create.
    json["source"] = layout.partition2Assumed ? "mbr-layout" : "partition-table";
    return json;
}

Json DowngradesJson(const inkflash::DowngradeVerdict& verdict) {
    Json json = Json::array();
    for (const inkflash::Downgrade& d : verdict.downgrades) {
        json.push_back(Json{{"kind", d.kind->tag},
                            {"builtinVersion", d.builtinVersion},
                            {"packageVersion", d.packageVersion}});
    }
    return json;
}

Json PlanJson(const std::string& package, const DeviceImage& device, const DeviceLayout& layout,
              int factoryMode, const std::vector<StartPlan>& starts,
              const std::vector<Finding>& findings, const DowngradePolicy& downgrade,
              const Output& output) {
    Json json = JsonDocument("plan", output);
    json["package"] = package;
    json["device"] = device.Path();
    json["sectors"] = device.Sectors();
    json["factoryMode"] = factoryMode;
    // These keys, and `downgrades` in each start, exist only when the refusal was asked for; a
    // reader has to take a missing key as not asked. downgradeAllowed reflects the comment alone,
    // and can be true with no downgrade to allow.
    if (downgrade.refuse) {
        json["refuseDowngrade"] = true;
        json["downgradeAllowed"] = inkflash::AllowsDowngrade(downgrade.trustedComment);
    }
    // The assignment yields a reference to the stored array, which the loop then fills. Such
    // references are used here only until their parent gets its next key or element, so growth of
    // the parent cannot leave one dangling while it is in use.
    Json& warnings = json["findings"] = Json::array();
    for (const Finding& finding : findings) {
        Json& item = warnings.emplace_back(Json::object());
        item["code"] = FindingName(finding.code);
        item["message"] = finding.message;
    }
    Json& list = json["starts"] = Json::array();
    for (const StartPlan& start : starts) {
        Json& item = list.emplace_back(Json::object());
        Json& kinds = item["kinds"] = Json::array();
        for (const KindStep& step : start.steps) {
            Json& kind = kinds.emplace_back(Json::object());
            kind["kind"] = step.kind->tag;
            kind["action"] = ActionName(step.action);
            kind["reason"] = PlanReasonName(step.reason);
            kind["size"] = step.versions.size;
            kind["builtinVersion"] = step.versions.builtinVersion;
            kind["packageVersion"] = step.versions.packageVersion;
            // Present only when there is something to list, unlike the keys above, which each kind
            // has.
            if (!step.overwrites.empty()) {
                Json& places = kind["overwrites"] = Json::array();
                for (const ModuleKindInfo* place : step.overwrites) places.push_back(place->tag);
            }
            // Ends the entry for kinds that are not written, so a key that all kinds need has to
            // be set above this line.
            if (step.action != Action::Write) continue;
            kind["device"] = step.kind->device;
            // In bytes, and relative to the device named beside it: 0 is the start of the
            // partition for the file system image, while the others count from the start of the
            // eMMC.
            kind["position"] =
                step.kind->offsetFromEnd == 0
                    ? uint64_t(0)
                    : inkflash::PlaceFromEnd(device.Sectors(), step.kind->offsetFromEnd);
        }
        if (downgrade.refuse) item["downgrades"] = DowngradesJson(start.downgrade);
        item["midUpdateReboot"] = start.midUpdateReboot;
        // A refused package leaves the flag as it was.
        item["rebootFlag"] = start.refused ? Json() : Json(start.midUpdateReboot ? 1 : 0);
        item["ending"] = EndingCode(start, factoryMode);
        item["versionsAfter"] = VersionsJson(start.versionsAfter);
    }
    json["partition2"] = PartitionJson(layout);
    // Covers failed and overwriting writes over all starts. A refusal is not included; it shows in
    // each start's `ending`.
    json["damage"] = PredictsDamage(starts);
    return json;
}

// The two files given the wrong way round, or a package for the device.
void CheckTheOrder(const std::string& package, const std::string& device) {
    // Only a device file that begins like a package raises a complaint here. A package argument
    // that is no package is left to ReadLayout and the verdict.
    if (!BeginsLikePackage(device)) return;
    if (BeginsLikePackage(package)) {
        throw ToolError(device, "looks like an update package, not an eMMC image");
    }
    // Names the command rather than a file, since neither file is at fault, and spells out the
    // call with the arguments exchanged.
    throw ToolError("plan", device + " looks like an update package and " + package +
                                " does not: the package comes first (inkpkg plan " + device + " " +
                                package + ")");
}

}  // namespace

int PlanCommand(const std::string& package, const std::string& devicePath, bool factory,
                bool refuseDowngrade, const Output& output) {
    // Done before either file is read in its supposed role, so exchanged arguments get the message
    // that explains them instead of an error from reading the wrong format.
    CheckTheOrder(package, devicePath);
    const PackageLayout layout = ReadLayout(package);
    const DeviceImage device(devicePath);
    const inkflash::InfoBlock block = device.ReadInfoBlock();
    const int factoryMode = factory ? 1 : 0;
    const DeviceLayout deviceLayout = ReadDeviceLayout(device, factory);
    // Reads the comment once; the same policy then serves the planning and both forms of output.
    const DowngradeInput downgrade = ReadDowngradeInput(package, refuseDowngrade);
    const std::vector<StartPlan> starts =
        PlanStarts(factoryMode, layout, block, deviceLayout, downgrade.policy);
    // What check finds wrong is worth knowing before the plan is trusted.
    const std::vector<Finding> findings = FindProblems(layout);
    // Judged from the layout, not from the starts: a package without sections gives a plan of
    // harmless skips, and only the verdict shows that the run achieves nothing.
    const PackageVerdict verdict = JudgePackage(layout);
    if (output.json) {
        Json json = PlanJson(package, device, deviceLayout, factoryMode, starts, findings,
                             downgrade.policy, output);
        AddVerdictJson(layout, verdict, json);
        output.out << DumpJson(json) << "\n";
    } else {
        PrintPlan(output.out, package, device, deviceLayout, factoryMode, starts, findings,
                  downgrade);
        PrintVerdict(output.out, layout, verdict);
    }
    // Damage, a refusal or a failing verdict each suffice. A plan that skips each kind because its
    // versions are equal still exits with kExitOk, and so does one that merely has warnings.
    return PredictsDamage(starts) || PredictsRefusal(starts) || verdict.Fails() ? kExitFindings
                                                                                : kExitOk;
}

}  // namespace inkpkg
