// Runs on boards of their own: the uncut run, a cut run, and the recovery
// of a crash state, each judged against the uncut run.
#pragma once

#include <chrono>
#include <string>

#include "tools/inksim/Campaign.h"
#include "tools/inksim/CrashStates.h"
#include "tools/inksim/Journal.h"

namespace inksim {

double SecondsSince(std::chrono::steady_clock::time_point began);

// Where a run begins: the campaign's eMMC, or a crash state's.
struct StartPoint {
    std::string image;  // empty: the setup's eMMC
    // Or a crash state of the uncut run's journal, laid out in `stateFolder`
    // (an overlay over the campaign's starting eMMC where the reader serves one).
    const CrashState* state = nullptr;
    std::string stateFolder;
    std::string rebootFlag;     // a crash state's flag; empty: as laid out
    bool afterCut = false;      // the power came back after a cut
    std::string label;          // the crash state's
    Journal* record = nullptr;  // gets the run's record, reads included
};

// A run on a board of its own; a sandbox fault runs it once more on a fresh
// board, and a second one is the outcome's, not a violation.
CutOutcome RunOnFreshBoard(const CutSetup& setup, const Reference& reference,
                           const PowerCutPlan& plan, const std::string& title,
                           const StartPoint& from = {}, const CutKeeping* keeping = nullptr,
                           const std::string& keptAs = "");

}  // namespace inksim
