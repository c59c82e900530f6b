/*
 * Rebuilds the bytes an eMMC would hold after a power cut, from the starting files and the
 * journal's writes that a crash state keeps, and hashes them so that equal states can be
 * recognised. AppliedIn turns a state into a function telling how many bytes of each event landed.
 * PageWith replays those over a starting page for the hashes and the overlay, while WriteWith
 * replays them into image files. A state's hash comes from a sum of per-page shares, so Identify
 * swaps the shares of changed pages instead of reading everything again. The durable part of that
 * sum moves forward only, so states must come with their epochs in order.
 */
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>

#include "common/BoardPaths.h"
#include "fault/RecordFile.h"
#include "tools/inksim/CrashStates.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/InksimError.h"
#include "tools/inksim/Subprocess.h"

namespace inksim {
namespace {

constexpr uint64_t kPage = StateBuilder::kPageBytes;
// Indexed by role: 0 is the whole eMMC, 1 and 2 are partition files. The names serve both as file
// names in the start folder and as suffixes of the partition files that WriteWith makes.
const char* const kRoles[] = {"emmc", "p1", "p2"};

using PageKey = StateBuilder::PageKey;

std::string Hex(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Unkeyed 16-byte BLAKE2b, returned as raw bytes, not as text; Share copies all 16 straight into
// the two lanes of a sum.
std::string Hash16(const std::string& bytes) {
    unsigned char out[16];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), nullptr, 0);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

// Cuts a longer file and extends a shorter one, whose new bytes read as zero.
void Resize(const std::string& file, uint64_t bytes) {
    if (truncate(file.c_str(), static_cast<off_t>(bytes)) != 0) {
        throw InksimError(file, SystemReason());
    }
}

}  // namespace

StateBuilder::StateBuilder(const Journal& journal, const DeviceMap& map, const std::string& start)
    : m_journal(journal), m_map(map), m_start(start), m_epochs(SplitIntoEpochs(journal)) {
    // A role without a start file keeps a null entry, and BasePage then gives zeros for its pages.
    for (int role = 0; role < 3; ++role) {
        const std::string file = m_start + "/" + kRoles[role];
        if (Resolves(file)) {
            m_startFiles[role] = std::make_unique<inkflash::host::OpenFile>(file, O_RDONLY);
        }
    }
    // SIZE_MAX marks an event that never became durable. With madeDurable {4, 7}, event 4 gets 0
    // and event 7 gets 1, so an epoch whose durable count is 1 holds event 4 and not 7.
    m_durableOrder.assign(journal.events.size(), SIZE_MAX);
    for (size_t i = 0; i < m_epochs.madeDurable.size(); ++i) {
        m_durableOrder[m_epochs.madeDurable[i]] = i;
    }
    for (size_t i = 0; i < journal.events.size(); ++i) {
        if (!journal.events[i].isWrite) continue;
        // Events are added in journal order, which PageWith relies on to let a later write cover
        // an earlier one.
        for (PageKey page : PagesOf(i)) m_pages[page].touches.push_back(i);
    }
    size_t done = 0;
    for (auto& [key, info] : m_pages) {
        if (++done % 256 == 0) CheckGoingOn();
        // The digest of the untouched page, masked as Share masks, so that a page back at its
        // starting bytes counts as unchanged.
        info.base = Digest(Masked(key, BasePage(key)));
    }
}

// Gives up the open descriptors. BasePage then goes by path, so the start folder must still hold
// the files, or their pages read as zeros.
void StateBuilder::CloseStart() {
    for (auto& file : m_startFiles) file.reset();
}

// Tells which file a journal write belongs to and where. Without partition files, a write at 512
// to a partition starting at byte 1048576 lands at 1049088 of the whole eMMC. A path that is
// neither partition node counts as the whole eMMC.
StateBuilder::Place StateBuilder::PlaceOf(const std::string& path, int64_t position) const {
    const uint64_t at = static_cast<uint64_t>(position);
    for (int p = 0; p < 2; ++p) {
        const std::string node = std::string(inkflash::kWholeEmmc) + "p" + std::to_string(p + 1);
        if (path != node) continue;
        if (m_map.separatePartitions) return {p + 1, at};
        return {0, m_map.partitionStart[p] + at};
    }
    return {0, at};
}

std::vector<PageKey> StateBuilder::PagesOf(size_t event) const {
    const JournalEvent& e = m_journal.events[event];
    std::vector<PageKey> pages;
    // Without this, the last page below would be worked out from the byte before the write.
    if (e.length == 0) return pages;
    const Place at = PlaceOf(e.path, e.position);
    // Both ends count: with 4096-byte pages, 10 bytes at 4090 end at byte 4099 and so touch pages
    // 0 and 1.
    for (uint64_t p = at.offset / kPage; p <= (at.offset + e.length - 1) / kPage; ++p) {
        pages.push_back(KeyOf(at.role, p));
    }
    return pages;
}

std::string StateBuilder::BasePage(PageKey page) const {
    const auto& open = m_startFiles[RoleOf(page)];
    const std::string file = m_start + "/" + kRoles[RoleOf(page)];
    std::string bytes = open ? inkflash::host::ReadRange(*open, file, StartOf(page), kPage)
                        : Resolves(file) ? ReadRange(file, StartOf(page), kPage)
                                         : "";
    // Pads a short or empty read, so callers can index a full page even past the end of the file.
    bytes.resize(kPage, '\0');
    return bytes;
}

// Zeroes the bytes the map says to ignore, from `from` up to but not including `to`. This is for
// digests alone: PageWith and the written images keep the real bytes.
std::string StateBuilder::Masked(PageKey page, std::string bytes) const {
    for (const auto& ignored : m_map.ignored) {
        if (ignored.first != kRoles[RoleOf(page)]) continue;
        for (uint64_t b = ignored.second.from; b < ignored.second.to; ++b) {
            if (b / kPage * kPage == StartOf(page)) bytes[static_cast<size_t>(b % kPage)] = '\0';
        }
    }
    return bytes;
}

std::string StateBuilder::Digest(const std::string& bytes) {
    return Hash16(bytes);
}

// The returned function holds copies of the state's values but points into this builder, so it may
// outlive the state and not the builder.
StateBuilder::Applied StateBuilder::AppliedIn(const CrashState& state) const {
    const Epoch* epoch = &m_epochs.epochs[state.epoch];
    const size_t durable = epoch->durable;
    const size_t prefix = std::min(state.prefix, epoch->unflushed.size());
    const size_t skip = state.skip;
    std::map<size_t, size_t> extra;
    for (const KeptWrite& k : state.extra) extra[k.event] = k.bytes;
    return [this, epoch, durable, prefix, skip, extra = std::move(extra)](size_t event) -> size_t {
        const size_t length = m_journal.events[event].length;
        // The order of the tests matters: a durable write counts in full, then an extra one with
        // its own byte count, and only then does the prefix decide.
        if (m_durableOrder[event] < durable) return length;
        const auto it = extra.find(event);
        if (it != extra.end()) return it->second;
        const auto begin = epoch->unflushed.begin(), end = begin + static_cast<long>(prefix);
        // The binary search needs `unflushed` in ascending order. With unflushed {5, 8, 9}, prefix
        // 2 and skip 0, event 8 lands whole while 5 and 9 give 0.
        const auto at = std::lower_bound(begin, end, event);
        return at != end && *at == event && static_cast<size_t>(at - begin) != skip ? length : 0;
    };
}

std::string StateBuilder::PageWith(PageKey page, const Applied& applied) const {
    std::string bytes = BasePage(page);
    const auto info = m_pages.find(page);
    if (info == m_pages.end()) return bytes;
    const uint64_t from = StartOf(page);
    for (size_t event : info->second.touches) {
        const size_t n = applied(event);
        if (n == 0) continue;
        const JournalEvent& e = m_journal.events[event];
        const uint64_t at = PlaceOf(e.path, e.position).offset;
        // Clips the landed part of the write to this page. With 4096-byte pages, 200 bytes at 4000
        // give the page at 4096 its first 104 bytes, taken from byte 96 of the write.
        const uint64_t begin = std::max(at, from), end = std::min(at + n, from + kPage);
        // A write cut short may end before it reaches this page.
        if (begin >= end) continue;
        bytes.replace(
            static_cast<size_t>(begin - from), static_cast<size_t>(end - begin),
            m_journal.Bytes(e, static_cast<size_t>(begin - at), static_cast<size_t>(end - begin)));
    }
    return bytes;
}

StateSum StateBuilder::Share(PageKey page, const std::string& bytes) const {
    const std::string digest = Digest(Masked(page, bytes));
    const auto info = m_pages.find(page);
    // A page no event touches, or one equal to its start, adds nothing, so the sum describes
    // differences from the starting eMMC.
    if (info == m_pages.end() || info->second.base == digest) return {};
    std::string keyed(8, '\0');
    // The page's key goes into the hash, so the same bytes on another page give another share.
    std::memcpy(&keyed[0], &page, 8);
    const std::string share = Hash16(keyed + digest);
    StateSum sum;
    std::memcpy(sum.lane, share.data(), 16);
    return sum;
}

// Adding does not depend on order and Subtract undoes it exactly, which lets a page's old share be
// exchanged for a new one.
void StateBuilder::Add(StateSum& sum, const StateSum& share) {
    sum.lane[0] += share.lane[0];
    sum.lane[1] += share.lane[1];
}

void StateBuilder::Subtract(StateSum& sum, const StateSum& share) {
    sum.lane[0] -= share.lane[0];
    sum.lane[1] -= share.lane[1];
}

// Brings the durable sum up to the first `upTo` entries of madeDurable. Going from 3 to 5
// recomputes the pages of entries 3 and 4 alone; a smaller count than before throws, since nothing
// here takes writes back.
void StateBuilder::MakeDurable(size_t upTo) {
    if (upTo < m_durableSoFar) throw InksimError("crash states", "epochs out of order");
    std::set<PageKey> changed;
    for (size_t d = m_durableSoFar; d < upTo; ++d) {
        for (PageKey page : PagesOf(m_epochs.madeDurable[d])) changed.insert(page);
    }
    m_durableSoFar = upTo;
    const Applied durable = [&](size_t event) -> size_t {
        return m_durableOrder[event] < upTo ? m_journal.events[event].length : 0;
    };
    for (PageKey page : changed) {
        // A page seen for the first time gets a zero share here, so the subtraction changes
        // nothing.
        StateSum& share = m_durableShare[page];
        Subtract(m_durableSum, share);
        share = Share(page, PageWith(page, durable));
        Add(m_durableSum, share);
    }
}

// A page without an entry has had no durable write yet, so its share is zero.
StateSum StateBuilder::ShareNow(PageKey page) const {
    const auto it = m_durableShare.find(page);
    return it == m_durableShare.end() ? StateSum{} : it->second;
}

// Fills in each state's sum. Grouping states by epoch, with growing prefixes, lets the work on one
// prefix serve the next.
void StateBuilder::Identify(std::vector<EpochState>& states) {
    // A prefix grows one write at a time: only that write's pages change.
    std::map<PageKey, StateSum> prefixShare;
    StateSum prefixSum;
    size_t prefixEpoch = SIZE_MAX, prefixLength = 0;
    for (EpochState& each : states) {
        CheckGoingOn();
        CrashState& state = each.state;
        const Epoch& epoch = m_epochs.epochs[state.epoch];
        MakeDurable(epoch.durable);
        // A torn state is a prefix with the write after it in part.
        const bool torn = state.kind == StateKind::Torn;
        const bool onPrefix =
            state.kind == StateKind::Prefix || state.kind == StateKind::AllButOne || torn;
        // A new epoch or a shorter prefix starts over from the durable sum. Prefixes 1, 2, 3 add
        // one write each, while a 2 after the 3 replays from zero.
        if (prefixEpoch != state.epoch || (onPrefix && state.prefix < prefixLength)) {
            prefixShare.clear();
            prefixSum = m_durableSum;
            prefixEpoch = state.epoch;
            prefixLength = 0;
        }
        if (onPrefix) {
            for (; prefixLength < state.prefix; ++prefixLength) {
                CrashState grown = state;
                grown.prefix = prefixLength + 1;
                // The running sum stands for a prefix without gaps; the write an AllButOne state
                // leaves out is taken off later, in that state's own sum.
                grown.skip = SIZE_MAX;
                const Applied applied = AppliedIn(grown);
                for (PageKey page : PagesOf(epoch.unflushed[prefixLength])) {
                    const auto known = prefixShare.find(page);
                    // Take off the share the sum holds now: the one from an earlier write of this
                    // prefix if there is one, otherwise the durable one.
                    Subtract(prefixSum,
                             known != prefixShare.end() ? known->second : ShareNow(page));
                    const StateSum share = Share(page, PageWith(page, applied));
                    Add(prefixSum, share);
                    prefixShare[page] = share;
                }
            }
        }
        if (state.kind == StateKind::Prefix) {
            state.sum = prefixSum;
            continue;
        }
        // Every other state differs from the durable ones (or the whole
        // prefix) in the pages of a few writes.
        const bool fromPrefix = state.kind == StateKind::AllButOne || torn;
        StateSum sum = fromPrefix ? prefixSum : m_durableSum;
        // A set, because two writes may share a page, and exchanging its share twice would spoil
        // the sum.
        std::set<PageKey> pages;
        if (torn) {
            for (const KeptWrite& k : state.extra) {
                for (PageKey p : PagesOf(k.event)) pages.insert(p);
            }
        } else if (fromPrefix) {
            // Leaving this write out can change its own pages only; the rest of the prefix stays
            // as summed.
            for (PageKey p : PagesOf(epoch.unflushed[state.skip])) pages.insert(p);
        } else {
            for (const KeptWrite& k : state.Kept(m_epochs, m_journal)) {
                for (PageKey p : PagesOf(k.event)) pages.insert(p);
            }
        }
        const Applied applied = AppliedIn(state);
        for (PageKey page : pages) {
            const auto known = prefixShare.find(page);
            Subtract(sum,
                     fromPrefix && known != prefixShare.end() ? known->second : ShareNow(page));
            Add(sum, Share(page, PageWith(page, applied)));
        }
        state.sum = sum;
    }
}

std::string StateBuilder::HashOf(const StateSum& sum, const std::string& rebootFlag) {
    std::string bytes(reinterpret_cast<const char*>(sum.lane), 16);
    // The reboot flag is part of the identity: equal eMMC bytes with flags 0 and 1 give different
    // hashes.
    bytes += "flag " + rebootFlag;
    const std::string digest = Hash16(bytes);
    return Hex(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

std::string StateBuilder::HashOf(const CrashState& state) const {
    return HashOf(state.sum, state.rebootFlag);
}

// Sums real files with the same shares as Identify, so the hashes can be compared. It reads just
// the pages the journal touches; a change elsewhere goes unnoticed.
StateSum StateBuilder::SumOf(const EmmcFiles& files) const {
    StateSum sum;
    for (const auto& entry : m_pages) {
        const PageKey page = entry.first;
        std::string file = files.whole;
        if (RoleOf(page) != 0) {
            const size_t p = static_cast<size_t>(RoleOf(page) - 1);
            // Role 2 takes separatePartitions[1]; a partition missing from the list reads as
            // zeros.
            file = p < files.separatePartitions.size() ? files.separatePartitions[p] : "";
        }
        std::string bytes = Resolves(file) ? ReadRange(file, StartOf(page), kPage) : "";
        bytes.resize(kPage, '\0');
        Add(sum, Share(page, bytes));
    }
    return sum;
}

std::string StateBuilder::HashOf(const EmmcFiles& files, const std::string& rebootFlag) const {
    return HashOf(SumOf(files), rebootFlag);
}

void StateBuilder::Write(const CrashState& state, const std::string& image) const {
    WriteWith(AppliedIn(state), image);
}

// Writes the eMMC with each write that became durable in any epoch, and none of those that were
// never flushed.
void StateBuilder::WriteDurable(const std::string& image) const {
    WriteWith(
        [this](size_t event) {
            return m_durableOrder[event] != SIZE_MAX ? m_journal.events[event].length : 0;
        },
        image);
}

void StateBuilder::WriteOverlay(const CrashState& state, const std::string& overlay) const {
    if (m_map.separatePartitions) {
        throw InksimError(overlay, "an overlay lies over one whole eMMC, not partition files");
    }
    const Applied applied = AppliedIn(state);
    std::ofstream out(overlay, std::ios::binary | std::ios::trunc);
    for (const auto& [page, info] : m_pages) {
        // One landed write is enough to put the page into the overlay, and it goes in whole, with
        // its starting bytes around the write.
        const bool changed = std::any_of(info.touches.begin(), info.touches.end(),
                                         [&](size_t event) { return applied(event) > 0; });
        if (!changed) continue;
        inkflash::fault::power::RecordEntry entry;
        entry.kind = 'W';
        entry.path = inkflash::kWholeEmmc;
        entry.program = "inksim";
        entry.position = static_cast<int64_t>(StartOf(page));
        entry.bytes = PageWith(page, applied);
        out << inkflash::fault::power::EncodeEntry(entry);
    }
    // Closing first flushes the buffer, so a failure on the last bytes also shows in the test
    // below.
    out.close();
    if (!out) throw InksimError(overlay, "cannot write the crash state's overlay");
}

void StateBuilder::WriteWith(const Applied& applied, const std::string& image) const {
    auto fileOf = [&](int role) { return role == 0 ? image : image + "." + kRoles[role]; };
    for (int role = 0; role < 3; ++role) {
        const std::string from = m_start + "/" + kRoles[role];
        if (Resolves(from)) {
            CopySparse(from, fileOf(role));
        } else if (role == 0) {
            // Emptied first, so that an image left from before cannot show through; the blank eMMC
            // is all zeros.
            WriteFile(image, "");
            Resize(image, m_map.emmcBytes);
        }
    }
    // Journal order again, so that where writes overlap the later one stays.
    for (size_t i = 0; i < m_journal.events.size(); ++i) {
        const JournalEvent& e = m_journal.events[i];
        const size_t n = e.isWrite ? applied(i) : 0;
        if (n == 0) continue;
        if (i % 64 == 0) CheckGoingOn();
        const Place at = PlaceOf(e.path, e.position);
        const std::string file = fileOf(at.role);
        // A partition without a start file gets its file at its first landed write.
        if (!Resolves(file)) WriteFile(file, "");
        inkflash::host::WriteAt(file, at.offset, m_journal.Bytes(e, 0, n));
    }
    // Writes past a partition file's end must not grow it.
    for (int role = 1; role < 3; ++role) {
        const std::string from = m_start + "/" + kRoles[role];
        if (Resolves(from) && Resolves(fileOf(role))) Resize(fileOf(role), FileSize(from));
    }
}

}  // namespace inksim
