#include "CutsMerge.h"

#include <algorithm>
#include <set>

#include "Files.h"
#include "InksimError.h"
#include "ReportJson.h"
#include "common/ModuleKinds.h"

namespace inksim {
namespace {

using tools::Json;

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

PowerCutPlan PlanFromJson(const Json& json) {
    PowerCutPlan plan;
    const std::string kind = json.value("kind", "none");
    if (kind == "write") plan = {PowerCutPlan::Kind::Write, json.value("atWrite", int64_t{0}), 0};
    if (kind == "time") plan = {PowerCutPlan::Kind::Time, 0, json.value("atSeconds", 0.0)};
    return plan;
}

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
    size_t cutsInAll = 0;
};

ShardReport ReadShardReport(const std::string& file) {
    ShardReport report{file, {}, {}, 0};
    try {
        report.json = Json::parse(ReadFile(file));
    } catch (const Json::parse_error& e) {
        throw UsageError(file, std::string("not JSON: ") + e.what());
    }
    const Json& j = report.json;
    if (!j.is_object() || !j.contains("cuts") || !j.contains("uncut") || !j.contains("shard")) {
        throw UsageError(file, "not a report of inksim cuts --json");
    }
    if (j.value("formatVersion", 0) != kJsonFormatVersion) {
        throw UsageError(file, "formatVersion " + j.value("formatVersion", Json()).dump() +
                                   "; this inksim reads " + std::to_string(kJsonFormatVersion));
    }
    report.shard = {j["shard"].value("index", 1), j["shard"].value("count", 1)};
    report.cutsInAll = j.value("cutsInAll", size_t{0});
    return report;
}

// The reports are the shards 1..N of one campaign, each once.
void CheckOneCampaign(const std::vector<ShardReport>& reports) {
    const ShardReport& first = reports.front();
    std::set<int> seen;
    for (const ShardReport& r : reports) {
        for (const char* key : {"factory", "backend"}) {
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
        if (!seen.insert(r.shard.index).second) {
            throw UsageError(r.file, "shard " + r.shard.Describe() + " is given twice");
        }
    }
    for (int k = 1; k <= first.shard.count; ++k) {
        if (seen.count(k) == 0) {
            throw UsageError("cuts-merge", "shard " + Shard{k, first.shard.count}.Describe() +
                                               " is missing; give the report of every shard");
        }
    }
}

}  // namespace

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
    const Json images = json.value("imagesAfterCut", Json::object());
    for (const auto& [kind, state] : images.items()) {
        c.imagesAfterCut.push_back({kind, state.get<std::string>()});
    }
    c.startsToRecover = json.value("startsToRecover", 0);
    c.starts = json.value("starts", 0);
    c.finished = json.value("finished", false);
    c.endAsUncut = json.value("endAsUncut", false);
    c.endDifference = json.value("endDifference", "");
    c.violations = json.value("violations", std::vector<std::string>{});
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
    const Json& first = reports.front().json;
    MergedCampaign merged;
    merged.setup.package = first.value("package", "");
    merged.setup.factory = first.value("factory", false);
    merged.setup.kind = first.value("backend", "sandbox") == "board" ? ReaderKind::EmulatedBoard
                                                                     : ReaderKind::Sandbox;
    CampaignResult& result = merged.result;
    result.reference.outcome = CutOutcomeFromJson(first["uncut"]);
    result.cutsInAll = reports.front().cutsInAll;
    result.began = ParseIsoTime(first.value("began", ""));
    for (const ShardReport& r : reports) {
        for (const auto& cut : r.json["cuts"]) result.cuts.push_back(CutOutcomeFromJson(cut));
        // The shards ran side by side: the campaign took as long as the longest.
        result.seconds = std::max(result.seconds, r.json.value("seconds", 0.0));
        result.jobs += r.json.value("jobs", 0);
        const std::time_t began = ParseIsoTime(r.json.value("began", ""));
        if (began != 0 && (result.began == 0 || began < result.began)) result.began = began;
        // A violation of any shard's uncut run is the campaign's.
        if (!CutOutcomeFromJson(r.json["uncut"]).Clean()) {
            result.reference.outcome = CutOutcomeFromJson(r.json["uncut"]);
        }
    }
    std::stable_sort(result.cuts.begin(), result.cuts.end(), Earlier);
    return merged;
}

}  // namespace inksim
