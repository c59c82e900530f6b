// The distinct crash states that a campaign's cuts lead to, built from the
// uncut run's journal epoch by epoch: two states with the same identity
// (the digests of the pages they change, and the flag) are one.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/inksim/Campaign.h"
#include "tools/inksim/CrashStates.h"

namespace inksim {

struct CutStates {
    std::vector<CrashState> first;  // of each distinct state: the one that found it
    // Of each distinct state: the cuts that lead to it, as ranges of indices into the cuts.
    std::vector<std::vector<std::pair<size_t, size_t>>> cutsOf;
    std::vector<size_t> lostOf;  // by cut: its "lost" state; SIZE_MAX: the cut never came
};

// Fills the result's cuts and distinct states (and the count of crash states).
CutStates GatherCutStates(const std::vector<PowerCutPlan>& plans, const CampaignOptions& options,
                          CampaignResult& result);

// --replay: the named state's eMMC written to --emmc-out; UsageError when there is none.
void WriteReplayState(const CampaignOptions& options, const CutStates& states,
                      CampaignResult& result);

// --depth 2: the states of a cut at every device write and flush of each
// distinct state's first recovery start, built onto that state; at most
// --max-states of them, added to the result's `duringRecovery`.
struct RecoveryCutStates {
    std::vector<std::unique_ptr<StateBuilder>> builders;  // one a parent state
    std::vector<std::pair<size_t, CrashState>> states;    // its builder, the state
};
RecoveryCutStates GatherRecoveryCutStates(const CampaignOptions& options, const CutStates& first,
                                          const std::string& scratch, CampaignResult& result);

}  // namespace inksim
