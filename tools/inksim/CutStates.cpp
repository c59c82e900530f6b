#include "tools/inksim/CutStates.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "tools/inksim/Files.h"
#include "tools/inksim/InksimError.h"

namespace inksim {
namespace {

// Two crash states with the same writes on the medium and the same flag are one.
std::string Signature(const CrashState& state, const Journal& journal) {
    std::vector<std::pair<size_t, size_t>> applied;
    for (size_t d : state.durable) applied.push_back({d, journal.events[d].bytes.size()});
    for (const auto& k : state.kept) applied.push_back({k.event, k.bytes});
    std::sort(applied.begin(), applied.end());
    std::string text = state.rebootFlag + "|";
    for (const auto& a : applied)
        text += std::to_string(a.first) + ":" + std::to_string(a.second) + ",";
    return text;
}

// The distinct states found so far, by signature and by hash.
class DistinctStates {
  public:
    DistinctStates(const Journal& journal, const StateBuilder& builder, CampaignResult& result,
                   CutStates& found)
        : m_journal(journal), m_builder(builder), m_result(result), m_found(found) {}

    // The index of `state` among the distinct ones, added when it is new.
    size_t IndexOf(const CrashState& state, int64_t cutWrite) {
        const std::string signature = Signature(state, m_journal);
        const auto known = m_bySignature.find(signature);
        if (known != m_bySignature.end()) return known->second;
        const std::string hash = m_builder.Hash(state);
        const auto same = m_byHash.find(hash);
        const size_t index = same != m_byHash.end() ? same->second : Add(state, hash, cutWrite);
        m_bySignature[signature] = index;
        return index;
    }

  private:
    size_t Add(const CrashState& state, const std::string& hash, int64_t cutWrite) {
        const size_t index = m_result.distinct.size();
        StateOutcome outcome;
        outcome.label = "S" + std::to_string(index + 1);
        outcome.hash = hash;
        outcome.firstCut = cutWrite;
        outcome.kind = state.kind;
        outcome.persisted = state.Persisted(m_journal);
        outcome.rebootFlag = state.rebootFlag;
        outcome.replayLabel = outcome.label;
        m_result.distinct.push_back(outcome);
        m_found.first.push_back(state);
        m_byHash[hash] = index;
        return index;
    }

    const Journal& m_journal;
    const StateBuilder& m_builder;
    CampaignResult& m_result;
    CutStates& m_found;
    std::map<std::string, size_t> m_bySignature, m_byHash;
};

// The eMMC files of a parent state as a start folder ("emmc", "p1", "p2").
void WriteAsStart(const StateBuilder& builder, const CrashState& state, const std::string& base) {
    MakeFolders(base);
    builder.Write(state, base + "/emmc");
    for (const std::string role : {"p1", "p2"}) {
        if (Resolves(base + "/emmc." + role)) {
            CopySparse(base + "/emmc." + role, base + "/" + role);
            RemoveTree(base + "/emmc." + role);
        }
    }
}

StateOutcome RecoveryCutOutcome(const StateOutcome& parent, const CrashState& state,
                                const std::string& hash, int64_t cut, size_t number) {
    StateOutcome outcome;
    outcome.label = parent.label + "." + std::to_string(number);
    outcome.hash = hash;
    outcome.firstCut = cut;
    outcome.kind = state.kind;
    outcome.persisted = state.Persisted(*parent.firstStart);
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
    CutStates found;
    found.ofCut.resize(plans.size());
    DistinctStates distinct(journal, *result.reference.replay->builder, result, found);
    std::mt19937 random(options.seed);
    result.cuts.resize(plans.size());
    for (size_t i = 0; i < plans.size(); ++i) {
        CutOutcome& cut = result.cuts[i];
        cut.plan = plans[i];
        const std::vector<CrashState> states =
            StatesAtCut(journal, plans[i].write, options.states, random);
        if (states.empty()) continue;
        const JournalEvent& at = journal.events[static_cast<size_t>(plans[i].write - 1)];
        cut.happened = true;
        cut.what = DescribeEvent(at);
        cut.cutStart = at.start;
        cut.writesLost = static_cast<int64_t>(states.front().unflushed);
        for (const CrashState& state : states) {
            ++result.crashStates;
            const size_t index = distinct.IndexOf(state, plans[i].write);
            ++result.distinct[index].cuts;
            found.ofCut[i].push_back(index);
            cut.crashStates.push_back(
                {result.distinct[index].label, state.kind, state.Persisted(journal)});
        }
    }
    return found;
}

void WriteReplayState(const CampaignOptions& options, const CutStates& states,
                      CampaignResult& result) {
    for (size_t d = 0; d < result.distinct.size(); ++d) {
        const StateOutcome& s = result.distinct[d];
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
        found.builders.push_back(
            std::make_unique<StateBuilder>(*parent.firstStart, builder.Map(), base));
        const StateBuilder& here = *found.builders.back();
        const auto events = static_cast<int64_t>(parent.firstStart->events.size());
        for (int64_t cut = 1; cut <= events && !result.maxStatesReached; ++cut) {
            for (const CrashState& state :
                 StatesAtCut(*parent.firstStart, cut, options.states, random)) {
                const std::string hash = here.Hash(state);
                if (!seen.insert(parent.hash + hash).second) continue;
                if (found.states.size() >= options.maxStates) {
                    result.maxStatesReached = true;
                    break;
                }
                result.duringRecovery.push_back(
                    RecoveryCutOutcome(parent, state, hash, cut, found.states.size() + 1));
                found.states.push_back({found.builders.size() - 1, state});
            }
        }
    }
    return found;
}

}  // namespace inksim
