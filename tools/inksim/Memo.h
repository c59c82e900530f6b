// Recoveries already run, by their first start: a crash state on which that
// start reads the same bytes, and which differs from the remembered state
// only where the start writes over it whole, recovers the same way from
// there on. A start that leaves writes unflushed at its end is not
// remembered: the reboot loses them, and what shows through differs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/inksim/Campaign.h"
#include "tools/inksim/CrashStates.h"

namespace inksim {

// Byte ranges of the eMMC's roles ("emmc", "p1", "p2"), merged.
class Extents {
  public:
    void Add(int role, uint64_t from, uint64_t to);
    bool Covers(int role, uint64_t from, uint64_t to) const;
    // The parts of [from, to) that no range covers.
    std::vector<std::pair<uint64_t, uint64_t>> Uncovered(int role, uint64_t from,
                                                         uint64_t to) const;

  private:
    std::map<uint64_t, uint64_t> m_ranges[3];  // from -> to
};

// The first byte (of its role) at which a read of the recovery's first
// start, of bytes it had not written itself, differs from `state`; -1: none.
// `seen` (may be empty) gets each piece that matched: its page, from, to and
// bytes; `written` (may be null) what the start wrote.
int64_t ReadsOffState(
    const StateBuilder& builder, const CrashState& state, const Journal& record,
    const std::function<void(StateBuilder::PageKey, size_t, size_t, const std::string&)>& seen,
    Extents* written);

class Memo {
  public:
    // `record`: the recovery's, reads included.
    void Keep(const StateBuilder& builder, const CrashState& state, const Journal& record,
              const CutOutcome& recovery, std::shared_ptr<const Journal> writes);
    // The recovery of `state` from one already run; false when none fits.
    bool Recall(const StateBuilder& builder, const CrashState& state, CutOutcome& recovery,
                std::shared_ptr<const Journal>& writes) const;

  private:
    // A read of bytes the start had not written itself: where, and their digest.
    struct Read {
        size_t from, to;
        std::string digest;
    };
    struct Entry {
        CrashState state;
        Extents written;  // by the first start
        std::multimap<StateBuilder::PageKey, Read> reads;
        CutOutcome recovery;
        std::shared_ptr<const Journal> writes;
    };
    bool Fits(const StateBuilder& builder, const Entry& entry, const CrashState& state) const;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<const Entry>> m_entries;
};

}  // namespace inksim
