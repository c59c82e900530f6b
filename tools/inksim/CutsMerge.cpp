/*
 * Joins the JSON reports of a campaign's shards into one campaign result. MergeCampaignReports
 * reads and checks all reports first, so a wrong or absent shard ends in a UsageError before
 * anything is merged. The order of the later steps matters: the reports are sorted by shard index,
 * their cuts are appended in that order, JoinStates walks the cuts in the same order to rewrite
 * state labels, and only then are the cuts sorted by plan. Crash states are matched across shards
 * by hash, and their places in the merged vectors link shard labels, parents and cuts.
 */
#include "tools/inksim/CutsMerge.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/ModuleKinds.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/InksimError.h"
#include "tools/inksim/ReportJson.h"

namespace inksim {
namespace {

using tools::Json;

// A kind that the report's versions leave out gets version 0. Whether the record could be read and
// whether it was there are kept apart, so an unreadable record does not look like an absent one.
VersionView VersionsFromJson(const Json& json) {
    VersionView view;
    view.read = json.value("readable", false);
    view.block.hasInfo = json.value("present", false);
    const Json versions = json.value("versions", Json::object());
    for (const auto& kind : inkflash::kModuleKinds) {
        view.block.versions[static_cast<int>(kind.kind)] = versions.value(kind.tag, 0);
    }
    return view;
}

// A kind other than "write" or "time", or none at all, leaves the default plan. A write plan keeps
// 0 seconds and a time plan keeps write 0, which Earlier relies on: of two time plans the writes
// tie, so the seconds decide.
PowerCutPlan PlanFromJson(const Json& json) {
    PowerCutPlan plan;
    const std::string kind = json.value("kind", "none");
    if (kind == "write") plan = {PowerCutPlan::Kind::Write, json.value("atWrite", int64_t{0}), 0};
    if (kind == "time") plan = {PowerCutPlan::Kind::Time, 0, json.value("atSeconds", 0.0)};
    return plan;
}

// Orders by the kind's enum value first, then by write, then by seconds. Write 7 comes before
// write 12, and two time cuts at 1.5 and 2.0 seconds both have write 0 and so compare by their
// seconds.
bool Earlier(const CutOutcome& a, const CutOutcome& b) {
    if (a.plan.kind != b.plan.kind) return a.plan.kind < b.plan.kind;
    return a.plan.write != b.plan.write ? a.plan.write < b.plan.write
                                        : a.plan.seconds < b.plan.seconds;
}

// One shard's report, as read.
struct ShardReport {
    std::string file;
    Json json;
    Shard shard;
    // The number of cuts of the whole campaign, not of this shard; CheckOneCampaign requires it to
    // be the same in all reports.
    size_t cutsInAll = 0;
};

ShardReport ReadShardReport(const std::string& file) {
    ShardReport report{file, {}, {}, 0};
    // Only the parse error is turned into a usage error here; a failure of ReadFile itself goes to
    // the caller as it is.
    try {
        report.json = Json::parse(ReadFile(file));
    } catch (const Json::parse_error&) {
        throw UsageError(file, "not a report of inksim cuts --json: not JSON at all");
    }
    const Json& j = report.json;
    // These three keys mark a shard's report of a campaign. A JSON object with "runs" instead gets
    // a message of its own, since it is a report of another inksim command.
    if (!j.is_object() || !j.contains("cuts") || !j.contains("uncut") || !j.contains("shard")) {
        throw UsageError(
            file, std::string("not a report of inksim cuts --json: ") +
                      (j.is_object() && j.contains("runs") ? "a report of inksim run or demo --json"
                                                           : "JSON without a campaign's cuts"));
    }
    // A report without formatVersion counts as version 0 here, while the message shows the field
    // as it stands in the file, so an absent one is told as null.
    if (j.value("formatVersion", 0) != kJsonFormatVersion) {
        throw UsageError(file, "formatVersion " + j.value("formatVersion", Json()).dump() +
                                   "; this inksim reads " + std::to_string(kJsonFormatVersion));
    }
    report.shard = {j["shard"].value("index", 1), j["shard"].value("count", 1)};
    report.cutsInAll = j.value("cutsInAll", size_t{0});
    return report;
}

// The campaign's arguments but its --shard.
Json OptionsOf(const Json& report) {
    Json options = Json::array();
    const Json command = report.value("command", Json::array());
    for (size_t i = 0; i < command.size(); ++i) {
        // The option and its value are two elements, so the extra step skips the value as well:
        // cuts, --shard, 2/3, --jobs, 4 becomes cuts, --jobs, 4. Without this the shards of one
        // campaign would differ in their options.
        if (command[i] == "--shard") {
            ++i;
        } else {
            options.push_back(command[i]);
        }
    }
    return options;
}

// What two shards of one campaign share: the tool, what it ran and how.
std::vector<std::pair<std::string, Json>> IdentityOf(const Json& report) {
    // A section the report lacks reads as an empty object, and its fields then as null. Two
    // reports that both lack a field therefore agree on it.
    const Json none = Json::object();
    return {{"inksim version", report.value("tool", none).value("version", Json())},
            {"package sha256", report.value("package", none).value("sha256", Json())},
            {"eMMC sha256", report.value("emmc", none).value("sha256", Json())},
            {"eMMC size", report.value("emmc", none).value("size", Json())},
            {"updater sha256", report.value("updater", none).value("sha256", Json())},
            {"updater build", report.value("updater", none).value("build", Json())},
            {"options", OptionsOf(report)}};
}

void CheckSameIdentity(const ShardReport& r, const ShardReport& first) {
    const auto mine = IdentityOf(r.json), theirs = IdentityOf(first.json);
    // Both lists come from IdentityOf, which gives the same entries in the same order, so one
    // index serves both. The first difference is the one reported.
    for (size_t i = 0; i < mine.size(); ++i) {
        if (mine[i].second == theirs[i].second) continue;
        throw UsageError(r.file, "not of the campaign of " + first.file + " (" + mine[i].first +
                                     " " + mine[i].second.dump() + ", not " +
                                     theirs[i].second.dump() + ")");
    }
}

// The reports are the shards 1..N of one campaign, each once.
void CheckOneCampaign(const std::vector<ShardReport>& reports) {
    // The first report is the measure for the others, so the list must not be empty. It is the
    // first as given by the caller, since the sorting by shard comes after this check.
    const ShardReport& first = reports.front();
    std::set<int> seen;
    for (const ShardReport& r : reports) {
        CheckSameIdentity(r, first);
        for (const char* key : {"factoryMode", "backend", "states"}) {
            if (r.json[key] != first.json[key]) {
                throw UsageError(r.file, std::string("not of the campaign of ") + first.file +
                                             " (" + key + " " + r.json[key].dump() + ", not " +
                                             first.json[key].dump() + ")");
            }
        }
        if (r.shard.count != first.shard.count || r.cutsInAll != first.cutsInAll) {
            throw UsageError(r.file, "shard " + r.shard.Describe() + " of " +
                                         std::to_string(r.cutsInAll) + " cuts, but " + first.file +
                                         " is shard " + first.shard.Describe() + " of " +
                                         std::to_string(first.cutsInAll));
        }
        // insert tells by its second value whether the index was new; false means that two reports
        // claim the same shard.
        if (!seen.insert(r.shard.index).second) {
            throw UsageError(r.file, "shard " + r.shard.Describe() + " is given twice");
        }
    }
    // Finds the gaps once duplicates are ruled out: with a count of 3 and reports 1 and 3, it is
    // shard 2 that is named.
    for (int k = 1; k <= first.shard.count; ++k) {
        if (seen.count(k) == 0) {
            throw UsageError("cuts-merge", "shard " + Shard{k, first.shard.count}.Describe() +
                                               " is missing; give the report of every shard");
        }
    }
}

// The parent read here is still the shard's own label; JoinStates looks it up among that shard's
// states and later puts the merged label in its place.
StateOutcome StateFromJson(const Json& json, int shard) {
    StateOutcome s;
    s.replayLabel = json.value("state", "");
    // Shards number their states on their own, so the same label can mean different states in two
    // of them. The shard's index in front keeps them apart: S4 of shard 2 becomes 2:S4, while
    // replayLabel stays S4.
    s.label = std::to_string(shard) + ":" + s.replayLabel;
    s.shard = shard;
    s.hash = json.value("hash", "");
    // A state without firstCut takes its atWrite instead, and 0 when it has neither. StateJoin
    // compares this value to choose which shard's finding is kept.
    s.firstCut = json.value("firstCut", json.value("atWrite", int64_t{0}));
    s.kind = json.value("kind", "");
    s.persisted = json.value("persisted", "");
    s.cuts = json.value("cuts", 1);
    s.cutRanges = json.value("cutRanges", std::vector<std::pair<int64_t, int64_t>>{});
    const Json& flag = json.value("rebootFlag", Json());
    // The flag is an integer in the report and text in the outcome; anything but an integer, null
    // included, becomes the empty text.
    s.rebootFlag = flag.is_number_integer() ? std::to_string(flag.get<int64_t>()) : "";
    s.parent = json.value("parent", "");
    s.recovery = CutOutcomeFromJson(json.value("recovery", Json::object()));
    return s;
}

// A shard's label in its texts ("S9 (alone: ...): ...") as the merged one.
void Relabel(std::string& text, const std::map<std::string, std::string>& labels) {
    // Only the first word is compared, and as a whole. With S9 mapped to 1:S4, "S9 (alone: x): y"
    // becomes "1:S4 (alone: x): y". A text without a space is taken whole, and the min keeps
    // substr within its range then. A first word that is no known label leaves the text as it was.
    const size_t end = text.find(' ');
    const auto merged = labels.find(text.substr(0, end));
    if (merged != labels.end()) text = merged->second + text.substr(std::min(end, text.size()));
}

// A state is its hash (the device's pages and the reboot flag) in every
// shard, and recovers the same way in each: it is kept once, as the shard
// whose cut came first found it, and counts the cuts of every shard.
class StateJoin {
  public:
    explicit StateJoin(std::vector<StateOutcome>& states) : m_states(states) {}
    // The state's place among the merged ones; `key` tells states apart.
    size_t Add(StateOutcome state, const std::string& key) {
        const auto known = m_byKey.find(key);
        // The place is noted before the push, when the size is still the index the new state will
        // get. Places stay valid afterwards because states are only appended or replaced where
        // they are.
        if (known == m_byKey.end()) {
            m_byKey[key] = m_states.size();
            m_states.push_back(std::move(state));
            return m_states.size() - 1;
        }
        StateOutcome& kept = m_states[known->second];
        // The sum and the joined ranges are taken before the assignment below, which may overwrite
        // the kept state with the incoming one. For example, 3 cuts first found at write 40 joined
        // with 2 first found at write 10 keep the second state, with 5 cuts. On equal first cuts
        // the state already there stays.
        const int cuts = kept.cuts + state.cuts;
        auto ranges = kept.cutRanges;
        ranges.insert(ranges.end(), state.cutRanges.begin(), state.cutRanges.end());
        std::sort(ranges.begin(), ranges.end());
        if (state.firstCut < kept.firstCut) kept = std::move(state);
        kept.cuts = cuts;
        kept.cutRanges = ranges;
        return known->second;
    }

  private:
    std::vector<StateOutcome>& m_states;
    std::map<std::string, size_t> m_byKey;
};

// The crash states of every shard joined; the cuts' labels as the merged ones.
void JoinStates(const std::vector<ShardReport>& reports, CampaignResult& result) {
    StateJoin distinct(result.distinct), during(result.duringRecovery);
    result.replayed = true;
    // By shard: its label of a distinct state, the merged state's place.
    std::vector<std::map<std::string, size_t>> places(reports.size());
    std::map<size_t, size_t> parentOf;  // a state during recovery's place, its parent's
    for (size_t r = 0; r < reports.size(); ++r) {
        const Json& j = reports[r].json;
        const int shard = reports[r].shard.index;
        // The merged campaign counts as replayed only if all shards were, but reached the limit of
        // states if one of them did. Counts add up, and the depth is the largest.
        result.replayed = result.replayed && j.value("replayed", false);
        result.crashStates += j.value("crashStateCount", int64_t{0});
        result.recoveries += j.value("recoveries", 0);
        result.memoised += j.value("memoised", 0);
        result.maxStatesReached = result.maxStatesReached || j.value("maxStatesReached", false);
        result.depth = std::max(result.depth, j.value("depth", 1));
        // Shard indexes start at 1 and vector places at 0, so the command of shard 2 goes to place
        // 1.
        result.shardCommands.resize(
            std::max(result.shardCommands.size(), static_cast<size_t>(shard)));
        result.shardCommands[static_cast<size_t>(shard - 1)] =
            j.value("command", std::vector<std::string>{});
        for (const auto& state : j.value("distinctStates", Json::array())) {
            StateOutcome s = StateFromJson(state, shard);
            // Hash and label are copied out first because the state is moved into Add.
            const std::string hash = s.hash, own = s.replayLabel;
            places[r][own] = distinct.Add(std::move(s), hash);
        }
        for (const auto& state : j.value("statesDuringRecovery", Json::array())) {
            StateOutcome s = StateFromJson(state, shard);
            const auto parent = places[r].find(s.parent);
            if (parent == places[r].end()) continue;
            // The parent's hash is part of the key, so the same state reached while recovering
            // from two different parents stays two entries. The parent's place is found through
            // this shard's own labels, which is why its distinct states are added before this
            // loop.
            const std::string key = result.distinct[parent->second].hash + "|" + s.hash;
            parentOf[during.Add(std::move(s), key)] = parent->second;
        }
    }
    // Labels are read only after all shards are in: a later shard with an earlier first cut may
    // replace a kept state, and its label with it.
    for (const auto& [state, parent] : parentOf) {
        result.duringRecovery[state].parent = result.distinct[parent].label;
    }
    std::vector<std::map<std::string, std::string>> labels(reports.size());
    for (size_t r = 0; r < reports.size(); ++r) {
        for (const auto& [own, place] : places[r]) labels[r][own] = result.distinct[place].label;
    }
    // Runs on across the shards and relies on result.cuts still being in the order in which
    // MergeCampaignReports appended them. With 5 cuts in the first report, the first cut of the
    // second is at place 5. Sorting the cuts earlier would give them another shard's labels.
    size_t next = 0;
    for (size_t r = 0; r < reports.size(); ++r) {
        for (size_t i = 0; i < reports[r].json["cuts"].size(); ++i, ++next) {
            CutOutcome& cut = result.cuts[next];
            for (auto& s : cut.crashStates) Relabel(s.state, labels[r]);
            for (auto& v : cut.violations) Relabel(v, labels[r]);
        }
    }
}

}  // namespace

// Fields the report lacks take the defaults given here, so an empty object is accepted, as
// StateFromJson passes for a state without a recovery. The -1 of writesLost and powerEvents keeps
// an absent number apart from a reported 0.
CutOutcome CutOutcomeFromJson(const Json& json) {
    CutOutcome c;
    c.plan = PlanFromJson(json);
    c.happened = json.value("happened", false);
    c.cutStart = json.value("start", 0);
    c.what = json.value("what", "");
    c.doing = json.value("console", "");
    c.writesLost = json.value("writesLost", int64_t{-1});
    if (json.contains("recordAfterCut"))
        c.recordAfterCut = VersionsFromJson(json["recordAfterCut"]);
    // Held in a named value because the loop walks its items, which refer to the object and do not
    // keep it alive.
    const Json images = json.value("imagesAfterCut", Json::object());
    for (const auto& [kind, state] : images.items()) {
        c.imagesAfterCut.push_back(
            {kind, ParseOutcome(state.get<std::string>(), "imagesAfterCut")});
    }
    c.startsToRecover = json.value("startsToRecover", 0);
    c.starts = json.value("starts", 0);
    c.finished = json.value("finished", false);
    c.endAsUncut = json.value("endAsUncut", false);
    c.endDifference = json.value("endDifference", "");
    c.violations = json.value("violations", std::vector<std::string>{});
    c.stateHash = json.value("stateHash", "");
    c.memoised = json.value("memoised", false);
    for (const auto& s : json.value("crashStates", Json::array())) {
        c.crashStates.push_back(
            {s.value("state", ""), s.value("kind", ""), s.value("persisted", "")});
    }
    c.keptBoard = json.value("keptBoard", "");
    c.keptFrames = json.value("keptFrames", "");
    c.seconds = json.value("seconds", 0.0);
    c.powerEvents = json.value("powerEvents", int64_t{-1});
    c.startSeconds = json.value("startSeconds", 0.0);
    return c;
}

MergedCampaign MergeCampaignReports(const std::vector<std::string>& files) {
    std::vector<ShardReport> reports;
    for (const auto& file : files) reports.push_back(ReadShardReport(file));
    CheckOneCampaign(reports);
    // The files may be given in any order; from here on the result does not depend on it. The
    // reference to the first report is taken after the sort, as sorting moves the reports about.
    std::sort(reports.begin(), reports.end(), [](const ShardReport& a, const ShardReport& b) {
        return a.shard.index < b.shard.index;
    });
    const Json& first = reports.front().json;
    MergedCampaign merged;
    const Json package = first.value("package", Json::object());
    // A report's package may be something other than an object, and then the path stays empty.
    merged.setup.package = package.is_object() ? package.value("path", "") : "";
    CampaignIdentity& identity = merged.result.identity;
    identity.tool.name = first.value("tool", Json::object()).value("name", "inksim");
    identity.tool.version = first.value("tool", Json::object()).value("version", "");
    identity.tool.commit = first.value("tool", Json::object()).value("commit", "");
    identity.tool.startedAt = ParseIsoTime(first.value("startedAt", ""));
    identity.package = {merged.setup.package, package.value("sha256", ""),
                        package.value("size", uint64_t{0})};
    const Json emmc = first.value("emmc", Json::object());
    identity.emmc = {"", emmc.value("sha256", ""), emmc.value("size", uint64_t{0})};
    identity.updater.sha256 = first.value("updater", Json::object()).value("sha256", "");
    identity.updaterBuild = first.value("updater", Json::object()).value("build", "");
    merged.setup.factory = first.value("factoryMode", 0) != 0;
    merged.setup.readers = &ReadersNamed(first.value("backend", "sandbox"));
    CampaignResult& result = merged.result;
    // Starts with the uncut run of the lowest shard; the loop below replaces it when a shard's
    // uncut run was not clean, and the last such shard wins.
    result.reference.outcome = CutOutcomeFromJson(first["uncut"]);
    result.cutsInAll = reports.front().cutsInAll;
    result.began = ParseIsoTime(first.value("began", ""));
    result.states = ParseStates(first.value("states", "lost"));
    for (const ShardReport& r : reports) {
        for (const auto& cut : r.json["cuts"]) result.cuts.push_back(CutOutcomeFromJson(cut));
    }
    JoinStates(reports, result);
    for (const ShardReport& r : reports) {
        // The shards ran side by side: the campaign took as long as the longest.
        result.seconds = std::max(result.seconds, r.json.value("seconds", 0.0));
        result.jobs += r.json.value("jobs", 0);
        const std::time_t began = ParseIsoTime(r.json.value("began", ""));
        // A time of 0 means that none is known, so it never wins as the earliest: times of 0, 500
        // and 300 give 300.
        if (began != 0 && (result.began == 0 || began < result.began)) result.began = began;
        // A violation of any shard's uncut run is the campaign's.
        if (!CutOutcomeFromJson(r.json["uncut"]).Clean()) {
            result.reference.outcome = CutOutcomeFromJson(r.json["uncut"]);
        }
    }
    // Comes after JoinStates, which needs the order by shard. The sort is stable, so cuts with
    // equal plans stay in the order of their shards.
    std::stable_sort(result.cuts.begin(), result.cuts.end(), Earlier);
    return merged;
}

}  // namespace inksim
