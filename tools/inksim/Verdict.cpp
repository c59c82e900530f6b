#include "tools/inksim/Verdict.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <regex>
#include <sstream>

#include "tools/inksim/Report.h"

namespace inksim {
namespace {

// The updater's texts that say a step failed, as whole console lines.
const std::regex& ErrorLines() {
    static const std::regex lines(
        "!+ +ERROR : data not same !+"
        "|usage: .*"
        "|bad package: .*"
        "|.*; nothing written"
        "|Not written \\(old versions kept\\): .*"
        "|short read from the package: .*"
        "|open /dev/mmcblk0 failed !"
        "|seek failed, nothing read"
        "|update version failed\\."
        "|run .* error"
        "|read .* failed"
        "|eMMC of .* sectors has no room for the reserved area of .*, no update"
        "|update-wf not run: .*"
        "|package refused: .*"
        "|.*: update file path longer than .* bytes"
        "|over flow");
    return lines;
}

constexpr const char* kEndBannerLine = "------               The End         ---------";

std::string Ordinal(const StartRecord& start) {
    return "start " + std::to_string(start.number);
}

}  // namespace

std::string TimeLimit(double seconds) {
    if (seconds <= 0) return "--timeout";
    std::ostringstream text;
    text << "--timeout " << seconds;
    return text.str();
}

std::string StartProblem(const StartRecord& start, double timeoutSeconds) {
    const StartEnding& e = start.result.ending;
    // The power failed: the start that follows is the reader's answer to it.
    if (e.powerCut) return "";
    if (e.runTimeOver) return Ordinal(start) + " was killed when --max-time ran out";
    if (e.timedOut) {
        return Ordinal(start) + " was killed at the time limit (" + TimeLimit(timeoutSeconds) + ")";
    }
    if (e.signalled) return Ordinal(start) + " was killed by signal " + std::to_string(e.signal);
    const std::string error = FirstErrorText(start.result.transcript);
    if (!error.empty()) return Ordinal(start) + " shows an error of the updater: \"" + error + "\"";
    return "";
}

std::string StartProblemType(const StartRecord& start) {
    const StartEnding& e = start.result.ending;
    if (e.powerCut) return "";
    if (e.runTimeOver) return "max-time";
    if (e.timedOut) return "time-limit";
    if (e.signalled) return "killed";
    return FirstErrorText(start.result.transcript).empty() ? "" : "updater-error";
}

namespace {

std::string StartLimitProblem(const RunRecord& run) {
    const StartEnding& last = run.starts.back().result.ending;
    if (!last.rebooted || last.rebootFlag != "1") return "";
    const std::string limit =
        run.settings.boots > 0 ? "--boots " + std::to_string(run.settings.boots)
                               : "the limit of " + std::to_string(kFlagPolicyStartCap) + " starts";
    return limit + " ended the run: start " + std::to_string(run.starts.back().number) +
           " rebooted with the reboot flag at 1, and the reader would go on rebooting";
}

}  // namespace

std::string FirstErrorText(const std::string& console) {
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (std::regex_match(line, ErrorLines())) return line;
    }
    return "";
}

bool ShowsEndBanner(const std::string& console) {
    return console.find(kEndBannerLine) != std::string::npos;
}

namespace {

constexpr const char* kRefusalLine = "\npackage refused: ";

// One start that refused the package, without a reboot.
Verdict JudgeExpectedRefusal(const RunRecord& run) {
    const StartRecord& last = run.starts.back();
    if (run.starts.size() == 1 && !last.result.ending.rebooted &&
        last.result.transcript.find(kRefusalLine) != std::string::npos) {
        return {true, false, true, "", ""};
    }
    return {
        false, false, false,
        "the package was not refused as it should be (" + FormatEnding(last.result.ending) + ")",
        "not-refused"};
}

std::string Number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

std::string MaxTimeProblem(const RunRecord& run) {
    const StartRecord& last = run.starts.back();
    const std::string limit = "--max-time " + Number(run.settings.maxSeconds) + " ended the run ";
    if (last.result.ending.runTimeOver) return limit + "during " + Ordinal(last);
    char took[32];
    snprintf(took, sizeof took, "%.1f", run.seconds);
    return limit + "after " + Ordinal(last) + " (" + took +
           " s), which another start would have followed";
}

Verdict JudgeEnding(const RunRecord& run) {
    if (run.starts.empty()) return {false, false, false, "no start ran", "no-start"};
    if (run.maxTimeEnded) return {false, false, false, MaxTimeProblem(run), "max-time"};
    if (run.settings.refusalExpected) return JudgeExpectedRefusal(run);
    for (const auto& start : run.starts) {
        const std::string problem = StartProblem(start, run.settings.timeoutSeconds);
        if (!problem.empty()) return {false, false, false, problem, StartProblemType(start)};
    }
    const std::string limit = StartLimitProblem(run);
    if (!limit.empty()) return {false, false, false, limit, "start-limit"};
    const StartRecord& last = run.starts.back();
    if (!ShowsEndBanner(last.result.transcript)) {
        return {false, false, false,
                "the last start (" + std::to_string(last.number) + ", " +
                    FormatEnding(last.result.ending) +
                    ") shows no end banner: the update did not finish",
                "no-end-banner"};
    }
    return {true, false, true, "", ""};
}

bool SameVersions(const VersionView& a, const VersionView& b) {
    return std::equal(std::begin(a.block.versions), std::end(a.block.versions),
                      std::begin(b.block.versions));
}

// No image, table or partition changed, and the record names the versions it
// named before: on a blank eMMC the updater lays out an empty record first.
bool NothingWritten(const RunRecord& run) {
    for (const auto& start : run.starts) {
        for (const auto& change : start.changes) {
            if (change.place.name != kVersionRecordPlace) return false;
        }
    }
    return SameVersions(run.before, run.after);
}

}  // namespace

Verdict JudgeRun(const RunRecord& run) {
    Verdict verdict = JudgeEnding(run);
    verdict.nothingWritten = !run.starts.empty() && NothingWritten(run);
    if (verdict.finished && verdict.nothingWritten && run.settings.expectWrites) {
        verdict.passed = false;
        verdict.why = "finished, nothing written; --expect-writes asks for writes";
        verdict.type = "nothing-written";
    }
    return verdict;
}

std::string BlankEmmcHint(const RunRecord& run) {
    const bool fieldUpdate = !run.settings.args.empty() && run.settings.args[0] == "0";
    if (!fieldUpdate || run.partitionTableBefore || JudgeRun(run).finished) return "";
    return "the eMMC had no partition table (a blank eMMC has none until a factory install "
           "writes one), so the file system image had no partition to go to; install first "
           "with inksim run --factory --package FACTORY.img --emmc emmc.img, then update that "
           "--emmc emmc.img";
}

}  // namespace inksim
