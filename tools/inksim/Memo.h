// Recoveries already run, by their first start: a crash state on which that
// start's every read returns the same bytes, and whose device after the
// start's writes is the same, recovers the same way from there on.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/inksim/Campaign.h"
#include "tools/inksim/CrashStates.h"

namespace inksim {

class Memo {
  public:
    void Keep(const StateBuilder& builder, const CrashState& state, const Journal& record,
              const CutOutcome& recovery, std::shared_ptr<const Journal> writes);
    // The recovery of `state` from one already run; false when none fits.
    bool Recall(const StateBuilder& builder, const CrashState& state, CutOutcome& recovery,
                std::shared_ptr<const Journal>& writes) const;

  private:
    struct Entry {
        std::string rebootFlag;
        std::vector<JournalEvent> firstStart;
        std::string after;
        CutOutcome recovery;
        std::shared_ptr<const Journal> writes;
    };
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<const Entry>> m_entries;
};

}  // namespace inksim
