/*
 * Gives a cut its folder name, points the board and frames at folders of that name before the run,
 * and afterwards either removes them or records their paths in the outcome.
 */
#include "tools/inksim/CutKeep.h"

#include <algorithm>

#include "tools/inksim/Files.h"

namespace inksim {

std::string CutFolderName(const PowerCutPlan& plan) {
    if (plan.kind == PowerCutPlan::Kind::None) return "uncut";
    std::string name = plan.Describe();
    // A description such as "time 2.5 s" loses its last two characters and, with its spaces
    // replaced, becomes "time-2.5".
    if (name.size() > 2 && name.compare(name.size() - 2, 2, " s") == 0)
        name.resize(name.size() - 2);
    std::replace(name.begin(), name.end(), ' ', '-');
    return name;
}

void PrepareKeeping(const CutKeeping& keeping, const PowerCutPlan& plan, CutSetup& setup,
                    RunSettings& settings) {
    PrepareKeeping(keeping, CutFolderName(plan), setup, settings);
}

void PrepareKeeping(const CutKeeping& keeping, const std::string& name, CutSetup& setup,
                    RunSettings& settings) {
    if (!keeping.boardsDir.empty()) setup.board.folder = keeping.boardsDir + "/" + name;
    // Kept by the board itself; SettleKeeping removes a clean cut's.
    setup.board.keep = keeping.keepBoards;
    // With no frames folder asked for, settings.framesDir stays as the caller set it;
    // SettleKeeping reads an empty one as no frames to remove or name.
    if (keeping.framesDir.empty()) return;
    setup.board.frames = true;
    settings.framesDir = keeping.framesDir + "/" + name;
    settings.outline = keeping.outline;
}

void SettleKeeping(const CutKeeping& keeping, const RunSettings& settings, CutOutcome& outcome) {
    if (outcome.Clean()) {
        if (keeping.keepBoards) RemoveTree(outcome.boardFolder);
        if (!settings.framesDir.empty()) RemoveTree(settings.framesDir);
        return;
    }
    if (keeping.keepBoards) outcome.keptBoard = outcome.boardFolder;
    if (!settings.framesDir.empty()) outcome.keptFrames = settings.framesDir;
}

}  // namespace inksim
