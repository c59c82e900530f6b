/*
 * Turns planned power cuts into distinct crash states. Neighbouring plans in one epoch are taken
 * together: StatesOfEpoch lists what the medium may hold, Identify sets each state's sum, and
 * DistinctStates folds equal hashes into one entry. One index serves result.distinct,
 * CutStates::first and CutStates::cutsOf, so the three must keep the same order. WriteReplayState
 * and GatherRecoveryCutStates rely on that index and so come after GatherCutStates; the second
 * also needs the parents' firstStart journals, from which it builds a further level of states.
 */
#include "tools/inksim/CutStates.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "tools/inksim/Files.h"
#include "tools/inksim/InksimError.h"
#include "tools/inksim/Subprocess.h"

namespace inksim {
namespace {

// The distinct states found so far, by their hash.
class DistinctStates {
  public:
    DistinctStates(const StateBuilder& builder, CampaignResult& result, CutStates& found)
        : m_builder(builder), m_result(result), m_found(found) {}

    // The index of `state` among the distinct ones, added when it is new.
    size_t IndexOf(const CrashState& state) {
        const std::string hash = m_builder.HashOf(state);
        const auto same = m_byHash.find(hash);
        if (same != m_byHash.end()) return same->second;
        // Taken before the three vectors grow, so it is the new entry's place in each of them;
        // index 0 is labelled "S1".
        const size_t index = m_result.distinct.size();
        StateOutcome outcome;
        outcome.label = "S" + std::to_string(index + 1);
        outcome.hash = hash;
        outcome.firstCut = state.cutEvent;
        outcome.kind = KindName(state.kind);
        outcome.persisted = state.Persisted(m_builder.EpochsOf(), m_builder.JournalOf());
        outcome.rebootFlag = state.rebootFlag;
        outcome.replayLabel = outcome.label;
        // Stays zero until GatherCutStates has merged the ranges, as a cut may be added to cutsOf
        // more than once.
        outcome.cuts = 0;
        m_result.distinct.push_back(outcome);
        m_found.first.push_back(state);
        m_found.cutsOf.emplace_back();
        m_byHash[hash] = index;
        return index;
    }

  private:
    const StateBuilder& m_builder;
    CampaignResult& m_result;
    CutStates& m_found;
    std::map<std::string, size_t> m_byHash;
};

// Ranges of cuts that may overlap or touch, as few ranges in order.
std::vector<std::pair<size_t, size_t>> Merged(std::vector<std::pair<size_t, size_t>> ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<size_t, size_t>> merged;
    for (const auto& r : ranges) {
        // Both ends are inclusive, hence the + 1: {0,2}, {3,5}, {4,4}, {8,9} become {0,5}, {8,9}.
        // The maximum matters for {4,4}, which would otherwise shorten the range it lies in.
        if (!merged.empty() && r.first <= merged.back().second + 1) {
            merged.back().second = std::max(merged.back().second, r.second);
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

int CountOf(const std::vector<std::pair<size_t, size_t>>& merged) {
    size_t count = 0;
    for (const auto& [from, to] : merged) count += to - from + 1;
    return static_cast<int>(count);
}

// A card without a cache loses none of the writes it completed.
void MarkCutCame(CutOutcome& cut, const Journal& journal, const Epochs& epochs, size_t event,
                 bool cacheless) {
    const JournalEvent& at = journal.events[event];
    cut.happened = true;
    cut.what = DescribeEvent(at);
    cut.cutStart = at.start;
    cut.writesLost = cacheless ? 0 : static_cast<int64_t>(epochs.unflushedAtCut[event]);
}

// The writes of a state's eMMC as a start folder ("emmc", "p1", "p2").
void WriteAsStart(const StateBuilder& builder, const CrashState& state, const std::string& base) {
    MakeFolders(base);
    builder.Write(state, base + "/emmc");
    // Write puts the partitions beside the image as "emmc.p1" and "emmc.p2", while a StateBuilder
    // looks for "p1" and "p2" in its start folder. On a loop board neither exists and nothing is
    // moved.
    for (const std::string role : {"p1", "p2"}) {
        if (Resolves(base + "/emmc." + role)) {
            CopySparse(base + "/emmc." + role, base + "/" + role);
            RemoveTree(base + "/emmc." + role);
        }
    }
}

StateOutcome RecoveryCutOutcome(const StateOutcome& parent, const StateBuilder& here,
                                const CrashState& state, const std::string& hash, size_t number) {
    StateOutcome outcome;
    outcome.label = parent.label + "." + std::to_string(number);
    outcome.hash = hash;
    outcome.firstCut = state.cutEvent;
    outcome.kind = KindName(state.kind);
    outcome.persisted = state.Persisted(here.EpochsOf(), here.JournalOf());
    outcome.cuts = 1;
    outcome.rebootFlag = state.rebootFlag;
    outcome.parent = parent.label;
    outcome.replayLabel = outcome.label;
    return outcome;
}

}  // namespace

CutStates GatherCutStates(const std::vector<PowerCutPlan>& plans, const CampaignOptions& options,
                          CampaignResult& result) {
    const Journal& journal = *result.reference.replay->journal;
    StateBuilder& builder = *result.reference.replay->builder;
    const Epochs& epochs = builder.EpochsOf();
    CutStates found;
    found.lostOf.assign(plans.size(), SIZE_MAX);
    DistinctStates distinct(builder, result, found);
    // One generator serves all epochs in turn, so the random states depend on the seed and on
    // which cuts were planned before them.
    std::mt19937 random(options.seed);
    result.cuts.resize(plans.size());
    for (size_t i = 0; i < plans.size(); ++i) result.cuts[i].plan = plans[i];
    for (size_t i = 0; i < plans.size();) {
        CheckGoingOn();
        // Writes are numbered from 1 and events from 0. A write below 1 wraps to a huge index
        // here, so the range test has to come before the index is used.
        const auto event = static_cast<size_t>(plans[i].write - 1);
        if (plans[i].write < 1 || event >= journal.events.size()) {
            ++i;
            continue;
        }
        // The planned cuts of this epoch, in order.
        const size_t epoch = epochs.epochOfCut[event];
        std::vector<size_t> cuts;
        const size_t first = i;
        // The first pass repeats a test that has just succeeded, so i moves on by at least one and
        // the outer loop ends. Plans should be in rising order, because Identify walks the epochs
        // forward.
        for (; i < plans.size(); ++i) {
            const auto e = static_cast<size_t>(plans[i].write - 1);
            if (plans[i].write < 1 || e >= journal.events.size() || epochs.epochOfCut[e] != epoch) {
                break;
            }
            cuts.push_back(e);
            MarkCutCame(result.cuts[i], journal, epochs, e,
                        options.states.mode == StatesMode::Prefix);
        }
        std::vector<EpochState> states =
            StatesOfEpoch(journal, epochs, epoch, cuts, options.states, random);
        // Has to precede IndexOf, whose hash is made from the sum set here.
        builder.Identify(states);
        for (const EpochState& s : states) {
            const size_t index = distinct.IndexOf(s.state);
            // Each pass above added one cut, so cuts[k] belongs to plan first + k: with first at
            // 10, a state of cuts 0 to 3 is recorded for plans 10 to 13.
            found.cutsOf[index].push_back({first + s.firstCut, first + s.lastCut});
            // Counts pairs of cut and state before equal states are folded, so it can exceed the
            // number of distinct ones.
            result.crashStates += static_cast<int64_t>(s.lastCut - s.firstCut + 1);
            if (s.own) {
                for (size_t k = s.firstCut; k <= s.lastCut; ++k) found.lostOf[first + k] = index;
            }
        }
    }
    for (size_t d = 0; d < result.distinct.size(); ++d) {
        found.cutsOf[d] = Merged(found.cutsOf[d]);
        result.distinct[d].cuts = CountOf(found.cutsOf[d]);
        for (const auto& [from, to] : found.cutsOf[d]) {
            // Turns indices into the plans back into write numbers; where the plans skip writes,
            // the range's width is more than the count of cuts.
            result.distinct[d].cutRanges.push_back({plans[from].write, plans[to].write});
        }
    }
    return found;
}

void WriteReplayState(const CampaignOptions& options, const CutStates& states,
                      CampaignResult& result) {
    for (size_t d = 0; d < result.distinct.size(); ++d) {
        const StateOutcome& s = result.distinct[d];
        // The state can be asked for by label or by hash; the first match is written and ends the
        // search.
        if (s.label != options.replayState && s.hash != options.replayState) continue;
        result.reference.replay->builder->Write(states.first[d], options.emmcOut);
        result.replayWritten = s.label + " (" + s.hash + "): the cut at write " +
                               std::to_string(s.firstCut) + ", " + s.kind + ": " + s.persisted +
                               "; reboot flag " + s.rebootFlag;
        return;
    }
    throw UsageError("--replay", "no crash state " + options.replayState + " in this campaign");
}

RecoveryCutStates GatherRecoveryCutStates(const CampaignOptions& options, const CutStates& first,
                                          const std::string& scratch, CampaignResult& result) {
    const StateBuilder& builder = *result.reference.replay->builder;
    RecoveryCutStates found;
    std::set<std::string> seen;
    std::mt19937 random(options.seed + 1);
    for (size_t d = 0; d < result.distinct.size() && !result.maxStatesReached; ++d) {
        const StateOutcome& parent = result.distinct[d];
        if (!parent.firstStart || parent.firstStart->events.empty()) continue;
        const std::string base = scratch + "/base-" + parent.label;
        WriteAsStart(builder, first.first[d], base);
        // The builder keeps a reference to the parent's journal and later reads the base folder by
        // name, so both must outlast it.
        found.builders.push_back(
            std::make_unique<StateBuilder>(*parent.firstStart, builder.Map(), base));
        StateBuilder& here = *found.builders.back();
        const Epochs& epochs = here.EpochsOf();
        for (size_t e = 0; e < epochs.epochs.size() && !result.maxStatesReached; ++e) {
            CheckGoingOn();
            std::vector<size_t> cuts;
            for (size_t c = epochs.epochs[e].firstCut; c <= epochs.epochs[e].lastCut; ++c) {
                cuts.push_back(c);
            }
            std::vector<EpochState> states =
                StatesOfEpoch(*parent.firstStart, epochs, e, cuts, options.states, random);
            here.Identify(states);
            for (const EpochState& s : states) {
                const std::string hash = here.HashOf(s.state);
                // The parent's hash is part of the key because a state here is told by the pages
                // changed on top of that parent; the same change over two parents counts as two
                // states.
                if (!seen.insert(parent.hash + hash).second) continue;
                // Tested after duplicates are dropped, so the limit is reported only when a
                // further new state turns up. The break leaves the innermost loop, and the flag
                // ends the two outer ones.
                if (found.states.size() >= options.maxStates) {
                    result.maxStatesReached = true;
                    break;
                }
                // Numbers run on across parents, as in S1.1, S1.2, S2.3, and duringRecovery gains
                // its entries in step with found.states.
                result.duringRecovery.push_back(
                    RecoveryCutOutcome(parent, here, s.state, hash, found.states.size() + 1));
                found.states.push_back({found.builders.size() - 1, s.state});
            }
        }
        // Each parent has a builder that is kept, so without this the open start files would add
        // up over the campaign.
        here.CloseStart();
    }
    return found;
}

}  // namespace inksim
