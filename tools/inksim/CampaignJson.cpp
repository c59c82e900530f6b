/*
 * Turns a finished campaign, or one cut of it, into JSON. One converter writes the outcome of a
 * run wherever one occurs: the uncut run, each cut, and the recovery of each crash state, so these
 * objects share their keys. The campaign's report puts what was run first, then the uncut run and
 * the cuts, then the crash states with their counts. Nothing is computed anew beyond a few flags
 * and one count, and no state is kept between calls.
 */
#include <ctime>

#include "tools/inksim/Campaign.h"
#include "tools/inksim/ReportJson.h"

namespace inksim {
namespace {

// The versions are written even when the record was not read or holds no info, so a reader must
// look at "readable" and "present" before trusting them. "present" is true only when both hold.
tools::Json RecordJson(const VersionView& view) {
    tools::Json j;
    j["readable"] = view.read;
    j["present"] = view.read && view.block.hasInfo;
    tools::Json versions = tools::Json::object();
    for (const auto& kind : inkflash::kModuleKinds) {
        versions[kind.tag] = view.block.versions[static_cast<int>(kind.kind)];
    }
    j["versions"] = versions;
    return j;
}

// Keys that do not apply are left out, not written as null, so a reader must test for them.
tools::Json OutcomeJson(const CutOutcome& c) {
    tools::Json j;
    j["cut"] = c.plan.Describe();
    // A plan that is neither Write nor Time becomes "none" and gets neither "atWrite" nor
    // "atSeconds".
    j["kind"] = c.plan.kind == PowerCutPlan::Kind::Write  ? "write"
                : c.plan.kind == PowerCutPlan::Kind::Time ? "time"
                                                          : "none";
    if (c.plan.kind == PowerCutPlan::Kind::Write) j["atWrite"] = c.plan.write;
    if (c.plan.kind == PowerCutPlan::Kind::Time) j["atSeconds"] = c.plan.seconds;
    j["happened"] = c.happened;
    // Without a cut these fields still hold their defaults, such as start 0, which would read as
    // findings.
    if (c.happened) {
        j["start"] = c.cutStart;
        j["what"] = c.what;
        j["console"] = c.doing;
        // -1 stands for not known and is left out; 0 is a real count and is written.
        if (c.writesLost >= 0) j["writesLost"] = c.writesLost;
        j["recordAfterCut"] = RecordJson(c.recordAfterCut);
        tools::Json images = tools::Json::object();
        for (const auto& s : c.imagesAfterCut) images[s.kind] = OutcomeName(s.state);
        j["imagesAfterCut"] = images;
        j["startsToRecover"] = c.startsToRecover;
    }
    j["starts"] = c.starts;
    j["finished"] = c.finished;
    j["endAsUncut"] = c.endAsUncut;
    if (!c.endDifference.empty()) j["endDifference"] = c.endDifference;
    j["violations"] = c.violations;
    if (!c.sandboxFault.empty()) j["sandboxFault"] = c.sandboxFault;
    if (!c.stateHash.empty()) j["stateHash"] = c.stateHash;
    if (c.memoised) j["memoised"] = true;
    if (!c.crashStates.empty()) {
        j["crashStates"] = tools::Json::array();
        for (const auto& s : c.crashStates) {
            j["crashStates"].push_back(
                {{"state", s.state}, {"kind", s.kind}, {"persisted", s.persisted}});
        }
    }
    if (!c.keptBoard.empty()) j["keptBoard"] = c.keptBoard;
    if (!c.keptFrames.empty()) j["keptFrames"] = c.keptFrames;
    j["seconds"] = c.seconds;
    return j;
}

}  // namespace

tools::Json CutOutcomeJson(const CutOutcome& outcome) {
    return OutcomeJson(outcome);
}

// `setup` gives only the factory mode and the backend's id; the rest comes from `result`. The
// readers and their capabilities must not be null.
std::string CampaignJson(const CutSetup& setup, const CampaignResult& result) {
    tools::Json j;
    j["formatVersion"] = kJsonFormatVersion;
    PutStamp(j, result.identity.tool);
    j["package"] = FileJson(result.identity.package);
    j["emmc"] = FileJson(result.identity.emmc, false);
    // An empty hash is how the identity marks a blank eMMC, which has no image file to name.
    if (result.identity.emmc.sha256.empty()) j["emmc"]["blank"] = true;
    j["updater"] = {{"sha256", result.identity.updater.sha256},
                    {"build", result.identity.updaterBuild}};
    j["command"] = result.command;
    // As inkpkg plan names it: the updater's first argument.
    j["factoryMode"] = setup.factory ? 1 : 0;
    j["backend"] = setup.readers->capabilities->id;
    j["clean"] = result.Clean();
    j["seconds"] = result.seconds;
    j["jobs"] = result.jobs;
    j["began"] = IsoTime(result.began);
    j["shard"] = {{"index", result.shard.index}, {"count", result.shard.count}};
    j["cutsInAll"] = result.cutsInAll;
    // A copy, so that the two keys added below appear for the uncut run only.
    tools::Json uncut = OutcomeJson(result.reference.outcome);
    if (result.reference.outcome.powerEvents >= 0) {
        uncut["powerEvents"] = result.reference.outcome.powerEvents;
    }
    uncut["startSeconds"] = result.reference.outcome.startSeconds;
    j["uncut"] = uncut;
    j["cuts"] = tools::Json::array();
    for (const auto& c : result.cuts) j["cuts"].push_back(OutcomeJson(c));
    j["states"] = result.states.Describe();
    j["replayed"] = result.replayed;
    j["crashStateCount"] = result.crashStates;
    // Without replay no states are merged, so the count is that of all states. With 120 crash
    // states of which 15 differ, a replayed campaign writes 120 and 15, any other 120 twice. The
    // cast gives both arms one signed type.
    j["distinctStateCount"] =
        result.replayed ? static_cast<int64_t>(result.distinct.size()) : result.crashStates;
    j["recoveries"] = result.recoveries;
    j["memoised"] = result.memoised;
    j["maxStatesReached"] = result.maxStatesReached;
    j["depth"] = result.depth;
    // Set before the loop so that the key is there, as an empty array, when no cut was made during
    // recovery.
    j["statesDuringRecovery"] = tools::Json::array();
    for (const auto& d : result.duringRecovery) {
        // `firstCut` is named "atWrite" here but "firstCut" among the distinct states below;
        // "parent" tells whose first recovery start was cut.
        tools::Json state = {{"state", d.label},
                             {"hash", d.hash},
                             {"parent", d.parent},
                             {"atWrite", d.firstCut},
                             {"kind", d.kind},
                             {"persisted", d.persisted},
                             {"rebootFlag", AttributeNumber(d.rebootFlag)}};
        state["recovery"] = OutcomeJson(d.recovery);
        j["statesDuringRecovery"].push_back(state);
    }
    j["distinctStates"] = tools::Json::array();
    for (const auto& d : result.distinct) {
        tools::Json state = {{"state", d.label},
                             {"hash", d.hash},
                             {"firstCut", d.firstCut},
                             {"kind", d.kind},
                             {"persisted", d.persisted},
                             {"cuts", d.cuts},
                             {"rebootFlag", AttributeNumber(d.rebootFlag)}};
        state["cutRanges"] = d.cutRanges;
        state["recovery"] = OutcomeJson(d.recovery);
        j["distinctStates"].push_back(state);
    }
    return tools::DumpJson(j) + "\n";
}
}  // namespace inksim
