// What an eMMC can hold after a power cut, built from the record of the uncut
// run without running the updater up to the cut. Until a flush of its node
// returns, a write may or may not be on the medium, in any order; the states
// explored at a cut are a bounded choice of those (see docs/RELIABILITY.md).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/Files.h"
#include "tools/inksim/Board.h"
#include "tools/inksim/Campaign.h"
#include "tools/inksim/Journal.h"

namespace inksim {

// One unflushed write kept by a crash state: whole, or only its first bytes.
struct KeptWrite {
    size_t event = 0;  // index into Journal::events
    size_t bytes = 0;
};

// The cuts between two flushes that returned 0 (or a start's beginning, or
// a change of the reboot flag): the writes made durable are the same at
// each, and those that no flush has made durable only grow, so every state
// of a cut in it is one of its last cut's, or the write at the cut torn.
struct Epoch {
    size_t firstCut = 0, lastCut = 0;  // event indices: the cut in place of that event
    size_t durable = 0;                // the first this many of Epochs::madeDurable
    std::vector<size_t> unflushed;     // at its last cut, in the order issued
    int start = 1;
    std::string rebootFlag;
};

struct Epochs {
    std::vector<Epoch> epochs;
    std::vector<size_t> madeDurable;     // writes, in the order flushes made them durable
    std::vector<size_t> epochOfCut;      // by event index
    std::vector<size_t> unflushedAtCut;  // by event index: a prefix of its epoch's unflushed
};
Epochs SplitIntoEpochs(const Journal& journal);

// A state's identity: a sum over the pages it changes of a digest of each,
// so that a state one write away from another is told from that one's.
struct StateSum {
    uint64_t lane[2] = {0, 0};
    bool operator==(const StateSum& o) const {
        return lane[0] == o.lane[0] && lane[1] == o.lane[1];
    }
};

// How a crash state came from the writes that no flush had made durable.
// Torn: a prefix with the write after it in part (a card without a cache).
enum class StateKind {
    Lost,
    Alone,
    Prefix,
    AllButOne,
    TornFirstSector,
    TornAllButLast,
    Random,
    Torn
};
// "lost", "alone", "prefix", "all-but-one", "torn-first-sector", "torn-all-but-last", "random",
// "torn"
const char* KindName(StateKind kind);

struct CrashState {
    int64_t cutEvent = 0;  // the first cut (power event) that leads to it
    StateKind kind = StateKind::Lost;
    size_t epoch = 0;
    // On the medium: the epoch's durable writes, the first `prefix` of its
    // unflushed ones but the one at `skip`, and `extra`.
    size_t prefix = 0;
    size_t skip = SIZE_MAX;
    std::vector<KeptWrite> extra;
    int start = 1;
    std::string rebootFlag;
    size_t unflushed = 0;  // writes no flush had made durable at its first cut
    StateSum sum;          // set by the builder
    // The unflushed writes on the medium, in the order issued.
    std::vector<KeptWrite> Kept(const Epochs& epochs, const Journal& journal) const;
    // "writes 12 to 40 persisted, ...", "write 17 torn after 512 bytes", "every unflushed write
    // lost"
    std::string Persisted(const Epochs& epochs, const Journal& journal) const;
};

// A state of an epoch and the cuts that lead to it: the cuts of the epoch
// (indices into its cuts, in order) from `firstCut` to `lastCut`.
struct EpochState {
    CrashState state;
    size_t firstCut = 0, lastCut = 0;
    bool own = false;  // what those cuts themselves leave, told in each cut's report
};

// The states of an epoch as `choice` bounds them, for the cuts given (event
// indices in the epoch, in order): "lost" first.
std::vector<EpochState> StatesOfEpoch(const Journal& journal, const Epochs& epochs, size_t epoch,
                                      const std::vector<size_t>& cuts, const StatesChoice& choice,
                                      std::mt19937& random);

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

// The states over the eMMC the uncut run began with: an overlay of the
// writes a state keeps, read from the journal's file when needed; memory
// holds a digest of each page the journal touches, not its bytes.
class StateBuilder {
  public:
    // `start` holds the starting eMMC's files as "emmc", "p1", "p2" (a
    // missing one is blank).
    StateBuilder(const Journal& journal, const DeviceMap& map, const std::string& start);

    const Epochs& EpochsOf() const { return m_epochs; }
    // The states' identities, walked epoch by epoch in order (each state's
    // `sum` is set); the hash names the state with its flag.
    void Identify(std::vector<EpochState>& states);
    std::string HashOf(const CrashState& state) const;
    static std::string HashOf(const StateSum& sum, const std::string& rebootFlag);
    // The sum of the eMMC a board holds now.
    StateSum SumOf(const EmmcFiles& files) const;
    // The same hash of the eMMC a board holds now.
    std::string HashOf(const EmmcFiles& files, const std::string& rebootFlag) const;
    // The state's eMMC as IMAGE (and IMAGE.p1, IMAGE.p2 on a file-backed board).
    void Write(const CrashState& state, const std::string& image) const;
    // The state as an overlay over the starting eMMC: each page it changes,
    // whole, as a write in the record's format (the block server's overlay).
    void WriteOverlay(const CrashState& state, const std::string& overlay) const;
    // The eMMC at the run's end: every write that a flush made durable
    // (a start's end loses the others).
    void WriteDurable(const std::string& image) const;

    // Pages: role (0 emmc, 1 p1, 2 p2) and number, as one key.
    using PageKey = uint64_t;
    static constexpr uint64_t kPageBytes = 4096;
    static PageKey KeyOf(int role, uint64_t page) {
        return (static_cast<uint64_t>(role) << 56) | page;
    }
    static int RoleOf(PageKey key) { return static_cast<int>(key >> 56); }
    // The page's first byte in its role's device.
    static uint64_t StartOf(PageKey key) { return (key & ((uint64_t{1} << 56) - 1)) * kPageBytes; }
    struct Place {
        int role;
        uint64_t offset;
    };
    Place PlaceOf(const std::string& path, int64_t position) const;
    // How many bytes of each write a state has on the medium (0: none).
    using Applied = std::function<size_t(size_t event)>;
    Applied AppliedIn(const CrashState& state) const;
    // The pages a write of the journal touches.
    std::vector<PageKey> PagesOf(size_t event) const;
    // A page's bytes with what `applied` keeps of the journal's writes.
    std::string PageWith(PageKey page, const Applied& applied) const;
    // A page's share of a state's sum, with these bytes on it.
    StateSum Share(PageKey page, const std::string& bytes) const;
    static void Add(StateSum& sum, const StateSum& share);
    static void Subtract(StateSum& sum, const StateSum& share);
    static std::string Digest(const std::string& bytes);

    bool SeparatePartitions() const { return m_map.separatePartitions; }
    const DeviceMap& Map() const { return m_map; }
    uint64_t Sectors() const { return m_map.emmcBytes / 512; }
    const Journal& JournalOf() const { return m_journal; }
    // The starting eMMC's files: "emmc", "p1", "p2".
    const std::string& StartFolder() const { return m_start; }
    // The starting eMMC's files are kept open while the states are built;
    // from here on they are opened by name at each read (a builder kept for
    // later holds no descriptors).
    void CloseStart();

  private:
    void WriteWith(const Applied& applied, const std::string& image) const;
    std::string BasePage(PageKey page) const;
    std::string Masked(PageKey page, std::string bytes) const;
    void MakeDurable(size_t upTo);
    StateSum ShareNow(PageKey page) const;  // of the durable writes so far

    const Journal& m_journal;
    DeviceMap m_map;
    std::string m_start;
    // The starting eMMC's files by role, open; null: missing (blank).
    std::unique_ptr<inkflash::host::OpenFile> m_startFiles[3];
    Epochs m_epochs;
    std::vector<size_t> m_durableOrder;  // by event: its place in madeDurable; SIZE_MAX: never
    // Per page the journal touches: the writes that touch it, in order, and
    // the digest of its bytes as the run found them.
    struct PageInfo {
        std::vector<size_t> touches;
        std::string base;
    };
    std::map<PageKey, PageInfo> m_pages;
    // The walk of Identify: the durable writes so far, and the digests of
    // the pages they changed.
    size_t m_durableSoFar = 0;
    std::map<PageKey, StateSum> m_durableShare;
    StateSum m_durableSum;
};

}  // namespace inksim
