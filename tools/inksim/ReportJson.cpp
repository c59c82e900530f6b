/*
 * Turns the records of a command's runs into one JSON tree. ReportJson builds the document and
 * calls RunJson for each run, which calls StartJson for each start and adds up the refreshes.
 * Verdicts are not stored in the records: JudgeRun works them out from a run whenever they are
 * needed. A value that is unknown or does not apply becomes null, so a reader can tell it from a
 * real 0 or an empty text.
 */
#include "tools/inksim/ReportJson.h"

#include <cmath>

#include "common/ModuleKinds.h"
#include "tools/inksim/Verdict.h"

namespace inksim {
namespace {

using json = tools::Json;

// Milliseconds are what a start's time is good for.
double Rounded(double seconds) {
    // Rounds to three decimals: 1.23456 becomes 1234.56, then 1235, then 1.235.
    return std::round(seconds * 1000) / 1000;
}

// Empty text stands for "none" in the records and becomes null here.
json OrNull(const std::string& text) {
    return text.empty() ? json() : json(text);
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
    // An exit status counts only when the program ended by itself. After a limit or a signal the
    // field is null, so a script cannot take a leftover number for a real exit.
    const bool exited = !e.timedOut && !e.signalled && !e.runTimeOver && e.exitStatus >= 0;
    return {{"start", start.number},
            {"seconds", Rounded(start.seconds)},
            {"ending", EndingKind(e)},
            {"exitStatus", exited ? json(e.exitStatus) : json()},
            {"signal", e.signalled && !e.timedOut && !e.runTimeOver ? json(e.signal) : json()},
            {"rebooted", e.rebooted},
            {"led", AttributeNumber(e.ledLevel)},
            {"rebootFlag", AttributeNumber(e.rebootFlag)},
            {"tools", start.result.toolCalls},
            {"changes", ChangesJson(start.changes)},
            {"refreshes", start.result.refreshes},
            {"frames", start.pngs},
            {"endBanner", ShowsEndBanner(start.result.transcript)},
            {"errorText", OrNull(FirstErrorText(start.result.transcript))},
            {"problem", OrNull(StartProblem(start, timeoutSeconds))},
            {"problemType", OrNull(StartProblemType(start))}};
}

json VersionsJson(const VersionView& view) {
    json versions = json::object();
    for (const auto& kind : inkflash::kModuleKinds) {
        // The tag is the key and the enum's value the index, so a kind added to kModuleKinds shows
        // up here by itself. The object is filled even for a block that was not read, but is then
        // replaced by null below.
        versions[kind.tag] = view.block.versions[static_cast<int>(kind.kind)];
    }
    return {{"readable", view.read},
            {"present", view.read && view.block.hasInfo},
            {"versions", view.read ? versions : json()}};
}

void PutIdentity(const RunIdentity& identity, json& run) {
    // A run without a package file has an empty path here and gets null instead of an object with
    // empty fields.
    run["package"] = identity.package.path.empty() ? json() : FileJson(identity.package);
    run["emmc"] = FileJson(identity.emmc, false);
    run["updater"] = {{"sha256", OrNull(identity.updater.sha256)},
                      {"build", OrNull(identity.updaterBuild)}};
    // The key is left out altogether when there is no signature, unlike the fields that turn null.
    if (identity.signature) run["signature"] = SignatureJson(*identity.signature);
}

}  // namespace

// Several flags can be set at once, so the order decides: a start that hit its time limit and was
// also signalled is "time-limit", not "killed". This agrees with StartJson, which gives no signal
// in that case.
std::string EndingKind(const StartEnding& e) {
    if (e.powerCut) return "power-cut";
    if (e.endedByReboot) return "reboot";
    if (e.runTimeOver) return "max-time";
    if (e.timedOut) return "time-limit";
    if (e.signalled) return "killed";
    return "exit";
}

json AttributeNumber(const std::string& text) {
    // Nine digits at most keep std::stoi within an int: 999999999 fits, while a longer text gives
    // null instead of an exception. A sign, a blank or a line end also gives null.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return json();
    }
    return std::stoi(text);
}

json RunJson(const RunRecord& run) {
    json starts = json::array();
    int refreshes = 0;
    for (const auto& start : run.starts) {
        starts.push_back(StartJson(start, run.settings.timeoutSeconds));
        refreshes += start.result.refreshes;
    }
    // Judged once here for the run's own "verdict" object; ReportJson judges the run again for the
    // total.
    const Verdict verdict = JudgeRun(run);
    json j = {{"title", run.settings.title},
              {"startedAt", IsoTime(run.began)},
              {"seconds", Rounded(run.seconds)}};
    if (run.identity.known) PutIdentity(run.identity, j);
    j.update(json{{"reader", run.reader},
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
                    {"expected", ExpectationName(run.settings.expect)},
                    {"why", OrNull(verdict.why)},
                    {"type", OrNull(verdict.type)}}}});
    return j;
}

json ReportJson(const ReportHead& head, const std::vector<RunRecord>& runs, const Kept& kept) {
    json list = json::array();
    // A report without runs is not finished. Otherwise one run that did not pass turns this false
    // for good. It follows "passed", not the verdict's own "finished", so the two can differ
    // within one report.
    bool finished = !runs.empty();
    for (const auto& run : runs) {
        list.push_back(RunJson(run));
        finished = finished && JudgeRun(run).passed;
    }
    json report = tools::JsonDocument("inksim-" + head.command,
                                      {head.stamp.name, IsoTime(head.stamp.startedAt)});
    report["finished"] = finished;
    report["runs"] = list;
    report["kept"] = {{"board", OrNull(kept.board)},
                      {"boardKept", kept.boardKept},
                      {"emmcImage", OrNull(kept.emmcImage)}};
    return report;
}

}  // namespace inksim
