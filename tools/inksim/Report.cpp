/*
 * Turns the records of a run into the text a person reads. FormatReport puts the whole together:
 * PutStart writes a block for each start, then come the version records, the totals, the frames
 * and the verdict. The smaller Format functions return single phrases that can be used outside the
 * report as well, as FormatEnding and FormatVersions are in the cut runs. Nothing here judges a
 * run; VerdictLine puts into words what JudgeRun decided.
 */
#include "tools/inksim/Report.h"

#include <algorithm>
#include <sstream>

#include "common/ModuleKinds.h"
#include "tools/inksim/Verdict.h"

namespace inksim {
namespace {

// Longer text comes back whole, never cut, so a column holds only if the width is that of its
// longest entry.
std::string Padded(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string Or(const std::string& value, const char* missing) {
    return value.empty() ? missing : value;
}

void PutChanges(std::ostream& out, const std::vector<PlaceChange>& changes) {
    if (changes.empty()) {
        out << "  eMMC:    nothing changed\n";
        return;
    }
    // The widths need a pass of their own, since the first line can only be padded once the
    // longest name and place are known.
    size_t nameWidth = 0, whereWidth = 0;
    for (const auto& c : changes) {
        nameWidth = std::max(nameWidth, c.place.name.size());
        whereWidth = std::max(whereWidth, c.place.where.size());
    }
    const char* lead = "  eMMC:    ";
    for (const auto& c : changes) {
        out << lead << Padded(c.place.name, nameWidth) << "  " << Padded(c.place.where, whereWidth)
            << "  " << c.changedBytes << " of " << c.place.length << " bytes changed\n";
        // The label stands on the first line only; the blanks are as wide, so the lines below stay
        // in the same columns.
        lead = "           ";
    }
}

void PutFrames(std::ostream& out, const std::vector<std::string>& pngs) {
    if (pngs.empty()) return;
    out << "  frames:  " << pngs.front();
    // Only the first and last names are shown, with the count: three frames read "a.png ... c.png
    // (3)", a single one just "a.png".
    if (pngs.size() > 1) out << " ... " << pngs.back() << " (" << pngs.size() << ")";
    out << "\n";
}

void PutStart(std::ostream& out, const StartRecord& start) {
    out << "start " << start.number << ": " << FormatEnding(start.result.ending) << ", "
        << start.result.refreshes << " refreshes\n";
    for (size_t i = 0; i < start.result.toolCalls.size(); ++i) {
        out << (i == 0 ? "  tools:   " : "           ") << start.result.toolCalls[i] << "\n";
    }
    PutChanges(out, start.changes);
    PutFrames(out, start.pngs);
}

}  // namespace

std::string FormatExit(const StartEnding& e) {
    // The first condition that holds gives the text, so the order is the precedence. A start
    // marked both as timed out and as signalled reads "killed at the time limit", which says more
    // than the signal's number.
    if (e.powerCut) return "power cut";
    if (e.endedByReboot) return "ended by its reboot";
    if (e.runTimeOver) return "killed when --max-time ran out";
    if (e.timedOut) return "killed at the time limit";
    if (e.signalled) return "killed by signal " + std::to_string(e.signal);
    return "exit " + std::to_string(e.exitStatus);
}

std::string FormatEnding(const StartEnding& e) {
    std::string text = FormatExit(e);
    // "ended by its reboot" already tells of the reboot, so it is not said twice. A plain end
    // reads, for example, "exit 0, reboot, LED (none), reboot flag 1".
    if (!e.endedByReboot) text += e.rebooted ? ", reboot" : ", no reboot";
    text += ", LED " + Or(e.ledLevel, "(none)");
    text += ", reboot flag " + Or(e.rebootFlag, "(none)");
    return text;
}

std::string FormatVersions(const VersionView& view) {
    if (!view.read) return "not readable";
    // A record that was read but has no info is called absent, yet its version numbers are still
    // listed, unlike one that could not be read.
    std::string text = view.block.hasInfo ? "present:" : "absent (no \"boot\" tag):";
    for (const auto& kind : inkflash::kModuleKinds) {
        // The kind's enum value is the index into the versions, so the two must keep the same
        // order.
        text += std::string(" ") + kind.tag + " " +
                std::to_string(view.block.versions[static_cast<int>(kind.kind)]);
    }
    return text;
}

std::string ExpectationName(RunExpectation expect) {
    switch (expect) {
        case RunExpectation::Finished:
            return "finished";
        case RunExpectation::Refused:
            return "refused";
        case RunExpectation::Failed:
            return "failed";
        case RunExpectation::NothingWritten:
            return "nothing-written";
    }
    // Reached only by a value outside the four enumerators, since each case returns.
    return "finished";
}

std::string VerdictLine(const RunRecord& run) {
    const Verdict verdict = JudgeRun(run);
    // A run that did not finish says why and nothing more about writes; "nothing written" is added
    // only to one that finished.
    std::string line = !verdict.finished        ? "did not finish: " + verdict.why
                       : verdict.nothingWritten ? std::string("finished, nothing written")
                                                : std::string("finished");
    // --expect-writes is said by the line of its own at the end.
    if (verdict.finished && !verdict.passed && verdict.type != "nothing-written") {
        line += ": " + verdict.why;
    }
    const RunExpectation expect = run.settings.expect;
    // These two expectations pass on an outcome that would otherwise look odd beside a passed
    // verdict, so the line says that it was asked for.
    if (verdict.passed &&
        (expect == RunExpectation::Failed || expect == RunExpectation::NothingWritten)) {
        line += " (as --expect " + ExpectationName(expect) + " expects)";
    }
    return line;
}

std::string FormatReport(const RunRecord& run) {
    std::ostringstream out;
    out << "\n=== inksim report: " << run.settings.title << " ===\n";
    out << "reader:  " << run.reader << "\n";
    out << "updater:";
    for (const auto& arg : run.settings.args) out << " " << arg;
    out << "\n";
    int refreshes = 0;
    for (const auto& start : run.starts) {
        PutStart(out, start);
        refreshes += start.result.refreshes;
    }
    out << "version record before: " << FormatVersions(run.before) << "\n";
    out << "version record after:  " << FormatVersions(run.after) << "\n";
    out << "starts: " << run.starts.size() << ", refreshes: " << refreshes << "\n";
    // The final picture decides whether frames are reported. The count adds up the starts'
    // pictures and names the final one separately.
    if (run.finalPng.empty()) {
        out << "frames: none (ask with --frames DIR)\n";
    } else {
        size_t pngs = 0;
        for (const auto& start : run.starts) pngs += start.pngs.size();
        out << "frames: " << pngs << " in " << run.settings.framesDir << ", the panel at the end "
            << run.finalPng << "\n";
    }
    out << "verdict: " << VerdictLine(run) << "\n";
    return out.str();
}

std::string FormatKept(const Kept& kept) {
    std::string text =
        "board: " + kept.board +
        (kept.boardKept ? " (kept)\n" : ", removed at the end (--keep-board keeps it)\n");
    // The line is left out when no image was saved.
    if (!kept.emmcImage.empty()) text += "eMMC image: " + kept.emmcImage + "\n";
    return text;
}

}  // namespace inksim
