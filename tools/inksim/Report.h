// The summary at the end of a run: how each start ended, what it changed on
// the eMMC, the version record before and after, refreshes and frames.
#pragma once

#include <string>

#include "tools/inksim/Starts.h"

namespace inksim {

std::string FormatReport(const RunRecord& run);
// What the report's "verdict: " line says: "finished", "did not finish: WHY",
// "finished, nothing written: WHY", "... (as --expect failed expects)".
std::string VerdictLine(const RunRecord& run);
// "finished", "refused", "failed", "nothing-written": as --expect takes them.
std::string ExpectationName(RunExpectation expect);

// What is left when inksim ends.
struct Kept {
    std::string board;  // the board folder
    bool boardKept = false;
    std::string emmcImage;  // "" when none
};
// "board: DIR, removed at the end (--keep-board keeps it)\neMMC image: IMAGE\n"
std::string FormatKept(const Kept& kept);

// "exit 1, no reboot, LED 3, reboot flag 0"
std::string FormatEnding(const StartEnding& ending);
// Its first part: "exit 1", "killed by signal 9", "power cut".
std::string FormatExit(const StartEnding& ending);
// "present: boot 1, hard 1, ..." or "absent (no \"boot\" tag): ..."
std::string FormatVersions(const VersionView& view);

}  // namespace inksim
