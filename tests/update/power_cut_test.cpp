// Power cuts during a field update. The whole updater runs in a child process
// on a board whose eMMC keeps a volatile write cache (the fault injector's
// model): the power fails in place of one device write or flush, everything no
// flush made durable is lost, and the board starts the updater again, as it
// would after any reboot, until a run ends the update. At every cut the version
// record names no package version whose image is not wholly on the device, and
// at the end the devices and the reboot flag are those of a run without a cut.
//
// Every reboot, not only a cut, loses what the eMMC still held in its cache, so
// an updater that left anything unflushed at its end would be caught as well.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/BoardPaths.h"
#include "fault/FaultInjector.h"
#include "tests/support/Files.h"
#include "tests/support/Sandbox.h"
#include "tests/update/UpdaterHarness.h"
#include "update/updater.h"

namespace inkflash::test {
namespace {

using K = ModuleKind;

// The smallest eMMC that holds the reserved area, and a little more.
constexpr uint32_t kCutSectors = kReservedSectors + 2048;
constexpr int32_t kOld = 1;
constexpr int32_t kNew = 2;
// A board that reboots with nothing left to flush ends its run with this.
constexpr int kLeftVolatile = 87;
constexpr int kMaxRuns = 8;

struct Package {
    std::vector<Section> sections;
    uint64_t partitionBytes;
};

// A new boot image: the first pass ends in the mid-update reboot, the second
// pass follows on the next start.
const Package kSmall = {{{K::Boot, kNew, 1000},
                         {K::HardInfo, kNew, 700},
                         {K::RecKernel, kNew, 600},
                         {K::Kernel, kNew, 1500},
                         {K::Logo, kNew, 513},
                         {K::FileSystem, kNew, 300000}},
                        1u << 20};

const Package kLarge = {{{K::Boot, kNew, 40000},
                         {K::HardInfo, kNew, 20000},
                         {K::OEMInfo, kNew, 1000},
                         {K::RecKernel, kNew, 65536},
                         {K::RecFileSystem, kNew, 100000},
                         {K::Kernel, kNew, 50001},
                         {K::Logo, kNew, 10240},
                         {K::FileSystem, kNew, 3 * 262144 + 4321}},
                        4u << 20};

uint64_t PlaceOf(K kind) {
    const uint32_t fromEnd = Info(kind).offsetFromEnd;
    return fromEnd == 0 ? 0 : PlaceFromEnd(kCutSectors, fromEnd);
}

uint64_t RecordPlace() {
    return uint64_t{kCutSectors - kVersionRecordSectorFromEnd} * kSectorSize;
}

// What each run tells the test through memory shared across the fork.
struct RunReport {
    int64_t powerEvents;
    int64_t leftVolatile;
};
RunReport* g_report = nullptr;

void BoardReboots() {
    g_report->powerEvents = fault::PowerEvents();
    g_report->leftVolatile = fault::CutPower();
    if (g_report->leftVolatile != 0) _exit(kLeftVolatile);
}

struct UpdaterRun {
    int status = -1;  // exit status; kPowerCutStatus for a cut
    int64_t powerEvents = 0;
    std::string console;
};

// One start of the updater, as the board starts it; the power fails at the
// `cutAt`th power event of this run (0: not at all).
UpdaterRun StartUpdater(int64_t cutAt) {
    *g_report = {};
    const ChildStart start = StartUpdaterInChild([cutAt] {
        fault::CutPowerAt(cutAt);
        std::atexit(BoardReboots);
    });
    UpdaterRun run;
    run.status = start.status;
    run.powerEvents = g_report->powerEvents;
    run.console = start.console;
    return run;
}

struct DeviceState {
    std::string emmc;
    std::string p2;
    std::string rebootFlag;
    bool operator==(const DeviceState& o) const {
        return emmc == o.emmc && p2 == o.p2 && rebootFlag == o.rebootFlag;
    }
};

DeviceState ReadState() {
    return {ReadFile(kWholeEmmc), ReadFile(kFileSystemPartition), ReadFile(kRebootFlagAttribute)};
}

// Old images at every place and a record that names them; the package on the card.
void LayOutBoard(const Package& package) {
    ResizeEmmc(0);
    ResizeEmmc(uint64_t{kCutSectors} * kSectorSize);
    if (truncate(kFileSystemPartition, 0) != 0 ||
        truncate(kFileSystemPartition, static_cast<off_t>(package.partitionBytes)) != 0) {
        Die("truncate /dev/mmcblk0p2");
    }
    for (const Section& s : package.sections) {
        WriteAt(Info(s.kind).device, PlaceOf(s.kind), ImageBytes(s.kind, kOld, s.size));
    }
    Versions old;
    old.fill(kOld);
    WriteAt(kWholeEmmc, RecordPlace(), VersionRecordBytes(old));
    WriteFile(kRebootFlagAttribute, "0\n");
    WritePackageFile(kPackageOnCard, package.sections);
}

// The record may name the package's version only of an image that is wholly there.
::testing::AssertionResult RecordTellsTheTruth(const Package& package) {
    const Versions recorded =
        DecodeVersions(ReadRange(kWholeEmmc, RecordPlace(), kVersionRecordSize));
    for (const Section& s : package.sections) {
        if (recorded[static_cast<size_t>(s.kind)] != s.version) continue;
        if (ReadRange(Info(s.kind).device, PlaceOf(s.kind), static_cast<size_t>(s.size)) !=
            ImageBytes(s.kind, s.version, s.size)) {
            return ::testing::AssertionFailure()
                   << "the version record names " << Info(s.kind).label << " " << s.version
                   << ", whose image is not wholly on the device";
        }
    }
    return ::testing::AssertionSuccess();
}

// The devices an update of `package` must leave, built from the layout alone.
DeviceState Expected(const Package& package) {
    LayOutBoard(package);
    DeviceState state = ReadState();
    Versions versions;
    versions.fill(kOld);
    for (const Section& s : package.sections) {
        std::string& device = Info(s.kind).offsetFromEnd == 0 ? state.p2 : state.emmc;
        device.replace(PlaceOf(s.kind), static_cast<size_t>(s.size),
                       ImageBytes(s.kind, s.version, s.size));
        versions[static_cast<size_t>(s.kind)] = s.version;
    }
    state.emmc.replace(RecordPlace(), kVersionRecordSize, VersionRecordBytes(versions));
    state.rebootFlag = "0\n";
    return state;
}

struct Outcome {
    std::vector<UpdaterRun> runs;
    int cuts = 0;
    bool finished = false;
};

// Starts the updater on a fresh board until a run ends the update; the power
// fails at the given power events, each counted from the start after the
// previous cut (or from the first start).
Outcome Drive(const Package& package, std::vector<int64_t> cuts) {
    fault::Reset();
    LayOutBoard(package);
    fault::KeepWriteCache(kWholeEmmc);
    fault::KeepWriteCache(kFileSystemPartition);
    Outcome outcome;
    size_t nextCut = 0;
    int64_t untilCut = cuts.empty() ? 0 : cuts[0];
    while (outcome.runs.size() < kMaxRuns) {
        UpdaterRun run = StartUpdater(untilCut);
        outcome.runs.push_back(run);
        if (run.status == fault::kPowerCutStatus) {
            ++outcome.cuts;
            EXPECT_TRUE(RecordTellsTheTruth(package)) << "after cut " << outcome.cuts;
            untilCut = ++nextCut < cuts.size() ? cuts[nextCut] : 0;
            continue;
        }
        if (untilCut != 0) untilCut = std::max<int64_t>(1, untilCut - run.powerEvents);
        EXPECT_TRUE(RecordTellsTheTruth(package)) << "after run " << outcome.runs.size();
        // 0: the mid-update reboot; 1: the update's own end.
        if (run.status == 1) {
            outcome.finished = true;
            break;
        }
        if (run.status != 0) break;
    }
    return outcome;
}

std::string Describe(const Outcome& outcome) {
    std::ostringstream out;
    for (size_t i = 0; i < outcome.runs.size(); ++i) {
        out << "run " << i + 1 << ": status " << outcome.runs[i].status << ", "
            << outcome.runs[i].powerEvents << " power events\n"
            << outcome.runs[i].console << "\n";
    }
    return out.str();
}

class PowerCutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        RequireSandbox();
        g_report = static_cast<RunReport*>(mmap(nullptr, sizeof(RunReport), PROT_READ | PROT_WRITE,
                                                MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(g_report, MAP_FAILED);
    }
    void TearDown() override {
        fault::Reset();
        munmap(g_report, sizeof(RunReport));
    }

    // The uncut update: its end state, checked against the layout, and the
    // number of power events over all its runs.
    int64_t Reference(const Package& package, DeviceState& end) {
        const DeviceState expected = Expected(package);
        const Outcome outcome = Drive(package, {});
        EXPECT_TRUE(outcome.finished) << Describe(outcome);
        // The mid-update reboot, then the second pass.
        EXPECT_EQ(outcome.runs.size(), 2u) << Describe(outcome);
        end = ReadState();
        EXPECT_TRUE(end == expected) << Describe(outcome);
        int64_t events = 0;
        for (const UpdaterRun& run : outcome.runs) events += run.powerEvents;
        return events;
    }

    void ExpectSurvives(const Package& package, const std::vector<int64_t>& cuts,
                        const DeviceState& reference) {
        std::ostringstream name;
        for (int64_t cut : cuts) name << cut << " ";
        SCOPED_TRACE("power cuts at events " + name.str());
        const Outcome outcome = Drive(package, cuts);
        // A later cut may lie beyond what the restarts still have to do.
        EXPECT_GE(outcome.cuts, 1) << Describe(outcome);
        ASSERT_TRUE(outcome.finished) << Describe(outcome);
        EXPECT_TRUE(ReadState() == reference) << Describe(outcome);
        m_cutsSurvived += outcome.cuts;
        m_restarts += static_cast<int>(outcome.runs.size()) - 1;
    }

    void Report(const char* what, int64_t events) {
        std::printf("%s: %d power cuts survived, %d restarts, %lld power events per update\n", what,
                    m_cutsSurvived, m_restarts, static_cast<long long>(events));
        RecordProperty("cuts_survived", m_cutsSurvived);
    }

    int m_cutsSurvived = 0;
    int m_restarts = 0;
};

TEST_F(PowerCutTest, EveryWriteAndFlushOfASmallPackage) {
    DeviceState reference;
    const int64_t events = Reference(kSmall, reference);
    ASSERT_GT(events, 0);
    for (int64_t cut = 1; cut <= events; ++cut) ExpectSurvives(kSmall, {cut}, reference);
    Report("small package, a cut at every power event", events);
}

// Random points over a larger package, up to three cuts in a row: the restarts
// themselves are cut as well. INKFLASH_POWER_CUT_SEED picks other points.
TEST_F(PowerCutTest, RandomPointsOverALargerPackage) {
    DeviceState reference;
    const int64_t events = Reference(kLarge, reference);
    ASSERT_GT(events, 0);
    const char* seedText = std::getenv("INKFLASH_POWER_CUT_SEED");
    const unsigned seed = seedText != nullptr ? static_cast<unsigned>(std::atoi(seedText)) : 9u;
    std::mt19937 random(seed);
    std::uniform_int_distribution<int64_t> point(1, events);
    std::uniform_int_distribution<int> howMany(1, 3);
    for (int scenario = 0; scenario < 16; ++scenario) {
        std::vector<int64_t> cuts(static_cast<size_t>(howMany(random)));
        for (auto& cut : cuts) cut = point(random);
        ExpectSurvives(kLarge, cuts, reference);
    }
    std::printf("seed %u\n", seed);
    Report("larger package, random cuts", events);
}

}  // namespace
}  // namespace inkflash::test
