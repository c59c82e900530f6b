/*
 * Works out what each crash state leaves on the eMMC, without writing the state out: whether each
 * image of the package is whole, untouched or torn, and what the info block says. For each image a
 * tally counts the pages that differ from the package and those that differ from the starting
 * eMMC. Walk computes these once for each durable level, and JudgeAll copies and adjusts them by
 * the pages of the few writes a state adds or lacks. Judge then hands out the result by the
 * state's index, so JudgeAll must run first. A state whose images moved or do not fit gets no
 * verdict.
 */
#include "tools/inksim/StateVerdicts.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "common/ModuleKinds.h"
#include "storage/InfoBlock.h"
#include "tools/inksim/EmmcPlaces.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/InksimError.h"
#include "tools/inksim/Subprocess.h"

namespace inksim {
namespace {

constexpr uint64_t kPage = StateBuilder::kPageBytes;
constexpr uint64_t kSector = inkflash::kSectorSize;

// RecordWith fills in whole sectors from the first record's to the last one's; a record longer
// than its sector could reach past the pages it fills.
static_assert(inkflash::kVersionRecordSize <= kSector && inkflash::kOEMInfoRecordSize <= kSector &&
                  inkflash::kSerialNumberSize <= kSector,
              "each record of the info block lies in its sector");

// The state's "lost" sibling: its epoch's durable writes and nothing more.
CrashState DurableOf(size_t epoch) {
    CrashState state;
    state.epoch = epoch;
    return state;
}

// As an Applied, it says that no write landed, so PageWith gives the starting page.
size_t None(size_t) {
    return 0;
}

}  // namespace

StateVerdicts::StateVerdicts(const StateBuilder& builder, const std::vector<Section>& sections)
    : m_builder(builder), m_sections(sections) {
    if (!sections.empty()) {
        // One open file serves all sections: ShareOf reads each of them through the first
        // section's package. Without sections it stays null, and no loop reaches ShareOf.
        m_package = std::make_unique<inkflash::host::OpenFile>(sections.front().package, O_RDONLY);
    }
    const std::string start = builder.StartFolder();
    // In the order of the builder's roles, since Place::role indexes m_roleBytes.
    const char* const roles[] = {"emmc", "p1", "p2"};
    for (int role = 0; role < 3; ++role) {
        const std::string file = start + "/" + roles[role];
        if (Resolves(file)) m_roleBytes[role] = FileSize(file);
    }
    // Without a starting eMMC file, or with an empty one, the size comes from the map, as for the
    // blank image the builder writes.
    if (m_roleBytes[0] == 0) m_roleBytes[0] = builder.Map().emmcBytes;
    m_recordBefore = VersionsOf(start + "/emmc", builder.Sectors());
    // Last, because its scans need the package and the file sizes set above.
    Walk();
}

// Finds where each section's image lies under the given writes, in the order of m_sections. The
// partition table comes from page 0 as those writes leave it, so a rewritten table can move an
// image.
std::vector<StateVerdicts::Place> StateVerdicts::PlacesWith(const Applied& applied) const {
    std::vector<Place> places;
    std::vector<DosPartition> table;
    if (!m_builder.SeparatePartitions()) {
        table =
            ParseDosTable(m_builder.PageWith(StateBuilder::KeyOf(0, 0), applied).substr(0, 512));
    }
    for (const Section& s : m_sections) {
        Place at;
        if (s.kind->offsetFromEnd != 0) {
            at = {0, inkflash::PlaceFromEnd(m_builder.Sectors(), s.kind->offsetFromEnd)};
        } else if (m_builder.SeparatePartitions()) {
            // Partition 2 has a file of its own here, so the image starts at its byte 0 and no
            // table is needed.
            at = {2, 0};
        } else {
            for (const auto& p : table) {
                // The table counts in sectors: with 512-byte sectors, a start of 2048 gives offset
                // 1048576. If the table has no partition 2, the default place stays.
                if (p.number == 2) at = {0, p.start * kSector};
            }
        }
        places.push_back(at);
    }
    return places;
}

bool StateVerdicts::InFile(const Place& at, uint64_t size) const {
    // An image without a place counts as fitting, so that VerdictOf can still call it untouched; a
    // missing file, with size 0, fits nothing.
    if (at.role < 0) return true;
    const uint64_t bytes = m_roleBytes[at.role];
    return bytes != 0 && at.offset + size <= bytes;
}

// The page's part of the image's place, and its bytes there in the
// package and on the starting eMMC; n 0: the page lies outside.
StateVerdicts::Share StateVerdicts::ShareOf(const Section& s, const Place& at, PageKey page) const {
    const uint64_t first = StateBuilder::StartOf(page);
    // With 4096-byte pages and a 5000-byte image at 6144, the page at 4096 has in 2048 and n 2048,
    // and reads the image from its byte 0. The page at 8192 has in 0 and n 2952, and reads from
    // byte 2048.
    const uint64_t from = std::max(first, at.offset);
    const uint64_t to = std::min(first + kPage, at.offset + s.size);
    Share share;
    if (from >= to) return share;
    share.in = static_cast<size_t>(from - first);
    share.n = static_cast<size_t>(to - from);
    share.image =
        inkflash::host::ReadRange(*m_package, s.package, s.position + (from - at.offset), share.n);
    share.before = m_builder.PageWith(page, None).substr(share.in, share.n);
    return share;
}

StateVerdicts::Fit StateVerdicts::FitOf(const Share& share, PageKey page,
                                        const Applied& applied) const {
    Fit fit;
    if (share.n == 0) return fit;
    const std::string now = m_builder.PageWith(page, applied);
    // Both can hold at once, where the package has the same bytes as the starting eMMC; such a
    // page counts against neither.
    fit.image = now.compare(share.in, share.n, share.image) == 0;
    fit.before = now.compare(share.in, share.n, share.before) == 0;
    return fit;
}

// The tally with the page's bytes as `is` leaves them in place of `was`.
void StateVerdicts::Recount(const Section& s, PageKey page, const Applied& was, const Applied& is,
                            Tally& tally) const {
    const Share share = ShareOf(s, tally.at, page);
    const Fit before = FitOf(share, page, was), after = FitOf(share, page, is);
    // Adds the change alone: a page that now matches the package but did not before gives 0 - 1,
    // one page fewer. A page outside the image gives the same fit twice and changes nothing.
    tally.notImage += (after.image ? 0 : 1) - (before.image ? 0 : 1);
    tally.notBefore += (after.before ? 0 : 1) - (before.before ? 0 : 1);
}

std::vector<StateBuilder::PageKey> StateVerdicts::PagesIn(const Section& s, const Place& at,
                                                          const std::set<PageKey>& pages) const {
    std::vector<PageKey> in;
    // A size of 0 has no last byte, so the bound below would be wrong.
    if (at.role < 0 || s.size == 0) return in;
    // Needs keys that sort by role and then by page number, so that the image's pages form one run
    // in the set.
    const auto first = pages.lower_bound(StateBuilder::KeyOf(at.role, at.offset / kPage));
    const auto last =
        pages.upper_bound(StateBuilder::KeyOf(at.role, (at.offset + s.size - 1) / kPage));
    in.assign(first, last);
    return in;
}

// Counts an image from scratch, page by page. Needed for the starting eMMC and whenever an image
// moves; elsewhere Recount adjusts the counts.
StateVerdicts::Tally StateVerdicts::Scan(size_t section, const Place& at,
                                         const Applied& durable) const {
    const Section& s = m_sections[section];
    Tally tally;
    tally.at = at;
    tally.fits = InFile(at, s.size);
    // The counts stay 0 here; for an image that does not fit, VerdictOf looks at `fits` before it
    // looks at them.
    if (at.role < 0 || !tally.fits || s.size == 0) return tally;
    for (uint64_t p = at.offset / kPage; p <= (at.offset + s.size - 1) / kPage; ++p) {
        if (p % 256 == 0) CheckGoingOn();
        const PageKey page = StateBuilder::KeyOf(at.role, p);
        const Fit fit = FitOf(ShareOf(s, at, page), page, durable);
        tally.notImage += fit.image ? 0 : 1;
        tally.notBefore += fit.before ? 0 : 1;
    }
    return tally;
}

// The durable writes grow from epoch to epoch: only the pages of those
// that became durable change a tally, unless they move an image.
void StateVerdicts::Walk() {
    const Epochs& epochs = m_builder.EpochsOf();
    Applied before = None;
    std::vector<Place> places = PlacesWith(before);
    std::vector<Tally> tallies;
    // The counts for the eMMC before any write, which the epochs below build on.
    for (size_t i = 0; i < m_sections.size(); ++i) tallies.push_back(Scan(i, places[i], before));
    size_t done = 0;
    for (size_t e = 0; e < epochs.epochs.size(); ++e) {
        CheckGoingOn();
        const size_t level = epochs.epochs[e].durable;
        // Epochs in which nothing new became durable reuse the tallies as they are.
        if (level > done) {
            std::set<PageKey> changed;
            for (size_t d = done; d < level; ++d) {
                for (PageKey page : m_builder.PagesOf(epochs.madeDurable[d])) changed.insert(page);
            }
            const Applied now = m_builder.AppliedIn(DurableOf(e));
            // The table lies in page 0, so the places are worked out again only when that page
            // changed.
            const std::vector<Place> moved =
                changed.count(StateBuilder::KeyOf(0, 0)) != 0 ? PlacesWith(now) : places;
            for (size_t i = 0; i < m_sections.size(); ++i) {
                if (!(moved[i] == places[i])) {
                    // The old counts belong to the old place, so none of them can be carried over.
                    tallies[i] = Scan(i, moved[i], now);
                    continue;
                }
                size_t counted = 0;
                for (PageKey page : PagesIn(m_sections[i], places[i], changed)) {
                    if (++counted % 256 == 0) CheckGoingOn();
                    Recount(m_sections[i], page, before, now, tallies[i]);
                }
            }
            places = moved;
            // Must advance together with the tallies: Recount takes off what the pages counted
            // under `before`.
            before = now;
            done = level;
        }
        // Keyed by the durable count, not the epoch. Epochs with the same count have the same
        // tallies, and emplace keeps the first entry.
        m_levels.emplace(level, tallies);
    }
}

// Reads the info block as the given writes leave it, through an in-memory file as large as the
// eMMC, so the reader finds the records at their usual distance from the end. Pages outside the
// records stay holes and read as zeros.
VersionView StateVerdicts::RecordWith(const Applied& applied) const {
    const uint64_t sectors = m_builder.Sectors();
    const uint64_t from =
        inkflash::PlaceFromEnd(sectors, inkflash::kOEMInfoSectorFromEnd * kSector);
    // One past the last byte of the version record's sector, hence the `to - 1` in the loop.
    const uint64_t to =
        inkflash::PlaceFromEnd(sectors, inkflash::kVersionRecordSectorFromEnd * kSector) + kSector;
    const int fd = memfd_create("crash-state-record", MFD_CLOEXEC);
    if (fd < 0) throw InksimError("crash state's record", SystemReason());
    VersionView view;
    // If the file cannot be sized, `read` stays false, as for an info block that could not be
    // read.
    if (ftruncate(fd, static_cast<off_t>(m_roleBytes[0])) == 0) {
        for (uint64_t p = from / kPage; p <= (to - 1) / kPage; ++p) {
            const std::string bytes = m_builder.PageWith(StateBuilder::KeyOf(0, p), applied);
            if (p * kPage >= m_roleBytes[0]) break;
            // The last page may be partial: of 10240 bytes in 4096-byte pages, page 2 gets 2048,
            // so the write does not lengthen the file.
            const size_t n =
                static_cast<size_t>(std::min<uint64_t>(kPage, m_roleBytes[0] - p * kPage));
            if (pwrite(fd, bytes.data(), n, static_cast<off_t>(p * kPage)) !=
                static_cast<ssize_t>(n)) {
                close(fd);
                throw InksimError("crash state's record", SystemReason());
            }
        }
        view.read = inkflash::ReadInfoBlock(fd, sectors, view.block);
    }
    close(fd);
    return view;
}

std::set<StateBuilder::PageKey> StateVerdicts::PagesOfWrites(
    const std::vector<size_t>& events) const {
    // A set, so that a page shared by two writes is recounted once; twice would apply its change
    // twice.
    std::set<PageKey> pages;
    for (size_t event : events) {
        for (PageKey page : m_builder.PagesOf(event)) pages.insert(page);
    }
    return pages;
}

// The tallies with the pages' bytes as `is` leaves them in place of `was`.
void StateVerdicts::RecountAll(const std::set<PageKey>& pages, const Applied& was,
                               const Applied& is, std::vector<Tally>& tallies) const {
    // The tallies must hold the counts under `was`. Each image is looked up at its tally's own
    // place; one that moves is not followed here but refused in VerdictOf.
    for (size_t i = 0; i < m_sections.size(); ++i) {
        size_t counted = 0;
        for (PageKey page : PagesIn(m_sections[i], tallies[i].at, pages)) {
            if (++counted % 256 == 0) CheckGoingOn();
            Recount(m_sections[i], page, was, is, tallies[i]);
        }
    }
}

// What the tallies say of a state with these bytes; none where an image
// moved or a place runs past its file.
std::optional<StateVerdicts::Judged> StateVerdicts::VerdictOf(const std::vector<Tally>& tallies,
                                                              const Applied& mine,
                                                              bool tableTouched) const {
    std::vector<Place> places;
    for (const Tally& t : tallies) {
        if (!t.fits) return std::nullopt;
        places.push_back(t.at);
    }
    // A rewritten table that leaves the images where they were still gets a verdict.
    if (tableTouched && PlacesWith(mine) != places) return std::nullopt;
    Judged judged;
    for (size_t i = 0; i < m_sections.size(); ++i) {
        const Tally& t = tallies[i];
        // The order decides ties: an image equal to what was there before has both counts 0 and is
        // called whole. One with notImage 1 and notBefore 2 is torn.
        judged.images.push_back({m_sections[i].kind->tag, t.at.role < 0 ? ImageOutcome::Untouched
                                                          : t.notImage == 0 ? ImageOutcome::Whole
                                                          : t.notBefore == 0
                                                              ? ImageOutcome::Untouched
                                                              : ImageOutcome::Torn});
    }
    judged.record = RecordWith(mine);
    return judged;
}

// A prefix grows one write at a time, and a state that leaves one write of
// the whole prefix out differs from it in that write's pages: the states
// of an epoch cost its writes' pages, not their square.
void StateVerdicts::JudgeAll(const std::vector<CrashState>& states) {
    // Takes states in any order, unlike StateBuilder::Identify; order affects just how often a
    // prefix is built again. Each state adds one entry to m_judged, empty where there is no
    // verdict, so the indexes match those of `states`.
    const Epochs& epochs = m_builder.EpochsOf();
    const PageKey table = StateBuilder::KeyOf(0, 0);
    struct Prefix {
        size_t epoch = SIZE_MAX, length = 0;
        bool tableTouched = false;
        std::vector<Tally> tallies;
    } prefix;
    m_judged.clear();
    for (const CrashState& state : states) {
        CheckGoingOn();
        const Epoch& epoch = epochs.epochs[state.epoch];
        const std::vector<Tally>& durable = m_levels.at(epoch.durable);
        const Applied mine = m_builder.AppliedIn(state);
        const bool fromPrefix =
            state.kind == StateKind::Prefix || state.kind == StateKind::AllButOne;
        // These start from the durable tallies of their epoch and recount the pages of the writes
        // they keep.
        if (!fromPrefix) {
            std::vector<size_t> kept;
            for (const KeptWrite& k : state.Kept(epochs, m_builder.JournalOf()))
                kept.push_back(k.event);
            const std::set<PageKey> pages = PagesOfWrites(kept);
            std::vector<Tally> tallies = durable;
            RecountAll(pages, m_builder.AppliedIn(DurableOf(state.epoch)), mine, tallies);
            m_judged.push_back(VerdictOf(tallies, mine, pages.count(table) != 0));
            continue;
        }
        // Another epoch or a shorter prefix starts again from that epoch's durable tallies.
        if (prefix.epoch != state.epoch || state.prefix < prefix.length) {
            prefix = {state.epoch, 0, false, durable};
        }
        for (; prefix.length < state.prefix; ++prefix.length) {
            // The two differ in one write, the one at index prefix.length, so its pages are the
            // only ones to recount.
            CrashState was = DurableOf(state.epoch), is = DurableOf(state.epoch);
            was.prefix = prefix.length;
            is.prefix = prefix.length + 1;
            const std::set<PageKey> pages = PagesOfWrites({epoch.unflushed[prefix.length]});
            // Stays true for the rest of the prefix, since a later write elsewhere does not undo a
            // change to the table.
            prefix.tableTouched = prefix.tableTouched || pages.count(table) != 0;
            RecountAll(pages, m_builder.AppliedIn(was), m_builder.AppliedIn(is), prefix.tallies);
        }
        if (state.kind == StateKind::Prefix) {
            m_judged.push_back(VerdictOf(prefix.tallies, mine, prefix.tableTouched));
            continue;
        }
        CrashState whole = DurableOf(state.epoch);
        // The prefix without a gap, which is what the running tallies count; `mine` lacks the
        // skipped write.
        whole.prefix = prefix.length;
        // A copy, so that leaving one write out does not disturb the prefix for the states after
        // this one.
        std::vector<Tally> tallies = prefix.tallies;
        RecountAll(PagesOfWrites({epoch.unflushed[state.skip]}), m_builder.AppliedIn(whole), mine,
                   tallies);
        m_judged.push_back(VerdictOf(tallies, mine, prefix.tableTouched));
    }
}

bool StateVerdicts::Judge(size_t state, CutOutcome& outcome) const {
    // On false, `outcome` is left as it was, and the caller has to find the verdict another way.
    if (state >= m_judged.size() || !m_judged[state]) return false;
    TellRightAfterTheCut(m_sections, m_recordBefore, m_judged[state]->record,
                         m_judged[state]->images, outcome);
    return true;
}

}  // namespace inksim
