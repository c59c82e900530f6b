#include "tools/inksim/Memo.h"

#include <algorithm>

#include "tools/inksim/CutVerdicts.h"

namespace inksim {

void Memo::Keep(const StateBuilder& builder, const CrashState& state, const Journal& record,
                const CutOutcome& recovery, std::shared_ptr<const Journal> writes) {
    if (recovery.starts < 1 || !recovery.sandboxFault.empty()) return;
    Entry entry;
    entry.rebootFlag = state.rebootFlag;
    for (const auto& e : record.events) {
        if (e.start == 1) entry.firstStart.push_back(e);
    }
    StateBuilder::PageMap pages = builder.StatePages(state);
    // A start that does not replay over its own state (a read the record
    // missed) is no measure for others.
    if (!builder.Replays(entry.firstStart, pages)) return;
    entry.after = builder.HashOfPages(pages);
    entry.recovery = recovery;
    entry.writes = std::move(writes);
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(std::make_shared<const Entry>(std::move(entry)));
}

bool Memo::Recall(const StateBuilder& builder, const CrashState& state, CutOutcome& recovery,
                  std::shared_ptr<const Journal>& writes) const {
    for (size_t i = 0;; ++i) {
        std::shared_ptr<const Entry> entry;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (i >= m_entries.size()) break;
            entry = m_entries[i];
        }
        if (entry->rebootFlag != state.rebootFlag) continue;
        StateBuilder::PageMap pages = builder.StatePages(state);
        if (!builder.Replays(entry->firstStart, pages)) continue;
        if (builder.HashOfPages(pages) != entry->after) continue;
        recovery = entry->recovery;
        recovery.violations.erase(
            std::remove_if(recovery.violations.begin(), recovery.violations.end(),
                           [](const std::string& v) { return v.rfind(kRightAfterTheCut, 0) == 0; }),
            recovery.violations.end());
        recovery.memoised = true;
        // No board of its own was laid out, so none is kept.
        recovery.boardFolder.clear();
        recovery.keptBoard.clear();
        recovery.keptFrames.clear();
        writes = entry->writes;
        return true;
    }
    return false;
}

}  // namespace inksim
