#include "tools/inksim/ReportJson.h"

#include "common/ModuleKinds.h"
#include "tools/inksim/Verdict.h"

namespace inksim {
namespace {

using json = tools::Json;

json OrNull(const std::string& text) {
    return text.empty() ? json() : json(text);
}

std::string EndingKind(const StartEnding& e) {
    if (e.powerCut) return "power cut";
    if (e.endedByReboot) return "reboot";
    if (e.runTimeOver) return "max time";
    if (e.timedOut) return "time limit";
    if (e.signalled) return "signal";
    return "exit";
}

json ChangesJson(const std::vector<PlaceChange>& changes) {
    json list = json::array();
    for (const auto& c : changes) {
        list.push_back({{"place", c.place.name},
                        {"where", c.place.where},
                        {"file", c.place.file},
                        {"offset", c.place.offset},
                        {"length", c.place.length},
                        {"changedBytes", c.changedBytes}});
    }
    return list;
}

json StartJson(const StartRecord& start, double timeoutSeconds) {
    const StartEnding& e = start.result.ending;
    const bool exited = !e.timedOut && !e.signalled && !e.runTimeOver && e.exitStatus >= 0;
    return {{"start", start.number},
            {"ending", EndingKind(e)},
            {"exitStatus", exited ? json(e.exitStatus) : json()},
            {"signal", e.signalled && !e.timedOut && !e.runTimeOver ? json(e.signal) : json()},
            {"rebooted", e.rebooted},
            {"led", OrNull(e.ledLevel)},
            {"rebootFlag", OrNull(e.rebootFlag)},
            {"tools", start.result.toolCalls},
            {"changes", ChangesJson(start.changes)},
            {"refreshes", start.result.refreshes},
            {"frames", start.pngs},
            {"endBanner", ShowsEndBanner(start.result.transcript)},
            {"errorText", OrNull(FirstErrorText(start.result.transcript))},
            {"problem", OrNull(StartProblem(start, timeoutSeconds))}};
}

json VersionsJson(const VersionView& view) {
    json versions = json::object();
    for (const auto& kind : inkflash::kModuleKinds) {
        versions[kind.tag] = view.block.versions[static_cast<int>(kind.kind)];
    }
    return {{"readable", view.read},
            {"present", view.read && view.block.hasInfo},
            {"versions", view.read ? versions : json()}};
}

}  // namespace

json RunJson(const RunRecord& run) {
    json starts = json::array();
    int refreshes = 0;
    for (const auto& start : run.starts) {
        starts.push_back(StartJson(start, run.settings.timeoutSeconds));
        refreshes += start.result.refreshes;
    }
    const Verdict verdict = JudgeRun(run);
    return {{"title", run.settings.title},
            {"reader", run.reader},
            {"updaterArgs", run.settings.args},
            {"starts", starts},
            {"versionsBefore", VersionsJson(run.before)},
            {"versionsAfter", VersionsJson(run.after)},
            {"refreshes", refreshes},
            {"framesDir", OrNull(run.settings.framesDir)},
            {"finalFrame", OrNull(run.finalPng)},
            {"verdict",
             {{"finished", verdict.finished},
              {"nothingWritten", verdict.nothingWritten},
              {"passed", verdict.passed},
              {"why", OrNull(verdict.why)}}}};
}

json ReportJson(const std::vector<RunRecord>& runs, const Kept& kept) {
    json list = json::array();
    bool finished = !runs.empty();
    for (const auto& run : runs) {
        list.push_back(RunJson(run));
        finished = finished && JudgeRun(run).passed;
    }
    return {{"formatVersion", kJsonFormatVersion},
            {"finished", finished},
            {"runs", list},
            {"kept",
             {{"board", OrNull(kept.board)},
              {"boardKept", kept.boardKept},
              {"emmcImage", OrNull(kept.emmcImage)}}}};
}

}  // namespace inksim
