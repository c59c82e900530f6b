/*
 * Turns a journal of writes and flushes into the states a storage medium could be left in by a
 * crash at a given event, called a cut. SplitIntoEpochs runs first and groups the cuts into
 * stretches in which unflushed writes only accumulate, so one list per epoch and one count per cut
 * describe them. StatesOfEpoch then picks subsets of that list by mode and gives each the range of
 * cuts it applies to. A state holds indexes and byte counts, so Kept and Persisted need the same
 * journal and epochs to turn it into writes or a sentence.
 */
#include "tools/inksim/CrashStates.h"

#include <algorithm>

namespace inksim {
namespace {

// Torn writes are cut at multiples of this, so a write no longer than one sector is never torn.
constexpr size_t kSector = 512;
// The random subsets that `bounded` adds per epoch (seeded by --seed).
constexpr int kBoundedSample = 4;

// "12", "12, 13", "12 to 40, 44": the journal's numbers of the writes.
std::string Numbers(const std::vector<size_t>& events, const Journal& journal) {
    // Only runs of three or more are joined: 12, 13, 20, 21, 22 gives "12, 13, 20 to 22". In a run
    // of two, only the first number is added and the second gets its own turn.
    std::string text;
    for (size_t i = 0; i < events.size();) {
        size_t j = i;
        while (j + 1 < events.size() &&
               journal.events[events[j + 1]].number == journal.events[events[j]].number + 1) {
            ++j;
        }
        text += (text.empty() ? "" : ", ") + std::to_string(journal.events[events[i]].number);
        if (j >= i + 2) {
            text += " to " + std::to_string(journal.events[events[j]].number);
            i = j + 1;
        } else {
            ++i;
        }
    }
    return text;
}

// firstCut and lastCut are inclusive positions in the caller's cuts vector, not journal indexes as
// in Epoch. StatesOfEpoch sets own so that each cut lies in the range of exactly one own state.
EpochState Ranged(CrashState state, size_t firstCut, size_t lastCut, bool own = false) {
    return {std::move(state), firstCut, lastCut, own};
}

}  // namespace

const char* KindName(StateKind kind) {
    switch (kind) {
        case StateKind::Lost:
            return "lost";
        case StateKind::Alone:
            return "alone";
        case StateKind::Prefix:
            return "prefix";
        case StateKind::AllButOne:
            return "all-but-one";
        case StateKind::TornFirstSector:
            return "torn-first-sector";
        case StateKind::TornAllButLast:
            return "torn-all-but-last";
        case StateKind::Torn:
            return "torn";
        case StateKind::Random:
            return "random";
    }
    return "?";
}

Epochs SplitIntoEpochs(const Journal& journal) {
    Epochs out;
    const size_t n = journal.events.size();
    out.epochOfCut.resize(n);
    out.unflushedAtCut.resize(n);
    std::vector<size_t> unflushed;
    bool fresh = true;
    for (size_t i = 0; i < n; ++i) {
        const JournalEvent& e = journal.events[i];
        // A new start drops the unflushed writes without adding them to madeDurable. A changed
        // rebootFlag also opens an epoch, but carries them over.
        if (i > 0 && e.start != journal.events[i - 1].start) {
            unflushed.clear();
            fresh = true;
        }
        if (i > 0 && e.rebootFlag != journal.events[i - 1].rebootFlag) fresh = true;
        if (fresh) {
            // The size taken here says how many leading entries of madeDurable were flushed before
            // this epoch. That list is in flush order: write 0 to A, write 1 to B, flush B, flush
            // A gives 1, 0.
            out.epochs.push_back({i, i, out.madeDurable.size(), unflushed, e.start, e.rebootFlag});
            fresh = false;
        }
        Epoch& epoch = out.epochs.back();
        epoch.lastCut = i;
        out.epochOfCut[i] = out.epochs.size() - 1;
        // Counted before the event itself is applied, as a crash at a write finds that write
        // unfinished. For write, write, flush the counts are 0, 1, 2, and the first that many
        // entries of epoch.unflushed are the pending writes at each cut.
        out.unflushedAtCut[i] = epoch.unflushed.size();
        if (e.isWrite) {
            unflushed.push_back(i);
            epoch.unflushed.push_back(i);
        } else if (e.flushed) {
            const auto same = [&](size_t u) { return journal.events[u].path == e.path; };
            for (size_t u : unflushed) {
                if (same(u)) out.madeDurable.push_back(u);
            }
            const size_t before = unflushed.size();
            unflushed.erase(std::remove_if(unflushed.begin(), unflushed.end(), same),
                            unflushed.end());
            // Only a flush that removed something ends the epoch; otherwise the list can keep
            // growing. The next epoch starts with the writes to other paths.
            fresh = unflushed.size() != before;
        }
    }
    // A write at an epoch's last cut is not on the medium at any of its cuts.
    for (Epoch& epoch : out.epochs) epoch.unflushed.resize(out.unflushedAtCut[epoch.lastCut]);
    return out;
}

// prefix counts entries of the epoch's unflushed list and skip is a position in it, while extra
// names journal events directly. Sorting by event puts the result back in journal order.
std::vector<KeptWrite> CrashState::Kept(const Epochs& epochs, const Journal& journal) const {
    std::vector<KeptWrite> kept;
    const Epoch& e = epochs.epochs[epoch];
    for (size_t i = 0; i < prefix && i < e.unflushed.size(); ++i) {
        if (i != skip) kept.push_back({e.unflushed[i], journal.events[e.unflushed[i]].length});
    }
    kept.insert(kept.end(), extra.begin(), extra.end());
    std::stable_sort(kept.begin(), kept.end(),
                     [](const KeptWrite& a, const KeptWrite& b) { return a.event < b.event; });
    return kept;
}

std::string CrashState::Persisted(const Epochs& epochs, const Journal& journal) const {
    const std::vector<KeptWrite> kept = Kept(epochs, journal);
    if (kept.empty()) return "every unflushed write lost";
    std::string text;
    std::vector<size_t> whole;
    for (const auto& k : kept) {
        if (k.bytes == journal.events[k.event].length) {
            whole.push_back(k.event);
        } else {
            text += (text.empty() ? "" : "; ") + std::string("write ") +
                    std::to_string(journal.events[k.event].number) + " torn after " +
                    std::to_string(k.bytes) + " bytes";
        }
    }
    // Whole writes go in front of the torn ones, as in "writes 12, 13 persisted; write 14 torn
    // after 512 bytes".
    if (!whole.empty()) {
        text = std::string(whole.size() == 1 ? "write " : "writes ") + Numbers(whole, journal) +
               " persisted" + (text.empty() ? "" : "; " + text);
    }
    return text + ", the other unflushed writes lost";
}

namespace {

// The states every cut of the epoch reaches, and those of the writes it
// keeps, from the first cut that has them.
void BoundedStates(const Journal& journal, const Epoch& epoch, const CrashState& lost,
                   const std::vector<size_t>& reach, size_t last, std::vector<EpochState>& states) {
    const size_t all = reach.empty() ? 0 : reach[last];
    // The first of the cuts whose unflushed writes number more than `n`.
    auto from = [&](size_t n) {
        // The binary search needs reach in ascending order, hence cuts in journal order. With
        // reach 0, 1, 2, from(0) is 1: the first write is pending from the second cut on.
        return static_cast<size_t>(std::upper_bound(reach.begin(), reach.end(), n) - reach.begin());
    };
    for (size_t i = 0; i < all; ++i) {
        CrashState s = lost;
        s.kind = StateKind::Alone;
        s.extra = {{epoch.unflushed[i], journal.events[epoch.unflushed[i]].length}};
        states.push_back(Ranged(s, from(i), last));
    }
    // Starts at 2 because a prefix of one is the first write alone, and that state exists already.
    for (size_t n = 2; n <= all; ++n) {
        CrashState s = lost;
        s.kind = StateKind::Prefix;
        s.prefix = n;
        states.push_back(Ranged(s, from(n - 1), last));
    }
    // With two writes, all but one would again be a single write alone, so this needs three. It is
    // built for the last cut only, where the list is longest.
    for (size_t i = 0; all >= 3 && i < all; ++i) {
        CrashState s = lost;
        s.kind = StateKind::AllButOne;
        s.prefix = all;
        s.skip = i;
        states.push_back(Ranged(s, last, last));
    }
}

void TornStates(const Journal& journal, const CrashState& lost, const std::vector<size_t>& cuts,
                std::vector<EpochState>& states) {
    for (size_t k = 0; k < cuts.size(); ++k) {
        const JournalEvent& at = journal.events[cuts[k]];
        if (!at.isWrite || at.length <= kSector) continue;
        CrashState s = lost;
        s.kind = StateKind::TornFirstSector;
        s.extra = {{cuts[k], kSector}};
        states.push_back(Ranged(s, k, k));
        // Rounds down to a sector boundary short of the end: 1536 bytes give 1024, and so do 1300.
        // A write of 1024 gives 512, which is the first-sector state again and is skipped below.
        const size_t allButLast = (at.length - 1) / kSector * kSector;
        if (allButLast > kSector) {
            s.kind = StateKind::TornAllButLast;
            s.extra = {{cuts[k], allButLast}};
            states.push_back(Ranged(s, k, k));
        }
    }
}

void RandomStates(const Epoch& epoch, size_t all, const CrashState& lost, int count, size_t last,
                  const Journal& journal, std::mt19937& random, std::vector<EpochState>& states) {
    std::bernoulli_distribution coin(0.5);
    // Each state draws once per pending write from the shared generator, so the same seed repeats
    // the states only if epochs are asked for in the same order. With nothing pending there is no
    // draw.
    for (int n = 0; n < count && all > 0; ++n) {
        CrashState s = lost;
        s.kind = StateKind::Random;
        for (size_t i = 0; i < all; ++i) {
            if (coin(random))
                s.extra.push_back({epoch.unflushed[i], journal.events[epoch.unflushed[i]].length});
        }
        states.push_back(Ranged(s, last, last));
    }
}

// A card without a cache completes each write before it takes the next:
// at a cut, every write before it is on the medium and the one at the cut
// may be there up to any of its sectors.
std::vector<EpochState> PrefixStates(const Journal& journal, const Epochs& epochs, size_t epoch,
                                     const std::vector<size_t>& cuts) {
    std::vector<EpochState> states;
    const Epoch& e = epochs.epochs[epoch];
    for (size_t k = 0; k < cuts.size(); ++k) {
        CrashState s;
        s.kind = StateKind::Prefix;
        s.epoch = epoch;
        s.start = e.start;
        s.rebootFlag = e.rebootFlag;
        s.prefix = epochs.unflushedAtCut[cuts[k]];
        states.push_back(Ranged(s, k, k, true));
        const JournalEvent& at = journal.events[cuts[k]];
        // The prefix set above stays, so the torn write comes on top of all earlier ones. A write
        // of 1300 bytes is torn at 512 and 1024; its complete form is the prefix state of a later
        // cut.
        for (size_t bytes = kSector; at.isWrite && bytes < at.length; bytes += kSector) {
            s.kind = StateKind::Torn;
            s.extra = {{cuts[k], bytes}};
            states.push_back(Ranged(s, k, k));
        }
    }
    return states;
}

}  // namespace

// cuts may be a selection of the epoch's cuts, but must be ascending and belong to this epoch,
// since reach is read as lengths of the epoch's one unflushed list.
std::vector<EpochState> StatesOfEpoch(const Journal& journal, const Epochs& epochs, size_t epoch,
                                      const std::vector<size_t>& cuts, const StatesChoice& choice,
                                      std::mt19937& random) {
    std::vector<EpochState> states;
    if (cuts.empty()) return states;
    const Epoch& e = epochs.epochs[epoch];
    std::vector<size_t> reach;  // by cut: its unflushed writes
    for (size_t c : cuts) reach.push_back(epochs.unflushedAtCut[c]);
    const size_t last = cuts.size() - 1;
    if (choice.mode == StatesMode::Prefix) states = PrefixStates(journal, epochs, epoch, cuts);
    for (auto& s : states) {
        s.state.cutEvent = journal.events[cuts[s.firstCut]].number;
        s.state.unflushed = reach[s.firstCut];
    }
    // Here the states are complete: the lost state below would contradict a card that finishes
    // writes in order.
    if (choice.mode == StatesMode::Prefix) return states;
    CrashState lost;
    lost.cutEvent = journal.events[cuts.front()].number;
    lost.kind = StateKind::Lost;
    lost.epoch = epoch;
    lost.start = e.start;
    lost.rebootFlag = e.rebootFlag;
    lost.unflushed = reach.front();
    // Losing everything unflushed is possible at every cut, so one state spans them all. It is
    // also the template the other states are copied from.
    states.push_back(Ranged(lost, 0, last, true));
    if (choice.mode == StatesMode::Bounded) {
        BoundedStates(journal, e, lost, reach, last, states);
        TornStates(journal, lost, cuts, states);
        // With two pending writes, the lost, alone and prefix states already cover all four
        // subsets, so samples could only repeat them.
        if (reach[last] >= 3) {
            RandomStates(e, reach[last], lost, kBoundedSample, last, journal, random, states);
        }
    } else if (choice.mode == StatesMode::Random) {
        RandomStates(e, reach[last], lost, choice.random, last, journal, random, states);
    }
    // The copies still carry the first cut's number and count. Each is given those of the first
    // cut in its own range, so a state starting at the third cut reports that cut.
    for (auto& s : states) {
        s.state.cutEvent = journal.events[cuts[s.firstCut]].number;
        s.state.unflushed = reach[s.firstCut];
    }
    return states;
}

}  // namespace inksim
