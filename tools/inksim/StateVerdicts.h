// What a cut left on a crash state (the version record and the package's
// images right after it), judged through the state's overlay over the
// starting eMMC, with no image of the state written out. The durable
// writes are judged once, epoch by epoch in order; a state adds only the
// pages of the unflushed writes it keeps beyond the durable ones or, for a
// prefix of them, beyond the prefix one write shorter.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/inksim/CrashStates.h"
#include "tools/inksim/CutVerdicts.h"

namespace inksim {

class StateVerdicts {
  public:
    StateVerdicts(const StateBuilder& builder, const std::vector<Section>& sections);

    // Judges the states in the order the builder found them: epoch by epoch,
    // each epoch's prefixes growing.
    void JudgeAll(const std::vector<CrashState>& states);
    // What CheckRightAfterTheCut finds on the image of the state at this
    // index of JudgeAll's. False, and the outcome untouched, where the
    // overlay cannot tell: the writes the state keeps move an image (a
    // partition table), or an image runs past its file.
    bool Judge(size_t state, CutOutcome& outcome) const;

  private:
    // An image's place: the role (0 emmc, 1 p1, 2 p2; -1 nowhere) and offset.
    struct Place {
        int role = -1;
        uint64_t offset = 0;
        bool operator==(const Place& o) const { return role == o.role && offset == o.offset; }
    };
    // A page's share of an image's place: does it hold the image's bytes,
    // the starting eMMC's?
    struct Fit {
        bool image = true, before = true;
    };
    // Per section: where it lies and how many of its pages miss each.
    struct Tally {
        Place at;
        bool fits = true;  // the place lies inside its file
        int64_t notImage = 0, notBefore = 0;
    };
    using Applied = StateBuilder::Applied;
    using PageKey = StateBuilder::PageKey;

    std::vector<Place> PlacesWith(const Applied& applied) const;
    bool InFile(const Place& at, uint64_t size) const;
    struct Share {
        size_t in = 0, n = 0;
        std::string image, before;
    };
    Share ShareOf(const Section& s, const Place& at, PageKey page) const;
    Fit FitOf(const Share& share, PageKey page, const Applied& applied) const;
    void Recount(const Section& s, PageKey page, const Applied& was, const Applied& is,
                 Tally& tally) const;
    std::vector<PageKey> PagesIn(const Section& s, const Place& at,
                                 const std::set<PageKey>& pages) const;
    Tally Scan(size_t section, const Place& at, const Applied& durable) const;
    void Walk();
    VersionView RecordWith(const Applied& applied) const;
    struct Judged {
        std::vector<ImageState> images;
        VersionView record;
    };
    std::set<PageKey> PagesOfWrites(const std::vector<size_t>& events) const;
    void RecountAll(const std::set<PageKey>& pages, const Applied& was, const Applied& is,
                    std::vector<Tally>& tallies) const;
    std::optional<Judged> VerdictOf(const std::vector<Tally>& tallies, const Applied& mine,
                                    bool tableTouched) const;

    const StateBuilder& m_builder;
    std::vector<Section> m_sections;
    std::unique_ptr<inkflash::host::OpenFile> m_package;  // the sections' bytes
    VersionView m_recordBefore;
    uint64_t m_roleBytes[3] = {0, 0, 0};  // 0: no such file
    // By the count of writes made durable (an epoch's `durable`): the tallies.
    std::map<size_t, std::vector<Tally>> m_levels;
    std::vector<std::optional<Judged>> m_judged;  // by state, from JudgeAll
};

}  // namespace inksim
