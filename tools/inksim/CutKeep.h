// What a campaign keeps of its cuts (`cuts --keep-board`, `--frames DIR
// [--outline]`, `--board-dir DIR`): the board folder and the panel's frames
// of every cut that shows a violation, each under the cut's own name; a cut
// that shows none leaves nothing behind.
#pragma once

#include <string>

#include "tools/inksim/Campaign.h"

namespace inksim {

// "write-17", "time-2.5"; "uncut" for the uncut run: a folder name for the cut.
std::string CutFolderName(const PowerCutPlan& plan);

// The board and the settings of one cut, laid out to be kept.
void PrepareKeeping(const CutKeeping& keeping, const PowerCutPlan& plan, CutSetup& setup,
                    RunSettings& settings);
// The same under a name of the caller's (a crash state's label).
void PrepareKeeping(const CutKeeping& keeping, const std::string& name, CutSetup& setup,
                    RunSettings& settings);

// After the cut ran: a clean cut's board and frames go; a violating cut's
// stay, named in `outcome` (keptBoard, keptFrames).
void SettleKeeping(const CutKeeping& keeping, const RunSettings& settings, CutOutcome& outcome);

}  // namespace inksim
