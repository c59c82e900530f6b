/*
 * Runs an update on a board of its own, with or without a power cut, and gathers in one CutOutcome
 * how it ended and what it broke. RunFrom is the path they share: LayOutBoard fills the reader,
 * RunStarts gets AfterStart as its callback, and JudgeEnd measures the end. The uncut run has to
 * come first, because later runs need the starting eMMC, the end and, where writes are recorded,
 * the journal it leaves in the reference folder. Findings are added to the outcome's violations
 * and do not stop the run.
 */
#include "tools/inksim/Recovery.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/BoardPaths.h"
#include "tools/inksim/CrashStates.h"
#include "tools/inksim/CutKeep.h"
#include "tools/inksim/CutVerdicts.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/InksimError.h"
#include "tools/inksim/Memo.h"
#include "tools/inksim/Report.h"
#include "tools/inksim/Subprocess.h"
#include "tools/inksim/Verdict.h"

namespace inksim {

double SecondsSince(std::chrono::steady_clock::time_point began) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

namespace {

std::string StoryLine(const StartRecord& start, const VersionView& record,
                      const std::vector<ImageState>& states) {
    return "start " + std::to_string(start.number) + ": " + FormatEnding(start.result.ending) +
           "; record " + FormatVersions(record) + "; images " + ImagesText(states);
}

// A reboot with the flag at "1" asks for another start, so the update is not over yet. A reboot
// with another flag value, or a plain exit of whatever status, counts as an end.
bool Finished(const StartEnding& last) {
    return !last.powerCut && !last.timedOut && !last.signalled &&
           !(last.rebooted && last.rebootFlag == "1");
}

RunSettings SettingsFor(const CutSetup& setup, const std::string& title) {
    RunSettings settings;
    settings.title = title;
    // Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole string is taken as
    // the name.
    const std::string name = setup.package.substr(setup.package.rfind('/') + 1);
    settings.args = {setup.factory ? "1" : "0", inkflash::kCardFolder + name};
    settings.boots = setup.boots;
    // The run gets its own limit or what SecondsLeft() still allows, whichever is shorter. With a
    // limit of 60 s and 20 s left, it gets 20 s.
    settings.maxSeconds = std::min(setup.maxSeconds, SecondsLeft());
    return settings;
}

// Drops the caller's folder and its wish to keep the board or its frames, so that many runs do not
// share one place. What is to be kept is set up again by PrepareKeeping.
BoardOptions FreshBoard(BoardOptions board) {
    board.folder.clear();
    board.keep = false;
    board.frames = false;
    return board;
}

DeviceMap MapOf(const Backend& backend, const std::string& endFolder, bool factory) {
    DeviceMap map;
    const EmmcFiles files = backend.Emmc();
    map.separatePartitions = !files.separatePartitions.empty();
    map.emmcBytes = backend.EmmcSectors() * inkflash::kSectorSize;
    const std::string whole = endFolder + "/emmc";
    // A missing image of the whole device gives the parser an empty text. Partition numbers count
    // from 1 and the array from 0, so partition 2 lands in partitionStart[1]; numbers above 2 are
    // passed over.
    for (const auto& p : ParseDosTable(Resolves(whole) ? ReadRange(whole, 0, 512) : "")) {
        if (p.number >= 1 && p.number <= 2) {
            map.partitionStart[p.number - 1] = p.start * inkflash::kSectorSize;
        }
    }
    // The bytes of the FAT volume id go on the ignored list, which JournalDifference leaves out of
    // its comparison. With separate partition files they lie in "p1" from offset 0, otherwise in
    // "emmc" from the start of partition 1, so partitionStart has to be filled before this.
    if (factory) {
        const std::string role = map.separatePartitions ? "p1" : "emmc";
        const uint64_t at = map.separatePartitions ? 0 : map.partitionStart[0];
        for (const auto& r : FatVolumeId(endFolder + "/" + role, at))
            map.ignored.push_back({role, r});
    }
    return map;
}

// The starting eMMC with every journalled write that stayed on the medium
// is the uncut run's end, or something wrote the eMMC past the power model:
// "" when it is.
std::string JournalDifference(const StateBuilder& builder, const std::string& folder) {
    // Writes the journal's result beside the saved end of the uncut run and compares the two role
    // by role, as far as the files exist.
    const std::string image = folder + "/journalled";
    builder.WriteDurable(image);
    std::string found;
    for (const char* role : {"emmc", "p1", "p2"}) {
        const std::string mine = std::string(role) == "emmc" ? image : image + "." + role;
        const std::string end = folder + "/" + role;
        // A role is skipped only when both sides lack it. A file on one side alone still goes to
        // the comparison.
        if (!Resolves(mine) && !Resolves(end)) continue;
        std::vector<ByteRange> ignored;
        for (const auto& r : builder.Map().ignored) {
            if (r.first == role) ignored.push_back(r.second);
        }
        const int64_t at = FirstDifference(mine, end, ignored);
        // Only the first role that differs is reported, but the loop goes on so that the images
        // built for the other roles are deleted too.
        if (at >= 0 && found.empty()) {
            found =
                "unmodelled write: the starting eMMC with every journalled write applied "
                "differs from the uncut run's end from byte " +
                std::to_string(at) + " of " + role +
                (builder.JournalOf().events.empty() ? " (no device write was journalled)" : "");
        }
        if (Resolves(mine)) (void)unlink(mine.c_str());
    }
    return found;
}

bool HasWrite(const Journal& journal) {
    return std::any_of(journal.events.begin(), journal.events.end(),
                       [](const JournalEvent& e) { return e.isWrite; });
}

void KeepRecord(const Reader& reader, const CutSetup& setup, const Reference& reference,
                CutOutcome& outcome) {
    // Nothing is kept when the reader recorded nothing or the backend cannot record, in which case
    // RunReference made no Replay.
    if (reader.WriteRecord().empty() || !reference.replay) return;
    // The record is copied out of the reader first, since the reader is given back at the end of
    // the run while the journal serves the whole campaign.
    CopySparse(reader.WriteRecord(), reference.folder + "/journal");
    *reference.replay->journal = ReadJournal(reference.folder + "/journal");
    // MapOf and JournalDifference read the uncut run's end images from the reference folder, so
    // SaveEnd must have run before. The builder is given the Replay's own journal, which is why
    // that is filled first.
    reference.replay->builder = std::make_unique<StateBuilder>(
        *reference.replay->journal, MapOf(reader, reference.folder, setup.factory),
        reference.folder + "/start");
    const std::string difference = JournalDifference(*reference.replay->builder, reference.folder);
    if (!difference.empty()) {
        outcome.violations.push_back(difference);
    } else if (reader.Capabilities().blockLog && !HasWrite(*reference.replay->journal)) {
        // Below the updater every write of the run reaches the journal: none
        // at all means the journal saw nothing, not that nothing was written.
        outcome.violations.push_back(
            "unmodelled write: the uncut run's block journal holds no write at all");
    }
}

// One run under way: its board, the package's sections, the eMMC it began
// with, and what it has found so far.
struct Run {
    Run(const CutSetup& s, const Reference& r, const StartPoint& f)
        : setup(s), reference(r), from(f) {}
    // These three are borrowed, so the caller's objects must outlive the Run.
    const CutSetup& setup;
    const Reference& reference;
    const StartPoint& from;
    bool isReference = false;
    std::unique_ptr<Reader> reader;
    std::vector<Section> sections;
    // Together with recordBefore, this is the state from before the update that the later checks
    // compare with. For a cut run or a crash state it is still the campaign's starting eMMC, not
    // what this board was loaded with.
    EmmcCopy before;
    VersionView recordBefore;
    CutOutcome outcome;
};

// A crash state onto the reader: an overlay of the pages it changes over
// the campaign's starting eMMC where the reader serves one, else its image.
void LoadState(Reader& reader, const StateBuilder& builder, const CrashState& state,
               const std::string& referenceFolder, const std::string& folder) {
    // The overlay path needs both a reader that can serve one and the saved whole-device image.
    // Without either, the full image is written out and loaded.
    const std::string start = referenceFolder + "/start/emmc";
    if (reader.Capabilities().servesOverlays && Resolves(start)) {
        builder.WriteOverlay(state, folder + "/overlay");
        reader.LoadOverlay(start, folder + "/overlay");
        return;
    }
    builder.Write(state, folder + "/emmc.img");
    reader.LoadImage(folder + "/emmc.img");
}

void LayOutBoard(Run& run, const PowerCutPlan& plan, const RunSettings& settings, FILE* echo) {
    const CutSetup& setup = run.setup;
    BoardOptions board = setup.board;
    const std::string image = run.from.image.empty() ? setup.emmc : run.from.image;
    const bool existing = !image.empty() && Resolves(image);
    // The device takes the size of the image it will hold, and this must be settled before
    // OpenReader lays out the board. A crash state has no image file yet, so its size comes from
    // the builder's map.
    if (existing) board.emmcBytes = FileSize(image);
    if (run.from.state != nullptr) board.emmcBytes = run.reference.replay->builder->Map().emmcBytes;
    run.reader = OpenReader(*setup.readers, setup.toolchain, board, echo, setup.timeoutSeconds);
    Reader& reader = *run.reader;
    run.outcome.boardFolder = reader.Folder();
    if (run.from.state != nullptr) {
        LoadState(reader, *run.reference.replay->builder, *run.from.state, run.reference.folder,
                  run.from.stateFolder);
    } else if (existing) {
        reader.LoadImage(image);
    }
    if (!run.from.rebootFlag.empty()) reader.SetRebootFlag(run.from.rebootFlag);
    // The name is cut from the path in args[1], so the file on the card is the one the updater is
    // told to open. For a path ending in "/update.bin" it is "update.bin".
    PutPackageOnCard(reader, setup.package,
                     settings.args[1].substr(settings.args[1].rfind('/') + 1));
    // The uncut run's writes build the crash states; a recovery's reads
    // (and writes) decide which other states it stands for.
    if ((run.isReference && run.reference.replay) || run.from.record != nullptr) {
        reader.RecordWrites(run.from.record != nullptr);
    }
    // Armed after the image, the flag and the package are in place and before RunStarts is called.
    reader.ArmPowerCut(plan);
    run.sections = PackageSections(setup.package);
    // Every run is judged against the eMMC the campaign began with.
    const std::string start = run.reference.folder + "/start";
    // The uncut run takes the copy of its eMMC into the start folder, and every later run adopts
    // that same folder. This has to happen before the first start, or the copy would already hold
    // the updater's writes.
    if (run.isReference) {
        run.before.Take(reader.Emmc(), start);
    } else {
        run.before.Adopt(reader.Emmc(), start);
    }
    // Read from the saved start and not from the reader, whose eMMC may already hold a crash state
    // with a half-written record.
    run.recordBefore = VersionsOf(start + "/emmc", reader.EmmcSectors());
    run.outcome.plan = plan;
}

void LookRightAfterTheCut(Run& run, const std::string& flag) {
    CheckRightAfterTheCut(*run.reader, run.sections, run.before, run.recordBefore, run.outcome);
    const auto& replay = run.reference.replay;
    // The builder exists only once the uncut run has gone through KeepRecord, so without a
    // recorded journal the outcome has no state hash.
    if (replay && replay->builder) {
        run.outcome.stateHash = replay->builder->HashOf(run.reader->Emmc(), flag);
    }
}

// Runs as the afterStart callback of RunStarts and looks at the eMMC as that start left it. It
// only reads the board and adds to the outcome, so a violation here does not end the run.
void AfterStart(Run& run, const StartRecord& start) {
    Reader& reader = *run.reader;
    CutOutcome& outcome = run.outcome;
    const std::string name = "start " + std::to_string(start.number);
    outcome.startStory.push_back(
        StoryLine(start, ReadVersions(reader), ImageStates(run.sections, reader, run.before)));
    // A start that was cut is judged by LookRightAfterTheCut, which also takes the state's hash. A
    // start that ended by itself must leave a version record that fits the images, which is what
    // BrokenRecord checks.
    if (start.result.powerCut.happened) {
        LookRightAfterTheCut(run, start.result.ending.rebootFlag);
        outcome.cutStart = start.number;
        outcome.what = start.result.powerCut.what;
        outcome.writesLost = start.result.powerCut.writesLost;
        outcome.doing = LastConsoleLine(start.result.transcript);
    } else {
        for (const auto& broken : BrokenRecord(run.sections, run.recordBefore, ReadVersions(reader),
                                               ImageStates(run.sections, reader, run.before))) {
            outcome.violations.push_back("after " + name + ": " + broken);
        }
    }
    for (const auto& unmodelled : start.result.unmodelledWrites) {
        outcome.violations.push_back(name + ": " + unmodelled);
    }
    if (start.result.writesLostAtEnd > 0) {
        outcome.violations.push_back(
            name + " ended with " + std::to_string(start.result.writesLostAtEnd) +
            " writes that no flush had made durable; the reboot lost them");
    }
}

// How the run ended, against the plan and (but for the uncut run itself)
// the uncut run's end.
void JudgeEnd(Run& run, const RunRecord& starts) {
    Reader& reader = *run.reader;
    CutOutcome& outcome = run.outcome;
    // Without any start, the flag the run began with is still the current one.
    const std::string lastFlag =
        starts.starts.empty() ? run.from.rebootFlag : starts.starts.back().result.ending.rebootFlag;
    // A crash state the policy does not start the updater on is where the reader ends.
    outcome.finished = starts.starts.empty() || Finished(starts.starts.back().result.ending);
    // After a crash state every start is a recovery. Otherwise only those after the cut count: 4
    // starts with the cut in start 2 give 4 - 2 = 2. An uncut run gives 0.
    outcome.startsToRecover = run.from.afterCut  ? outcome.starts
                              : outcome.happened ? outcome.starts - outcome.cutStart
                                                 : 0;
    if (!outcome.finished) {
        outcome.violations.push_back("the run did not end as an update ends within " +
                                     std::to_string(starts.starts.size()) + " starts");
    }
    // These checks look at the eMMC alone, so they apply to the uncut run and the recoveries
    // alike, and also when the run did not finish.
    for (const auto& finding :
         ShortOfThePlan(PlanOf(run.setup, reader, run.before, run.recordBefore), run.sections,
                        ReadVersions(reader), ImageStates(run.sections, reader, run.before))) {
        outcome.violations.push_back(finding);
    }
    if (run.setup.factory) {
        const std::string fat = FatFinding(reader, reader.ScratchDir());
        if (!fat.empty()) outcome.violations.push_back(fat);
    }
    if (run.isReference) {
        // The build line comes from the first start's transcript; a run without starts leaves it
        // empty.
        if (!starts.starts.empty()) {
            outcome.buildLine = BannerBuildLine(starts.starts.front().result.transcript);
        }
        // The uncut run's verdict is inksim run's on the same inputs.
        const Verdict verdict = JudgeRun(starts);
        if (!verdict.finished) {
            outcome.violations.push_back("the uncut run did not finish: " + verdict.why);
        }
        // The end has to be saved before KeepRecord, which compares it with the journal and reads
        // the partition table from it.
        SaveEnd(reader, lastFlag, run.reference.folder);
        KeepRecord(reader, run.setup, run.reference, outcome);
        outcome.endAsUncut = true;
    } else {
        // Compared with what SaveEnd stored for the uncut run, the reboot flag included. An empty
        // text means the same end, and another text becomes the violation itself.
        outcome.endDifference =
            EndDifference(reader, lastFlag, run.reference.folder, run.setup.factory);
        outcome.endAsUncut = outcome.endDifference.empty();
        if (!outcome.endAsUncut) outcome.violations.push_back(outcome.endDifference);
    }
}

// Below the updater every read is journalled: the first start's reads, but
// of what it wrote itself, must be the crash state's bytes, or the board did
// not run on the state the verdicts are about.
void CheckServedState(const StateBuilder& builder, const CrashState& state, const Journal& record,
                      CutOutcome& outcome) {
    // A negative result means no read was off; otherwise it is the position of the byte that goes
    // into the message.
    const int64_t at = ReadsOffState(builder, state, record, {}, nullptr);
    if (at >= 0) {
        outcome.violations.push_back(
            "the board was not served the crash state: its first start read other bytes at "
            "byte " +
            std::to_string(at) + " of the eMMC");
    }
}

CutOutcome RunFrom(const CutSetup& setup, const Reference& reference, const PowerCutPlan& plan,
                   RunSettings settings, FILE* echo, RunRecord* record, const std::string& saveTo,
                   const StartPoint& from) {
    const auto began = std::chrono::steady_clock::now();
    Run run(setup, reference, from);
    // Kind::None alone is not enough: a recovery from a crash state has no cut planned either, but
    // its cut lies behind it. Taking it for the uncut run would overwrite the reference.
    run.isReference = plan.kind == PowerCutPlan::Kind::None && !from.afterCut;
    LayOutBoard(run, plan, settings, echo);
    Reader& reader = *run.reader;
    // For a crash state the cut happened before this run, so no start reports it. It is checked
    // here, before the first start can repair anything.
    if (from.afterCut) LookRightAfterTheCut(run, from.rebootFlag);
    settings.scratchDir = reader.ScratchDir();
    settings.afterCutByFlag = setup.afterCut == AfterCut::Flag;
    settings.afterStart = [&](const StartRecord& start) { AfterStart(run, start); };
    // Under AfterCut::Flag, a crash state whose flag is not "1" gets no start. `starts` then stays
    // empty, and JudgeEnd takes the state as it stands for the end.
    const bool startAgain =
        !from.afterCut || setup.afterCut == AfterCut::Start || from.rebootFlag == "1";
    const auto startsBegan = std::chrono::steady_clock::now();
    RunRecord starts;
    if (startAgain) starts = RunStarts(reader, settings, echo);
    run.outcome.startSeconds = SecondsSince(startsBegan);
    run.outcome.starts = static_cast<int>(starts.starts.size());
    run.outcome.powerEvents = reader.PowerEvents();
    if (record != nullptr) *record = starts;
    // Everything up to the saving of the image needs the reader, which goes with `run` when this
    // function returns.
    JudgeEnd(run, starts);
    if (from.record != nullptr && !reader.WriteRecord().empty()) {
        *from.record = ReadJournal(reader.WriteRecord(), true);
        // Only a block log holds every read, so only then can the reads prove which state the
        // board ran on.
        if (from.state != nullptr && reader.Capabilities().blockLog) {
            CheckServedState(*run.reference.replay->builder, *from.state, *from.record,
                             run.outcome);
        }
    }
    if (!saveTo.empty()) reader.SaveImage(saveTo);
    run.outcome.seconds = SecondsSince(began);
    return run.outcome;
}
}  // namespace

// A run on a board of its own; a sandbox fault runs it once more on a fresh
// board, and a second one is the outcome's, not a violation.
CutOutcome RunOnFreshBoard(const CutSetup& setup, const Reference& reference,
                           const PowerCutPlan& plan, const std::string& title,
                           const StartPoint& from, const CutKeeping* keeping,
                           const std::string& keptAs) {
    // Asked before a board is laid out, so a campaign that is to stop does not begin another run.
    CheckGoingOn();
    CutSetup each = setup;
    each.board = FreshBoard(setup.board);
    std::string fault;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Each attempt gets its own copy of the setup and new settings. Nothing prepared for the
        // first attempt carries over, and the time limit is taken from what is left now.
        CutSetup run = each;
        RunSettings settings = SettingsFor(setup, title);
        if (keeping != nullptr) PrepareKeeping(*keeping, keptAs, run, settings);
        try {
            CutOutcome outcome =
                RunFrom(run, reference, plan, settings, nullptr, nullptr, "", from);
            if (keeping != nullptr) SettleKeeping(*keeping, settings, outcome);
            // A crash state the updater never started on made no frames.
            if (!outcome.keptFrames.empty() && !Resolves(outcome.keptFrames)) {
                outcome.keptFrames.clear();
            }
            return outcome;
        } catch (const SandboxFault& e) {
            // Only a SandboxFault leads to a second attempt; other exceptions go to the caller.
            // The text of the latest fault replaces the earlier one.
            fault = e.what();
        }
    }
    // Reached after two faults. Apart from the plan and the fault, the fields keep their defaults,
    // so callers must look at sandboxFault before they read a verdict from it.
    CutOutcome outcome;
    outcome.plan = plan;
    outcome.sandboxFault = fault;
    return outcome;
}

// The journal exists from the start, so KeepRecord can assign into it, and its address stays the
// same for the builder when the Replay is passed around.
Replay::Replay() : journal(std::make_unique<Journal>()) {}
Replay::~Replay() = default;

Reference RunReference(const CutSetup& setup, const std::string& folder,
                       const CutKeeping& keeping) {
    Reference reference;
    reference.folder = folder;
    // Must be set before the run: LayOutBoard turns recording on only if there is a Replay, and
    // KeepRecord fills it through the shared pointer although the Reference is const there.
    if (setup.readers->capabilities->recordsWrites) reference.replay = std::make_shared<Replay>();
    reference.outcome =
        RunOnFreshBoard(setup, reference, PowerCutPlan{}, "uncut run", {}, &keeping, "uncut");
    // Without an uncut run there is nothing to judge the cuts against, so here a fault is thrown
    // and not left in the outcome.
    if (!reference.outcome.sandboxFault.empty()) {
        throw SandboxFault("the uncut run", reference.outcome.sandboxFault);
    }
    return reference;
}

// Uses the caller's board options as they are and makes one attempt, so a SandboxFault reaches the
// caller. The empty StartPoint means the campaign's eMMC and no earlier cut.
CutOutcome RunCut(const CutSetup& setup, const Reference& reference, const PowerCutPlan& plan,
                  RunSettings settings, FILE* echo, RunRecord* record, const std::string& saveTo) {
    return RunFrom(setup, reference, plan, std::move(settings), echo, record, saveTo, {});
}

}  // namespace inksim
