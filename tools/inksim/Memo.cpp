/*
 * Saves running a recovery again when a remembered one must go the same way. Keep replays a
 * recovery's first start through ReadsOffState, which gives the byte ranges the start wrote and
 * the pieces it read before writing them, and stores these as an entry. Recall walks the entries
 * in the order they were kept and hands out a copy of the first one that Fits accepts. An entry
 * names its state by epochs and events of the builder's journal, so Keep and Recall need builders
 * over the same journal. The mutex guards only the list; an entry is const once it is in there.
 */
#include "tools/inksim/Memo.h"

#include <algorithm>
#include <set>

#include "tools/inksim/CutVerdicts.h"
#include "tools/inksim/Subprocess.h"

namespace inksim {
namespace {

constexpr uint64_t kPage = StateBuilder::kPageBytes;
using PageKey = StateBuilder::PageKey;
constexpr auto KeyOf = &StateBuilder::KeyOf;
constexpr auto RoleOf = &StateBuilder::RoleOf;
constexpr auto StartOf = &StateBuilder::StartOf;

// The reboot at a start's end loses its writes that no flush made durable.
bool LeavesUnflushed(const std::vector<const JournalEvent*>& start) {
    // Paths written since their last flush. A flush clears its own path only: write p1, write p2,
    // flush p1 leaves p2 pending, and a write after the flush puts p1 back.
    std::set<std::string> pending;
    for (const JournalEvent* e : start) {
        if (e->isRead) continue;
        if (e->isWrite) {
            pending.insert(e->path);
        } else if (e->flushed) {
            pending.erase(e->path);
        }
    }
    return !pending.empty();
}

// The events whose bytes on the medium differ between the two states.
std::set<size_t> Differing(const StateBuilder& builder, const CrashState& a, const CrashState& b) {
    const Epochs& epochs = builder.EpochsOf();
    std::set<size_t> events;
    const size_t da = epochs.epochs[a.epoch].durable, db = epochs.epochs[b.epoch].durable;
    // The durable count is an index into madeDurable, so two states share the entries below the
    // smaller count. With counts 3 and 5, entries 3 and 4 are on one medium and not on the other.
    for (size_t d = std::min(da, db); d < std::max(da, db); ++d) {
        events.insert(epochs.madeDurable[d]);
    }
    std::map<size_t, size_t> kept;
    for (const KeptWrite& k : a.Kept(epochs, builder.JournalOf())) kept[k.event] = k.bytes;
    for (const KeptWrite& k : b.Kept(epochs, builder.JournalOf())) {
        const auto it = kept.find(k.event);
        // The same write kept at the same length is no difference. If a keeps event 5 with 512
        // bytes and b keeps it with 4096, event 5 goes into the result.
        if (it != kept.end() && it->second == k.bytes) {
            kept.erase(it);
        } else {
            events.insert(k.event);
        }
    }
    // What is left was kept by a alone or at another length; the set absorbs an event that was
    // already put in.
    for (const auto& k : kept) events.insert(k.first);
    return events;
}

// The page's bytes outside what the start writes over, the rest as zeros.
std::string Outside(const Extents& written, PageKey page, std::string bytes) {
    const uint64_t from = StartOf(page);
    std::string masked(bytes.size(), '\0');
    // Covered bytes stay zero in both pages that Fits compares, so a difference the start wipes
    // out does not count.
    for (const auto& [a, b] : written.Uncovered(RoleOf(page), from, from + kPage)) {
        masked.replace(a - from, b - a, bytes, a - from, b - a);
    }
    return masked;
}

}  // namespace

// Ranges that overlap or just touch become one. With [0,10) and [20,30) held, adding [10,20) steps
// back to the first, swallows both and leaves [0,30). Covers relies on this merging.
void Extents::Add(int role, uint64_t from, uint64_t to) {
    auto& ranges = m_ranges[role];
    auto it = ranges.upper_bound(from);
    if (it != ranges.begin() && std::prev(it)->second >= from) --it;
    while (it != ranges.end() && it->first <= to) {
        from = std::min(from, it->first);
        to = std::max(to, it->second);
        it = ranges.erase(it);
    }
    ranges[from] = to;
}

// Looking at one range is enough: it is the last that begins at or before `from`, and touching
// ranges are already merged, so a gap must follow it.
bool Extents::Covers(int role, uint64_t from, uint64_t to) const {
    const auto& ranges = m_ranges[role];
    auto it = ranges.upper_bound(from);
    return it != ranges.begin() && std::prev(it)->second >= to;
}

std::vector<std::pair<uint64_t, uint64_t>> Extents::Uncovered(int role, uint64_t from,
                                                              uint64_t to) const {
    std::vector<std::pair<uint64_t, uint64_t>> parts;
    const auto& ranges = m_ranges[role];
    auto it = ranges.upper_bound(from);
    // The range before may reach into the question. With [0,10) and [15,20) held, [5,30) yields
    // [10,15) and [20,30).
    if (it != ranges.begin()) --it;
    uint64_t at = from;
    for (; it != ranges.end() && it->first < to; ++it) {
        if (it->second <= at) continue;
        if (it->first > at) parts.push_back({at, it->first});
        at = std::max(at, it->second);
    }
    if (at < to) parts.push_back({at, to});
    return parts;
}

namespace {

// The pointers lead into record.events, so the record must outlive the result and stay unchanged.
std::vector<const JournalEvent*> FirstStart(const Journal& record) {
    std::vector<const JournalEvent*> start;
    for (const auto& e : record.events) {
        if (e.start == 1) start.push_back(&e);
    }
    return start;
}

}  // namespace

// Each read of the first start, where the start had not written the bytes
// itself, against the state; `seen` gets each piece that matched.
int64_t ReadsOffState(const StateBuilder& builder, const CrashState& state, const Journal& record,
                      const std::function<void(PageKey, size_t, size_t, const std::string&)>& seen,
                      Extents* writtenOut) {
    Extents written;
    const StateBuilder::Applied applied = builder.AppliedIn(state);
    for (const JournalEvent* e : FirstStart(record)) {
        if (!e->isRead && !e->isWrite) continue;
        const StateBuilder::Place at = builder.PlaceOf(e->path, e->position);
        const uint64_t end = at.offset + e->length;
        if (e->isWrite) {
            // Events are taken in their recorded order: from here on, reads of these bytes see the
            // start's own data and say nothing about the state.
            written.Add(at.role, at.offset, end);
            continue;
        }
        for (const auto& [a, b] : written.Uncovered(at.role, at.offset, end)) {
            for (uint64_t from = a; from < b;) {
                const PageKey page = KeyOf(at.role, from / kPage);
                // A piece ends at its page's end, since PageWith builds one page and the entries
                // are looked up by page.
                const uint64_t to = std::min(b, StartOf(page) + kPage);
                const std::string read = record.Bytes(*e, from - at.offset, to - from);
                const std::string here =
                    builder.PageWith(page, applied).substr(from - StartOf(page), to - from);
                if (read != here) return static_cast<int64_t>(from);
                if (seen) seen(page, from - StartOf(page), to - StartOf(page), read);
                from = to;
            }
        }
    }
    // Set only when each read matched; after an early return the caller's ranges are unchanged.
    if (writtenOut != nullptr) *writtenOut = written;
    return -1;
}

void Memo::Keep(const StateBuilder& builder, const CrashState& state, const Journal& record,
                const CutOutcome& recovery, std::shared_ptr<const Journal> writes) {
    if (recovery.starts < 1 || !recovery.sandboxFault.empty()) return;
    // Its first start's last writes would be lost at the reboot, so later starts would see bytes
    // that Fits does not compare.
    if (LeavesUnflushed(FirstStart(record))) return;
    Entry entry;
    entry.state = state;
    const auto seen = [&](PageKey page, size_t from, size_t to, const std::string& read) {
        entry.reads.insert({page, {from, to, StateBuilder::Digest(read)}});
    };
    // A start that does not replay over its own state (a read the record
    // missed) is no measure for others.
    if (ReadsOffState(builder, state, record, seen, &entry.written) >= 0) return;
    entry.recovery = recovery;
    entry.writes = std::move(writes);
    // The replay above is the slow part and runs without the lock; only the append is guarded.
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(std::make_shared<const Entry>(std::move(entry)));
}

bool Memo::Fits(const StateBuilder& builder, const Entry& entry, const CrashState& state) const {
    if (entry.state.rebootFlag != state.rebootFlag) return false;
    std::set<PageKey> pages;
    // Pages outside the differing events hold the same bytes in both states, and Keep has already
    // matched the entry's reads against its own state, so only these pages need a look.
    for (size_t event : Differing(builder, entry.state, state)) {
        const JournalEvent& e = builder.JournalOf().events[event];
        // Without this the last page below would be worked out from a byte before the write's
        // start.
        if (e.length == 0) continue;
        const StateBuilder::Place at = builder.PlaceOf(e.path, e.position);
        // The last byte, not the end, gives the last page: 2 bytes at kPage - 1 touch pages 0 and
        // 1, while a full page at 0 touches page 0 only.
        for (uint64_t p = at.offset / kPage; p <= (at.offset + e.length - 1) / kPage; ++p) {
            pages.insert(KeyOf(at.role, p));
        }
    }
    const StateBuilder::Applied mine = builder.AppliedIn(state);
    const StateBuilder::Applied theirs = builder.AppliedIn(entry.state);
    for (PageKey page : pages) {
        const bool covered =
            entry.written.Covers(RoleOf(page), StartOf(page), StartOf(page) + kPage);
        const auto reads = entry.reads.equal_range(page);
        // Written over whole and never read before that: the old content can have no effect, so
        // the page need not be built.
        if (covered && reads.first == reads.second) continue;
        const std::string bytes = builder.PageWith(page, mine);
        // Bytes the start leaves alone are still there for the later starts, so they must equal
        // those of the remembered state even if the first start never read them.
        if (!covered && Outside(entry.written, page, bytes) !=
                            Outside(entry.written, page, builder.PageWith(page, theirs))) {
            return false;
        }
        // What the start read before it wrote over it.
        for (auto r = reads.first; r != reads.second; ++r) {
            const Read& read = r->second;
            if (StateBuilder::Digest(bytes.substr(read.from, read.to - read.from)) != read.digest) {
                return false;
            }
        }
    }
    return true;
}

bool Memo::Recall(const StateBuilder& builder, const CrashState& state, CutOutcome& recovery,
                  std::shared_ptr<const Journal>& writes) const {
    for (size_t i = 0;; ++i) {
        std::shared_ptr<const Entry> entry;
        {
            // The lock is taken anew for each index, so a long comparison does not block Keep.
            // Entries are only appended, so index i stays valid, and the shared pointer holds the
            // entry after the unlock.
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (i >= m_entries.size()) break;
            entry = m_entries[i];
        }
        CheckGoingOn();
        if (!Fits(builder, *entry, state)) continue;
        recovery = entry->recovery;
        // Works on the caller's copy, so the entry keeps its full list. rfind from position 0
        // tests only the beginning of the text.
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
