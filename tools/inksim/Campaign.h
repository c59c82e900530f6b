// Power cuts against an uncut run: one (inksim run --power-cut) or a
// campaign of them (inksim cuts), each from the same eMMC on a board of its
// own. At every cut and after every start the version record may name a
// package version only for an image that is wholly on the eMMC; at the end
// the eMMC, the record and the reboot flag must be those of the uncut run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tools/common/Json.h"
#include "tools/inksim/Board.h"
#include "tools/inksim/Identity.h"
#include "tools/inksim/PowerCut.h"
#include "tools/inksim/Readers.h"
#include "tools/inksim/Shard.h"
#include "tools/inksim/Starts.h"
#include "tools/inksim/Toolchain.h"

namespace inksim {

// Which crash states a cut leads to (docs/RELIABILITY.md has the model).
// Prefix: a card that completes each write before the next and keeps no
// cache (the emulated board's): every prefix of the writes, the last torn.
enum class StatesMode { Lost, Bounded, Random, Prefix };
struct StatesChoice {
    StatesMode mode = StatesMode::Bounded;
    int random = 0;                // Random: this many subsets of the unflushed writes per cut
    std::string Describe() const;  // "lost", "bounded", "random:8", "prefix"
};
// "lost", "bounded", "random:N" or "prefix"; throws UsageError naming --states.
StatesChoice ParseStates(const std::string& text);

// What the board does when the power comes back after a cut.
enum class AfterCut {
    Start,  // the updater starts again on every power-up (the card is in)
    Flag,   // only when the reboot flag is 1; else the reader boots its system
};

struct CutSetup {
    const ReaderType* readers = &SandboxReaders();
    Toolchain toolchain;
    BoardOptions board;  // emmcBytes: of a blank eMMC
    double timeoutSeconds = 600;
    double maxSeconds = kDefaultMaxSeconds;  // of each run
    std::string package;                     // put on the card
    bool factory = false;
    std::string emmc;  // every run starts from this image; blank when it does not exist
    int boots = 0;     // as `run --boots`
    AfterCut afterCut = AfterCut::Start;
};

// What a place holds of a package's image: all of it, what it held before
// the run, or neither.
enum class ImageOutcome { Whole, Torn, Untouched };
// "whole", "torn", "untouched"
const char* OutcomeName(ImageOutcome outcome);
// The outcome that OutcomeName names; throws InksimError naming `where` for another text.
ImageOutcome ParseOutcome(const std::string& name, const std::string& where);

// What became of each kind of the package right after the cut.
struct ImageState {
    std::string kind;  // "boot", "kn", ...
    ImageOutcome state = ImageOutcome::Untouched;
};

struct CutOutcome {
    PowerCutPlan plan;
    bool happened = false;  // a cut planned past the run's end never comes
    int cutStart = 0;       // the start the power failed in
    std::string what;       // where it fell, as the backend saw it
    std::string doing;      // the console's last line before the cut
    int64_t writesLost = -1;
    VersionView recordAfterCut;
    std::vector<ImageState> imagesAfterCut;
    int startsToRecover = 0;  // starts after the cut's
    bool finished = false;    // the run ended as an update ends, within the start limit
    bool endAsUncut = false;  // eMMC bytes, record and reboot flag
    std::string endDifference;
    std::vector<std::string> violations;  // broken promises; empty: none
    // One line a start: how it ended, the record and the images after it.
    std::vector<std::string> startStory;
    double seconds = 0;
    int starts = 0;
    int64_t powerEvents = -1;  // device writes and flushes over the run (sandbox)
    double startSeconds = 0;   // the starts' time
    std::string boardFolder;   // where the run's board was laid out
    // The sandbox failed twice on this cut (not the updater's doing); empty: never.
    std::string sandboxFault;
    // Right after the cut: the hash of the modelled device and the reboot
    // flag, where the uncut run's record lets it be taken (sandbox).
    std::string stateHash;
    // Crash states: the states the cut leads to (label, kind, what persisted).
    struct LeadsTo {
        std::string state, kind, persisted;
    };
    std::vector<LeadsTo> crashStates;
    bool memoised = false;   // a recovery taken from one already run
    std::string buildLine;   // the updater banner's build line (the uncut run)
    std::string keptBoard;   // a violating cut's board, kept (cuts --keep-board)
    std::string keptFrames;  // a violating cut's frames (cuts --frames)

    bool Clean() const { return violations.empty() && sandboxFault.empty(); }
};

struct Journal;
class StateBuilder;

// The record of the uncut run and what builds crash states from it.
struct Replay {
    std::unique_ptr<Journal> journal;
    std::unique_ptr<StateBuilder> builder;
    Replay();
    ~Replay();
};

// The uncut run, kept for comparing.
struct Reference {
    CutOutcome outcome;
    std::string folder;  // its end state: eMMC files and the reboot flag; start/: its start
    std::shared_ptr<Replay> replay;  // sandbox: the record of the run; else null
};

// What a campaign keeps of the cuts that show a violation (CutKeep.h).
struct CutKeeping {
    std::string boardsDir;  // the cuts' boards in DIR/CUT; empty: temporary folders
    bool keepBoards = false;
    std::string framesDir;  // the frames of a violating cut in DIR/CUT; empty: none
    bool outline = false;
};

// The uncut run; its end state goes to `folder`. Its board and frames are
// kept as a cut's are (under "uncut") when it shows a violation.
Reference RunReference(const CutSetup& setup, const std::string& folder,
                       const CutKeeping& keeping = {});

// One run with the power cut as `plan` says. `settings` gives the title,
// arguments and frames; `record` (may be null) gets the whole run; `echo`
// (may be null) the consoles; `saveTo` (may be empty) the eMMC at the end.
CutOutcome RunCut(const CutSetup& setup, const Reference& reference, const PowerCutPlan& plan,
                  RunSettings settings, FILE* echo, RunRecord* record, const std::string& saveTo);

// The lines the run report adds for a cut.
std::string FormatCutReport(const CutOutcome& outcome, const Reference& reference);

struct CampaignOptions {
    int every = 0;  // a cut at every K-th write (sandbox) or every K seconds (board)
    int count = 0;  // or this many at random points
    unsigned seed = 1;
    int jobs = 0;  // boards side by side; 0: one per core
    bool json = false;
    StatesChoice states;
    bool rerun = false;       // each cut a real run up to it, no crash states but "lost"
    int depth = 1;            // 2: also a cut at every write of each state's first recovery start
    size_t maxStates = 1000;  // --depth 2: at most this many distinct states of those cuts
    bool memo = true;         // a recovery whose first start repeats one already run is not run
    std::string replayState;  // --replay: write this state's eMMC to emmcOut, recover nothing
    std::string emmcOut;
    Shard shard;  // the share of the cuts to run
    CutKeeping keeping;
};

// A distinct crash state, recovered once for every cut that leads to it.
struct StateOutcome {
    std::string label;  // "S7"; "2:S7" in a merged campaign: S7 of shard 2
    std::string hash;
    int64_t firstCut = 0;  // the first cut that leads to it, and how
    std::string kind, persisted;
    int cuts = 0;  // the cuts that lead to it
    // Those cuts by the power event they fall at: ranges, from and to.
    std::vector<std::pair<int64_t, int64_t>> cutRanges;
    std::string rebootFlag;
    CutOutcome recovery;  // the record right after the cut, the starts, the end
    std::string parent;   // a cut during recovery: the state whose first recovery start was cut
    // The device writes and flushes of its recovery's first start, for --depth 2.
    std::shared_ptr<const Journal> firstStart;
    // What `--replay` names it in the campaign that found it (a merged
    // campaign's: its shard's, from 1; 0: this campaign's own).
    std::string replayLabel;
    int shard = 0;
};

// The cuts of a campaign over the reference run, on the backend's axis:
// device writes and flushes, or seconds.
std::vector<PowerCutPlan> CampaignCuts(const BackendCapabilities& can, const Reference& reference,
                                       const CampaignOptions& options);

// What a campaign ran, as each of its reports names it; cuts-merge joins
// only shards that agree on all of it.
struct CampaignIdentity {
    ToolStamp tool;
    FileIdentity package;
    FileIdentity emmc;  // path and sha256 empty: a blank eMMC of `size` bytes
    FileIdentity updater;
    std::string updaterBuild;  // the build line of its banner
};

struct CampaignResult {
    CampaignIdentity identity;
    Reference reference;
    std::vector<CutOutcome> cuts;
    std::time_t began = 0;
    double seconds = 0;
    int jobs = 0;
    bool replayed = false;  // crash states built from the record, not cut runs
    StatesChoice states;
    std::vector<StateOutcome> distinct;
    std::vector<StateOutcome> duringRecovery;  // --depth 2
    bool maxStatesReached = false;
    int64_t crashStates = 0;    // over all cuts, before de-duplication
    int recoveries = 0;         // recovery runs made
    int memoised = 0;           // recoveries taken from one already run
    std::string replayWritten;  // --replay: what was written
    Shard shard;
    size_t cutsInAll = 0;  // of every shard
    int depth = 1;
    // The campaign's arguments but its outputs (`cuts --package ...`): the
    // states are built again from them for --replay. A merged campaign has
    // each shard's, by shard from 1.
    std::vector<std::string> command;
    std::vector<std::vector<std::string>> shardCommands;
    bool Clean() const;
};

// Runs the reference, then the cuts side by side; a progress line goes to
// standard error when it is a terminal.
CampaignResult RunCampaign(const CutSetup& setup, const CampaignOptions& options);

std::string FormatCampaign(const CutSetup& setup, const CampaignResult& result);
// What the campaign ran, a line a fact: "tool: ...", "package: ...", "eMMC: ...", ...
std::string IdentityLines(const CampaignResult& result);

// ---- Pieces of the comparisons ----

// "boot whole, kn torn", "(none)".
std::string ImagesText(const std::vector<ImageState>& states);

// "whole" (the place holds the image), "untouched" (what it held before the
// run), else "torn".
ImageOutcome ImageStateOf(const std::string& now, const std::string& image,
                          const std::string& before);

struct ByteRange {
    uint64_t from, to;
};
// mkdosfs draws the FAT's volume ID from the clock, so no two formats agree
// there: its four bytes in the boot sector of the FAT at `partitionStart`.
std::vector<ByteRange> FatVolumeId(const std::string& file, uint64_t partitionStart);
// The first byte at which the files differ, outside `ignored` (a missing file
// or its end reads as zeros); -1: none.
int64_t FirstDifference(const std::string& a, const std::string& b,
                        const std::vector<ByteRange>& ignored);
std::string CampaignJson(const CutSetup& setup, const CampaignResult& result);
// One cut's outcome, as in the campaign's JSON.
tools::Json CutOutcomeJson(const CutOutcome& outcome);

}  // namespace inksim
