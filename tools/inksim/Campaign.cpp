/*
 * Cuts the power at many points of an update and collects how the reader recovers. RunCampaign
 * makes one uncut run, whose events or duration give CampaignCuts its points, and takes its shard
 * of them. With a record of that run, ReplayCuts builds the crash states, recovers the distinct
 * ones and hands the results back to the cuts; otherwise RerunCuts runs the update again for each
 * cut. Both share the work among threads through SideBySide, each item writing its own slot of the
 * result. Cuts during recovery come last, because they build on the writes of the first
 * recoveries.
 */
#include "tools/inksim/Campaign.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "tools/inksim/CrashStates.h"
#include "tools/inksim/CutKeep.h"
#include "tools/inksim/CutStates.h"
#include "tools/inksim/CutVerdicts.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/InksimError.h"
#include "tools/inksim/Memo.h"
#include "tools/inksim/Progress.h"
#include "tools/inksim/Recovery.h"
#include "tools/inksim/StateVerdicts.h"
#include "tools/inksim/Subprocess.h"

namespace inksim {

// Gives the spelling that ParseStates reads, so the text in a report can be passed to --states
// again: 50 random states become "random:50".
std::string StatesChoice::Describe() const {
    if (mode == StatesMode::Lost) return "lost";
    if (mode == StatesMode::Random) return "random:" + std::to_string(random);
    if (mode == StatesMode::Prefix) return "prefix";
    return "bounded";
}

StatesChoice ParseStates(const std::string& text) {
    StatesChoice choice;
    if (text == "lost") {
        choice.mode = StatesMode::Lost;
        return choice;
    }
    // A default StatesChoice stands for bounded, so nothing has to be set.
    if (text == "bounded") return choice;
    if (text == "prefix") {
        choice.mode = StatesMode::Prefix;
        return choice;
    }
    if (text.rfind("random:", 0) == 0) {
        char* end = nullptr;
        const long n = std::strtol(text.c_str() + 7, &end, 10);
        // All of the text after "random:" must be digits that strtol accepts: "random:5x" stops at
        // the x, and "random:" alone gives 0, below the range. An overflowing number comes back as
        // the largest long and fails the upper bound, which also makes the cast to int lossless.
        if (*end == '\0' && n >= 1 && n <= 100000) {
            choice.mode = StatesMode::Random;
            choice.random = static_cast<int>(n);
            return choice;
        }
    }
    throw UsageError("--states",
                     "'" + text + "' is not lost, bounded, random:N (N from 1) or prefix");
}
std::vector<PowerCutPlan> CampaignCuts(const BackendCapabilities& can, const Reference& reference,
                                       const CampaignOptions& options) {
    std::vector<PowerCutPlan> cuts;
    // Seeded from the options, so the same seed and the same uncut run give the same cuts.
    std::mt19937 random(options.seed);
    // The timed cuts of a real run are for --rerun; by replay the cuts fall
    // at the writes and flushes of the record, the board's block journal too.
    if (can.cutStyle == CutStyle::AtDeviceWrites || (!options.rerun && reference.replay)) {
        const int64_t events = reference.outcome.powerEvents;
        std::set<int64_t> points;
        if (options.count > 0) {
            // With no events the upper bound is raised to 1, because the distribution needs a
            // range that is not empty; the loop below then draws nothing.
            std::uniform_int_distribution<int64_t> point(1, std::max<int64_t>(events, 1));
            // Draws until there are enough different points. The target is capped at the number of
            // events, or the loop could not end: 50 asked of a run with 12 events gives all 12.
            while (static_cast<int64_t>(points.size()) < std::min<int64_t>(options.count, events)) {
                points.insert(point(random));
            }
        } else {
            // The step has to be above zero. A step of 10 over 35 events cuts at 10, 20 and 30.
            for (int64_t n = options.every; n <= events; n += options.every) points.insert(n);
        }
        // The set has already sorted the points and removed duplicates, so the plans come in the
        // order of the run.
        for (int64_t n : points) cuts.push_back({PowerCutPlan::Kind::Write, n, 0});
        return cuts;
    }
    // Time cuts over the uncut run's span, to a tenth of a second.
    const double span = reference.outcome.startSeconds;
    // Whole tenths make close times fall together: 3.08 s and 3.14 s both become 31, one cut at
    // 3.1 s. Random times may therefore give fewer cuts than were asked for.
    std::set<int64_t> tenths;
    if (options.count > 0) {
        // The upper end is at least 1.0, which keeps the range valid for a run shorter than the
        // lower end of half a second.
        std::uniform_real_distribution<double> point(0.5, std::max(span, 1.0));
        for (int i = 0; i < options.count; ++i) tenths.insert(std::llround(point(random) * 10));
    } else {
        for (double t = options.every; t < span; t += options.every)
            tenths.insert(std::llround(t * 10));
    }
    for (int64_t t : tenths) cuts.push_back({PowerCutPlan::Kind::Time, 0, double(t) / 10});
    return cuts;
}

// The distinct states are not asked here: their findings count through the cuts that
// FillCutFromStates copied them into. States from cuts during recovery belong to no entry of
// `cuts` and are asked on their own.
bool CampaignResult::Clean() const {
    if (!reference.outcome.Clean()) return false;
    for (const auto& c : cuts) {
        if (!c.Clean()) return false;
    }
    for (const auto& s : duringRecovery) {
        if (!s.recovery.Clean()) return false;
    }
    return true;
}

namespace {

// `work(i)` for i below `count`, on `jobs` threads, and `done(i, clean)`
// after each, one at a time; the first exception ends the rest and is
// thrown again.
void SideBySide(size_t count, int jobs, const std::function<bool(size_t)>& work,
                const std::function<void(size_t, bool)>& done) {
    std::atomic<size_t> next{0};
    std::mutex progress;
    std::exception_ptr failure;
    auto worker = [&] {
        // The atomic counter hands each index to one worker, so items start in order but may
        // finish in any order.
        for (size_t i; (i = next++) < count;) {
            bool clean = true;
            try {
                // Asked before each item, so a stop or the end of the run's time is noticed
                // between items and leaves by the same path as a failure.
                CheckGoingOn();
                // Runs outside the lock: `work` must keep to its own item's data or to data that
                // guards itself.
                clean = work(i);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(progress);
                if (!failure) failure = std::current_exception();
                // No worker gets another index after this; those in the middle of an item finish
                // it first.
                next = count;
                return;
            }
            const std::lock_guard<std::mutex> lock(progress);
            // Called under the lock, so `done` can update plain counters, as CutsOfStates does.
            done(i, clean);
        }
    };
    std::vector<std::thread> workers;
    for (int j = 0; j < jobs; ++j) workers.emplace_back(worker);
    // All workers must be joined before the exception goes on, since they use this function's
    // locals by reference.
    for (auto& w : workers) w.join();
    if (failure) std::rethrow_exception(failure);
}

// The same with a progress line of `count` cuts, one an item.
void CutsSideBySide(size_t count, int jobs, const std::function<bool(size_t)>& work) {
    CutProgress meter(stderr, count, isatty(STDERR_FILENO) != 0);
    SideBySide(count, jobs, work, [&](size_t, bool clean) { meter.CutDone(clean); });
    meter.Finish();
}

// The cuts done as their states are recovered: a cut is done when every
// state it leads to is.
class CutsOfStates {
  public:
    CutsOfStates(const CutStates& states, size_t cuts)
        : m_states(states),
          m_left(cuts, 0),
          m_violating(cuts, false),
          m_meter(stderr, cuts, isatty(STDERR_FILENO) != 0) {
        // m_left holds, for each cut, how many states it still waits for. The ranges include both
        // ends: a state reached by cuts 0 to 2 and another by cut 2 alone give 1, 1 and 2.
        for (const auto& ranges : states.cutsOf) {
            for (const auto& [from, to] : ranges) {
                for (size_t i = from; i <= to; ++i) ++m_left[i];
            }
        }
        // A cut that leads to no state has nothing to wait for and counts as done from the start.
        for (size_t i = 0; i < cuts; ++i) m_done += m_left[i] == 0 ? 1 : 0;
    }
    // Walks the same ranges as the constructor, so each count comes down to exactly zero. A cut
    // with several bad states is counted once among those with violations. It takes no lock and
    // relies on SideBySide calling it one at a time.
    void StateDone(size_t d, bool clean) {
        for (const auto& [from, to] : m_states.cutsOf[d]) {
            for (size_t i = from; i <= to; ++i) {
                if (!clean && !m_violating[i]) {
                    m_violating[i] = true;
                    ++m_withViolations;
                }
                if (--m_left[i] == 0) ++m_done;
            }
        }
        m_meter.Progressed(m_done, m_withViolations, ++m_statesDone, m_states.first.size());
    }
    void Finish() { m_meter.Finish(); }

  private:
    const CutStates& m_states;
    std::vector<size_t> m_left;
    std::vector<bool> m_violating;
    CutProgress m_meter;
    size_t m_done = 0, m_withViolations = 0, m_statesDone = 0;
};

int JobsFor(const CampaignOptions& options, size_t work) {
    // hardware_concurrency may return 0 when the number is unknown.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Never more threads than items, and at least one: 8 cores with 3 states give 3 jobs, and no
    // states give 1.
    return static_cast<int>(std::min<size_t>(
        options.jobs > 0 ? static_cast<size_t>(options.jobs) : cores, std::max<size_t>(1, work)));
}

// What a cut's report shows: its "lost" state's recovery, and the findings
// of each state with findings that it leads to (told in full once, under
// the state, in the campaign's report).
void FillCutFromStates(CutOutcome& cut, const std::vector<StateOutcome>& distinct, size_t lost,
                       const std::vector<size_t>& withFindings) {
    const StateOutcome& own = distinct[lost];
    cut.recordAfterCut = own.recovery.recordAfterCut;
    cut.imagesAfterCut = own.recovery.imagesAfterCut;
    cut.startsToRecover = own.recovery.startsToRecover;
    cut.finished = own.recovery.finished;
    cut.endAsUncut = own.recovery.endAsUncut;
    cut.endDifference = own.recovery.endDifference;
    cut.starts = own.recovery.starts;
    cut.stateHash = own.hash;
    // Cuts that share a state share its time: 12 s over 4 cuts is 3 s each, so adding up the cuts
    // does not count the recovery four times.
    cut.seconds = own.recovery.seconds / std::max(1, own.cuts);
    // The cut's own state leads the list even when it has no findings, and is skipped below so
    // that it does not appear twice.
    std::vector<size_t> states{lost};
    for (size_t d : withFindings) {
        if (d != lost) states.push_back(d);
    }
    for (size_t d : states) {
        const StateOutcome& s = distinct[d];
        cut.crashStates.push_back({s.label, s.kind, s.persisted});
        for (const auto& v : s.recovery.violations) {
            cut.violations.push_back(s.label + " (" + s.kind + ": " + s.persisted + "): " + v);
        }
        // The field holds one fault, so the last state that has one decides it.
        if (!s.recovery.sandboxFault.empty()) cut.sandboxFault = s.recovery.sandboxFault;
    }
}

// By cut: the states with findings that it leads to.
std::vector<std::vector<size_t>> FindingsOfCuts(const CutStates& states,
                                                const CampaignResult& result) {
    std::vector<std::vector<size_t>> of(result.cuts.size());
    for (size_t d = 0; d < result.distinct.size(); ++d) {
        if (result.distinct[d].recovery.Clean()) continue;
        // A set, because the ranges of one state could name a cut twice and its findings would
        // then be told twice.
        std::set<size_t> cuts;
        for (const auto& [from, to] : states.cutsOf[d]) {
            for (size_t i = from; i <= to; ++i) cuts.insert(i);
        }
        for (size_t i : cuts) of[i].push_back(d);
    }
    return of;
}

// A reader with a failing battery loses power again: a cut at every device
// write and flush of each distinct state's first recovery start, each of
// its crash states recovered.
void CutDuringRecovery(const CutSetup& setup, const CampaignOptions& options,
                       const CutStates& first, const std::string& scratch, CampaignResult& result) {
    // Needs the first-start writes that RecoverState keeps at a depth of 2 or more, so it can only
    // follow RecoverDistinct.
    const RecoveryCutStates found = GatherRecoveryCutStates(options, first, scratch, result);
    CutsSideBySide(found.states.size(), result.jobs, [&](size_t i) {
        StateOutcome& state = result.duringRecovery[i];
        const std::string folder = scratch + "/" + state.label;
        MakeFolders(folder);
        // Each state names the builder it came from. The folder carries the state's label, so
        // workers do not write over each other's image.
        found.builders[found.states[i].first]->Write(found.states[i].second, folder + "/emmc.img");
        StartPoint from;
        from.image = folder + "/emmc.img";
        from.rebootFlag = found.states[i].second.rebootFlag;
        from.afterCut = true;
        from.label = state.label;
        state.recovery = RunOnFreshBoard(setup, result.reference, PowerCutPlan{},
                                         "recovery of " + state.label, from);
        // Removed as soon as the recovery ends, so about as many images lie on the disk as there
        // are jobs, not as many as there are states.
        RemoveTree(folder);
        return state.recovery.Clean();
    });
    result.recoveries += static_cast<int>(found.states.size());
}

// What the recoveries of the distinct states share: the memo, and what
// judges a memoised state by what the cut left on it.
struct Recoveries {
    Recoveries(const CutSetup& s, const CampaignOptions& o, const CutStates& states,
               const std::string& scratch, CampaignResult& result)
        : setup(s),
          options(o),
          states(states),
          scratch(scratch),
          result(result),
          sections(PackageSections(s.package)) {
        // Only a memoised state is judged through its overlay.
        if (!o.memo) return;
        // Reads the replay of the uncut run, so this struct is for a replayed campaign only. All
        // the judging from overlays is started here, before any worker runs.
        verdicts.emplace(*result.reference.replay->builder, sections);
        verdicts->JudgeAll(states.first);
    }
    const CutSetup& setup;
    const CampaignOptions& options;
    const CutStates& states;
    const std::string& scratch;
    CampaignResult& result;
    std::vector<Section> sections;
    std::optional<StateVerdicts> verdicts;  // of a memoised state, through its overlay
    Memo memo;
    // Atomic because workers count here from inside `work`, outside SideBySide's lock.
    std::atomic<int> memoised{0};
};

// A memoised state's findings right after the cut are its own; the rest is
// the start's. Its overlay tells them, or where it cannot, its image.
void JudgeRecalled(Recoveries& r, size_t d, const std::string& folder, StateOutcome& state) {
    // Recall filled the outcome from the run of another state. What the cut itself left can still
    // differ between the two, so that part is judged anew for this state.
    if (!r.verdicts->Judge(d, state.recovery)) {
        const CrashState& crash = r.states.first[d];
        const StateBuilder& builder = *r.result.reference.replay->builder;
        MakeFolders(folder);
        // The slower way: the state is written out as an image and checked against the eMMC the
        // uncut run started from and the versions found there.
        builder.Write(crash, folder + "/emmc.img");
        const StateFiles files(folder + "/emmc.img", builder.SeparatePartitions(),
                               builder.Sectors());
        EmmcCopy before;
        before.Adopt(files.Emmc(), r.result.reference.folder + "/start");
        CheckRightAfterTheCut(
            files, r.sections, before,
            VersionsOf(r.result.reference.folder + "/start/emmc", builder.Sectors()),
            state.recovery);
        RemoveTree(folder);
    }
    // The hash is put back to this state's own, and the folder is emptied because no board was
    // laid out for it.
    state.recovery.stateHash = state.hash;
    state.recovery.boardFolder.clear();
    ++r.memoised;
}

bool RecoverState(Recoveries& r, size_t d) {
    const StateBuilder& builder = *r.result.reference.replay->builder;
    const CrashState& crash = r.states.first[d];
    StateOutcome& state = r.result.distinct[d];
    const std::string folder = r.scratch + "/" + state.label;
    // A recalled state needs no board. Recall also fills in the first start's writes, so a
    // memoised state can take part in cuts during recovery.
    if (r.options.memo && r.memo.Recall(builder, crash, state.recovery, state.firstStart)) {
        JudgeRecalled(r, d, folder, state);
        return state.recovery.Clean();
    }
    MakeFolders(folder);
    Journal record;
    StartPoint from;
    // A pointer into the gathered states, which outlive all the workers.
    from.state = &crash;
    from.stateFolder = folder;
    from.rebootFlag = crash.rebootFlag;
    from.afterCut = true;
    from.label = state.label;
    // Its reads also show that the board was served the state.
    from.record = &record;
    state.recovery =
        RunOnFreshBoard(r.setup, r.result.reference, PowerCutPlan{}, "recovery of " + from.label,
                        from, &r.options.keeping, from.label);
    // The record's file stays open while a journal of it is kept: only for --depth 2.
    if (r.options.depth >= 2) state.firstStart = FirstStartWrites(record);
    // Kept only once the run is over and its first-start writes are gathered, so that a later
    // recall gets both.
    if (r.options.memo) r.memo.Keep(builder, crash, record, state.recovery, state.firstStart);
    RemoveTree(folder);
    return state.recovery.Clean();
}

// The cuts' own states ("lost") first: the others mostly differ from them
// only in writes that their recovery overwrites unread, and can take their runs.
void RecoverDistinct(Recoveries& r) {
    const auto& distinct = r.result.distinct;
    std::vector<bool> own(distinct.size(), false);
    for (size_t d : r.states.lostOf) {
        // SIZE_MAX marks a cut that has no "lost" state.
        if (d != SIZE_MAX) own[d] = true;
    }
    std::vector<size_t> order;
    for (int phase = 0; phase < 2; ++phase) {
        for (size_t d = 0; d < distinct.size(); ++d) {
            // Phase 0 takes the cuts' own states and phase 1 the others, each in rising order: if
            // states 1 and 3 of four are own, the order is 1, 3, 0, 2.
            if (own[d] == (phase == 0)) order.push_back(d);
        }
    }
    const auto lostStates = static_cast<size_t>(std::count(own.begin(), own.end(), true));
    CutsOfStates progress(r.states, r.result.cuts.size());
    // SideBySide joins its workers between the phases, so every own state's run is in the memo
    // before the first of the others looks for one.
    for (int phase = 0; phase < 2; ++phase) {
        const size_t from = phase == 0 ? 0 : lostStates;
        const size_t count = phase == 0 ? lostStates : order.size() - lostStates;
        SideBySide(
            count, r.result.jobs, [&](size_t i) { return RecoverState(r, order[from + i]); },
            [&](size_t i, bool clean) { progress.StateDone(order[from + i], clean); });
    }
    progress.Finish();
    r.result.memoised = r.memoised;
    // Only the states that ran on a board count: 120 distinct states with 45 memoised make 75
    // recoveries.
    r.result.recoveries = static_cast<int>(distinct.size()) - r.result.memoised;
}

void AnnounceReplay(const CampaignOptions& options, const std::vector<PowerCutPlan>& plans,
                    const CampaignResult& result) {
    fputs(CutsIntro(plans.size(), result.cutsInAll,
                    options.shard.Whole() ? "" : options.shard.Describe(), result.jobs,
                    result.reference.outcome.seconds)
              .c_str(),
          stderr);
    fprintf(stderr,
            "inksim cuts: %zu cuts, %lld crash states (%s), %zu distinct to recover, %d boards "
            "side by side\n",
            plans.size(), static_cast<long long>(result.crashStates),
            options.states.Describe().c_str(), result.distinct.size(), result.jobs);
}

void ReplayCuts(const CutSetup& setup, const CampaignOptions& options,
                const std::vector<PowerCutPlan>& plans, const std::string& scratch,
                CampaignResult& result) {
    fprintf(stderr,
            "inksim cuts: building the crash states of %zu cuts from the uncut run's journal\n",
            plans.size());
    const CutStates states = GatherCutStates(plans, options, result);
    // With a state to replay, that state is written out and the campaign ends here, with nothing
    // recovered.
    if (!options.replayState.empty()) {
        WriteReplayState(options, states, result);
        return;
    }
    result.jobs = JobsFor(options, result.distinct.size());
    AnnounceReplay(options, plans, result);
    Recoveries recoveries(setup, options, states, scratch, result);
    RecoverDistinct(recoveries);
    if (options.depth >= 2) CutDuringRecovery(setup, options, states, scratch, result);
    // Gathered after all the recoveries, since a state's findings are not known before then.
    const std::vector<std::vector<size_t>> findings = FindingsOfCuts(states, result);
    for (size_t i = 0; i < plans.size(); ++i) {
        // A cut without a "lost" state keeps what GatherCutStates gave it.
        if (states.lostOf[i] != SIZE_MAX) {
            FillCutFromStates(result.cuts[i], result.distinct, states.lostOf[i], findings[i]);
        }
    }
}

void RerunCuts(const CutSetup& setup, const CampaignOptions& options,
               const std::vector<PowerCutPlan>& plans, CampaignResult& result) {
    // Sized before the threads start: each worker then assigns its own element, and the vector
    // does not move under them.
    result.cuts.resize(plans.size());
    result.jobs = JobsFor(options, plans.size());
    fputs(CutsIntro(plans.size(), result.cutsInAll,
                    options.shard.Whole() ? "" : options.shard.Describe(), result.jobs,
                    result.reference.outcome.seconds)
              .c_str(),
          stderr);
    CutsSideBySide(plans.size(), result.jobs, [&](size_t i) {
        result.cuts[i] =
            RunOnFreshBoard(setup, result.reference, plans[i], "cut " + plans[i].Describe(), {},
                            &options.keeping, CutFolderName(plans[i]));
        return result.cuts[i].Clean();
    });
    // A real cut leaves a single state, and only if it happened: a timed cut can fall after its
    // run has already ended.
    for (const auto& c : result.cuts) result.crashStates += c.happened ? 1 : 0;
    result.recoveries = static_cast<int>(plans.size());
}

}  // namespace

CampaignResult RunCampaign(const CutSetup& setup, const CampaignOptions& options) {
    const auto began = std::chrono::steady_clock::now();
    // Set before the uncut run, so that run's time counts against the limit too.
    BoundCampaign(setup.maxSeconds);
    CampaignResult result;
    result.began = std::time(nullptr);
    const std::string scratch = TempFolder();
    struct Cleanup {
        std::string folder;
        // A destructor that threw while another exception was on its way would end the program, so
        // a failed removal is swallowed. This also clears what workers left behind when one of
        // them threw.
        ~Cleanup() {
            try {
                RemoveTree(folder);
            } catch (...) {
            }
        }
    } cleanup{scratch};
    result.identity.tool = StampNow();
    result.identity.package = IdentifyFile(setup.package);
    // Without an eMMC image there is no file to identify, and only the size of the blank eMMC is
    // recorded.
    result.identity.emmc = Resolves(setup.emmc) ? IdentifyFile(setup.emmc)
                                                : FileIdentity{"", "", setup.board.emmcBytes};
    result.identity.updater = IdentifyFile(setup.toolchain.updater);
    // The cuts are counted on the uncut run: until it ends, this is all to say.
    fputs("inksim cuts: the uncut run first, to count the cuts\n", stderr);
    result.reference = RunReference(setup, scratch + "/uncut", options.keeping);
    result.identity.updaterBuild = result.reference.outcome.buildLine;
    const std::vector<PowerCutPlan> all =
        CampaignCuts(*setup.readers->capabilities, result.reference, options);
    // The whole list is made first and then divided, so shards with the same seed and the same
    // count of events split one list between them, and cutsInAll stays the full number.
    const std::vector<PowerCutPlan> plans = ShardOf(all, options.shard);
    result.cutsInAll = all.size();
    result.shard = options.shard;
    result.states = options.states;
    result.depth = options.depth;
    result.replayed =
        !options.rerun && result.reference.replay && result.reference.replay->builder != nullptr;
    // Whether there is a record to build from is known only after the uncut run, so the option is
    // refused here.
    if (!result.replayed && !options.replayState.empty()) {
        throw UsageError("--replay",
                         "crash states are built from the record of the "
                         "uncut run, not with --rerun");
    }
    if (result.replayed) {
        ReplayCuts(setup, options, plans, scratch, result);
    } else {
        // Whatever states were asked for, a real cut shows just the one it leaves, and the report
        // has to say so.
        result.states = StatesChoice{StatesMode::Lost, 0};
        RerunCuts(setup, options, plans, result);
    }
    // A run that --max-time cut short is not the updater's doing: no report.
    CheckGoingOn();
    result.seconds = SecondsSince(began);
    return result;
}

}  // namespace inksim
