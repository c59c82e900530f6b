/*
 * Decides from a run's record whether the run ended as its settings expect, and words the reason.
 * JudgeRun first has JudgeEnding classify how the starts went, then works out whether anything was
 * written, and lets the expectation overturn or extend that verdict. The evidence is each start's
 * ending and console transcript, the places that changed and the version record before and after.
 * StartProblem, StartProblemType and StartMeaning describe single starts and test the causes
 * inksim knows of before they search the console for an error line.
 */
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
    // Compiled once, on first use. FirstErrorText matches with regex_match, so an alternative has
    // to cover the whole line: "run x error" counts, "run x error 5" does not.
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
// The leading newline ties the match to the beginning of a line, so the same words in the middle
// of a line do not count as a refusal.
constexpr const char* kRefusalLine = "\npackage refused: ";

std::string Ordinal(const StartRecord& start) {
    return "start " + std::to_string(start.number);
}

}  // namespace

std::string TimeLimit(double seconds) {
    if (seconds <= 0) return "--timeout";
    std::ostringstream text;
    // Streamed because std::to_string would print 30 as 30.000000.
    text << "--timeout " << seconds;
    return text.str();
}

// The first cause that applies is the one reported, and an empty string means no problem.
// StartProblemType tests the same causes in the same order; JudgeEnding pairs the two, so a change
// to one needs the same change in the other.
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

namespace {

// Every end of the updater but the usage exits 1; the console tells them apart.
std::string ExitOneMeaning(const std::string& console, const StartEnding& e, bool factory) {
    // Has to come before FirstErrorText, because the refusal line is also one of the ErrorLines
    // and would be described as a failure. A refusal followed by a reboot does fall through to
    // that.
    if (console.find(kRefusalLine) != std::string::npos && !e.rebooted) {
        return "the package was refused: nothing written, no reboot";
    }
    const std::string error = FirstErrorText(console);
    if (!error.empty()) {
        return "a failure: \"" + error + "\"" +
               (e.rebooted ? ", then the reboot the updater takes after one" : "");
    }
    if (ShowsEndBanner(console) && factory && !e.rebooted) {
        return "the normal end of a factory install: the end banner, the LED at 3, no reboot "
               "(the updater always exits 1)";
    }
    if (ShowsEndBanner(console) && !factory && e.rebooted) {
        return "the normal end of a field update: the end banner, then the reboot into the "
               "system (the updater always exits 1)";
    }
    return e.rebooted ? "exit 1 and a reboot without the end banner"
                      : "exit 1 without the end banner: the update did not finish";
}

}  // namespace

std::string StartMeaning(const StartRecord& start, const RunSettings& settings) {
    const StartEnding& e = start.result.ending;
    const std::string& console = start.result.transcript;
    if (e.powerCut) return "the power failed during this start";
    if (e.runTimeOver) return "killed by inksim when --max-time ran out";
    if (e.timedOut) {
        return "killed by inksim at the time limit (" + TimeLimit(settings.timeoutSeconds) + ")";
    }
    if (e.signalled) return "killed by signal " + std::to_string(e.signal) + ", not by inksim";
    if (e.exitStatus == 2) return "the updater refused its arguments and touched nothing";
    // Tested before exit statuses 0 and 1, so the reboot flag decides here whatever those say. An
    // error line on the console rules this meaning out, since the updater also reboots after a
    // failure.
    if (e.rebooted && e.rebootFlag == "1" && FirstErrorText(console).empty()) {
        return "the mid-update reboot: the first pass is written, the second follows after the "
               "reboot";
    }
    if (e.exitStatus == 0) {
        return console.find("Adjusting the voltage !") != std::string::npos
                   ? "the voltage-adjust marker (chvolt.txt) was on the card: no update"
                   : "exit 0, which no update of this updater ends with";
    }
    if (e.exitStatus != 1) return "exit " + std::to_string(e.exitStatus) + ", not the updater's";
    // A first argument other than "0" counts as a factory install; no arguments at all count as a
    // field update.
    return ExitOneMeaning(console, e, !settings.args.empty() && settings.args[0] != "0");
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

// Needs at least one start, which JudgeEnding makes sure of. A last start that rebooted with the
// flag at 1 would have been followed by another, so the run was cut off and did not end by itself.
// Without --boots, the cap kFlagPolicyStartCap is named as the limit.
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
        // getline removes only the newline. A carriage return left at the end would keep the
        // whole-line match from succeeding.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (std::regex_match(line, ErrorLines())) return line;
    }
    return "";
}

bool ShowsEndBanner(const std::string& console) {
    return console.find(kEndBannerLine) != std::string::npos;
}

namespace {

// One start that refused the package, without a reboot.
Verdict JudgeExpectedRefusal(const RunRecord& run) {
    const StartRecord& last = run.starts.back();
    // More than one start, or a reboot, fails the expectation even if the refusal line is there.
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
    // The time can run out while a start is running, which is then killed, or between two starts.
    // In the second case the text gives the run's length to one decimal, as in "after start 3
    // (61.2 s)".
    if (last.result.ending.runTimeOver) return limit + "during " + Ordinal(last);
    char took[32];
    snprintf(took, sizeof took, "%.1f", run.seconds);
    return limit + "after " + Ordinal(last) + " (" + took +
           " s), which another start would have followed";
}

// The order of the tests matters. An empty run goes first because the later steps use
// starts.back(). The time limit precedes the loop so that it is reported as the run's end and not
// as one start's problem. An expected refusal also precedes the loop, where its console line would
// count as an updater error.
Verdict JudgeEnding(const RunRecord& run) {
    if (run.starts.empty()) return {false, false, false, "no start ran", "no-start"};
    if (run.maxTimeEnded) return {false, false, false, MaxTimeProblem(run), "max-time"};
    if (run.settings.expect == RunExpectation::Refused) return JudgeExpectedRefusal(run);
    for (const auto& start : run.starts) {
        const std::string problem = StartProblem(start, run.settings.timeoutSeconds);
        if (!problem.empty()) return {false, false, false, problem, StartProblemType(start)};
    }
    const std::string limit = StartLimitProblem(run);
    if (!limit.empty()) return {false, false, false, limit, "start-limit"};
    const StartRecord& last = run.starts.back();
    // Only the last start owes the banner: earlier ones may have ended in a power cut or in the
    // reboot between the passes. A run whose last start lost power therefore ends up here, as
    // StartProblem finds nothing wrong with it.
    if (!ShowsEndBanner(last.result.transcript)) {
        return {false, false, false,
                "the last start (" + std::to_string(last.number) + ", " +
                    FormatEnding(last.result.ending) +
                    ") shows no end banner: the update did not finish",
                "no-end-banner"};
    }
    return {true, false, true, "", ""};
}

// Compares the version entries alone; other differences between the two views do not count.
bool SameVersions(const VersionView& a, const VersionView& b) {
    return std::equal(std::begin(a.block.versions), std::end(a.block.versions),
                      std::begin(b.block.versions));
}

// No image, table or partition changed, and the record names the versions it
// named before: on a blank eMMC the updater lays out an empty record first.
bool NothingWritten(const RunRecord& run) {
    for (const auto& start : run.starts) {
        for (const auto& change : start.changes) {
            // A change to the version record is passed over here because rewriting it with the
            // same versions counts as no write. The comparison after the loops catches a record
            // that names other versions.
            if (change.place.name != kVersionRecordPlace) return false;
        }
    }
    return SameVersions(run.before, run.after);
}

// A package with nothing for the updater fails a run that expects an update.
void JudgeContent(const RunRecord& run, Verdict& verdict) {
    const std::optional<PackageContent>& content = run.settings.packageContent;
    if (!content || !content->Empty()) return;
    const std::string what = content->Describe();
    if (!verdict.passed) {
        // An earlier failure keeps its type and only gains the explanation. For example, an empty
        // package under --expect-writes stays "nothing-written", with the package's description
        // after the first reason.
        verdict.why += "; " + what;
        return;
    }
    verdict.passed = false;
    verdict.why = what +
                  ", so nothing was updated (--expect nothing-written makes that the "
                  "run's expected end)";
    verdict.type = content->stopsEarly ? "index-stops-early" : "no-section";
}

// --expect failed and nothing-written: the ending the run was meant to have.
void JudgeOtherEnd(const RunRecord& run, Verdict& verdict) {
    // Goes by finished and not by passed, which this function is about to set anew.
    const bool failed = !verdict.finished;
    const bool empty = run.settings.packageContent && run.settings.packageContent->Empty();
    if (run.settings.expect == RunExpectation::Failed) {
        // On a pass, why and type stay as JudgeEnding set them, so a run that passes under
        // --expect failed still tells which failure it had.
        verdict.passed = failed;
        if (!failed)
            verdict.why =
                "the run finished as an update finishes; --expect failed asks "
                "for a failure";
    } else {
        // Writing nothing is not enough. A run that also failed passes only if its package held
        // nothing for the updater; with any other package the failure stands and why keeps its
        // cause.
        verdict.passed = verdict.nothingWritten && (!failed || empty);
        if (!verdict.nothingWritten) {
            verdict.why = (failed ? verdict.why + "; and it" : std::string("the run")) +
                          " wrote to the eMMC; --expect nothing-written asks for no write";
        }
    }
    if (!verdict.passed) verdict.type = "unexpected-end";
}

}  // namespace

Verdict JudgeRun(const RunRecord& run) {
    Verdict verdict = JudgeEnding(run);
    // Without the check for starts, a run in which none ran could count as having written nothing,
    // since there would be no changes to find.
    verdict.nothingWritten = !run.starts.empty() && NothingWritten(run);
    switch (run.settings.expect) {
        case RunExpectation::Refused:
            return verdict;
        case RunExpectation::Failed:
        case RunExpectation::NothingWritten:
            JudgeOtherEnd(run, verdict);
            return verdict;
        case RunExpectation::Finished:
            break;
    }
    // Applies to finished runs only, so a run that already failed keeps its own reason and type.
    if (verdict.finished && verdict.nothingWritten && run.settings.expectWrites) {
        verdict.passed = false;
        verdict.why = "finished, nothing written; --expect-writes asks for writes";
        verdict.type = "nothing-written";
    }
    // Reached only when a finished update is expected. It comes last so that it can add to a
    // reason already given.
    JudgeContent(run, verdict);
    return verdict;
}

namespace {

// The updater's line for the file system image it could not write.
bool FileSystemNotWritten(const RunRecord& run) {
    for (const auto& start : run.starts) {
        const std::string error = FirstErrorText(start.result.transcript);
        // rfind with position 0 tests for a prefix. Only the first error line of each start is
        // looked at, so a different error printed earlier in that start hides this one.
        if (error.rfind("Not written (old versions kept): ", 0) == 0 &&
            error.find("file system") != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string BlankEmmcHint(const RunRecord& run) {
    const bool fieldUpdate = !run.settings.args.empty() && run.settings.args[0] == "0";
    // The hint needs all of these together: an explicit field update, no partition table
    // beforehand, a run that did not finish and a file system image reported as not written. The
    // run is judged anew here, after the two cheap tests, so the caller need not pass a verdict.
    if (!fieldUpdate || run.partitionTableBefore || JudgeRun(run).finished ||
        !FileSystemNotWritten(run)) {
        return "";
    }
    return "the eMMC had no partition table (a blank eMMC has none until a factory install "
           "writes one), so the file system image had no partition to go to; install first "
           "with inksim run --factory --package FACTORY.img --emmc emmc.img, then update that "
           "--emmc emmc.img";
}

}  // namespace inksim
