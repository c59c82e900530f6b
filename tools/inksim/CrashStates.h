// What an eMMC can hold after a power cut, built from the record of the uncut
// run without running the updater up to the cut. Until a flush of its node
// returns, a write may or may not be on the medium, in any order; the states
// explored at a cut are a bounded choice of those (see docs/RELIABILITY.md).
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tools/inksim/Board.h"
#include "tools/inksim/Campaign.h"
#include "tools/inksim/Journal.h"

namespace inksim {

// One unflushed write kept by a crash state: whole, or only its first bytes.
struct KeptWrite {
    size_t event = 0;  // index into Journal::events
    size_t bytes = 0;
};

struct CrashState {
    int64_t cutEvent = 0;  // the power event the power failed in place of
    std::string kind;      // lost, alone, prefix, torn-first-sector, torn-all-but-last, random
    std::vector<size_t> durable;  // writes made durable by a flush before the cut
    std::vector<KeptWrite> kept;  // of the unflushed ones, those on the medium, in order
    int start = 1;
    std::string rebootFlag;
    size_t unflushed = 0;  // writes no flush had made durable at the cut
    // "writes 12, 13 persisted", "write 17 torn after 512 bytes", "every unflushed write lost"
    std::string Persisted(const Journal& journal) const;
};

// The crash states of a cut at power event `cutEvent` (from 1), as
// `choice` bounds them; the first one is always "lost".
std::vector<CrashState> StatesAtCut(const Journal& journal, int64_t cutEvent,
                                    const StatesChoice& choice, std::mt19937& random);

// Where the modelled device nodes lie among the eMMC's files: on a loop
// board the partitions are views of the whole eMMC; on a file-backed board
// files of their own.
struct DeviceMap {
    bool separatePartitions = false;
    uint64_t partitionStart[2] = {0, 0};  // bytes, on a loop board
    uint64_t emmcBytes = 0;
    // Bytes that differ between any two runs (mkdosfs's volume ID), left out
    // of a state's hash: role "emmc", "p1", "p2" and the range.
    std::vector<std::pair<std::string, ByteRange>> ignored;
};

// The pages of the eMMC that any write of the journal touches, over the
// eMMC the uncut run began with: a crash state is those pages with its
// writes applied, the rest of the eMMC as it began.
class StateBuilder {
  public:
    // `start` holds the starting eMMC's files as "emmc", "p1", "p2" (a
    // missing one is blank).
    StateBuilder(const Journal& journal, const DeviceMap& map, const std::string& start);

    // The modelled device's hash in the state (and the flag).
    std::string Hash(const CrashState& state) const;
    // The same hash of the eMMC a board holds now.
    std::string HashOf(const EmmcFiles& files, const std::string& rebootFlag) const;
    // The state's eMMC as IMAGE (and IMAGE.p1, IMAGE.p2 on a file-backed board).
    void Write(const CrashState& state, const std::string& image) const;

    // A state's pages (role and page number to bytes), to replay a start over.
    using PageMap = std::map<std::pair<std::string, uint64_t>, std::string>;
    PageMap StatePages(const CrashState& state) const { return Pages(state); }
    // The record of one start replayed over `pages`: true when every read it
    // made returns the same bytes here, and then `pages` holds what its writes
    // left. The programs are deterministic on the same inputs, so such a
    // start, on this state, does the same.
    bool Replays(const std::vector<JournalEvent>& start, PageMap& pages) const;
    std::string HashOfPages(const PageMap& pages) const { return HashPages(pages, ""); }
    bool SeparatePartitions() const { return m_map.separatePartitions; }
    const DeviceMap& Map() const { return m_map; }
    uint64_t Sectors() const { return m_map.emmcBytes / 512; }

  private:
    struct Place {
        std::string role;
        uint64_t offset;
    };
    Place PlaceOf(const std::string& path, int64_t position) const;
    std::map<std::pair<std::string, uint64_t>, std::string> Pages(const CrashState& state) const;
    std::string HashPages(const std::map<std::pair<std::string, uint64_t>, std::string>& pages,
                          const std::string& rebootFlag) const;

    const Journal& m_journal;
    DeviceMap m_map;
    std::string m_start;
    // The touched pages as the uncut run found them.
    std::map<std::pair<std::string, uint64_t>, std::string> m_base;
};

}  // namespace inksim
