// Whole runs of the real updater on a simulated reader: every ending, the two
// passes with the mid-update reboot, the version and data rules, factory
// partitioning, and what a failed write leaves in the version record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "common/BoardPaths.h"
#include "tests/support/Files.h"
#include "tests/support/Golden.h"
#include "tests/update/UpdaterHarness.h"

namespace inkflash::test {
namespace {

using K = ModuleKind;

const Versions kOnes = {1, 1, 1, 1, 1, 1, 1, 1};

// Small images, in module order; the file system image spans more than one
// 256 KiB chunk.
constexpr PerKind<int32_t> kSizes = {1000, 700, 300, 1536, 2049, 4000, 513, 300000};

Section S(ModuleKind kind, int32_t version) {
    return {kind, version, kSizes[static_cast<int>(kind)]};
}

std::vector<Section> AllKinds(const Versions& versions) {
    std::vector<Section> sections;
    for (const ModuleKindInfo& info : kModuleKinds) {
        sections.push_back(S(info.kind, versions[static_cast<int>(info.kind)]));
    }
    return sections;
}

bool FactoryArgument(const std::string& argument) {
    return std::atoi(argument.c_str()) != 0;
}

// The devices as they should be after a run that wrote `written` and stored
// `versions`; the partition table in a factory run is the mbr tool's.
Devices Expected(const Devices& before, const Devices& after, const std::vector<Section>& written,
                 const Versions* versions, bool factory) {
    Devices expected = before;
    if (factory) {
        expected.emmc.replace(0, kSectorSize, after.emmc, 0, kSectorSize);
        expected.p2.resize(after.p2.size(), '\0');
    }
    for (const Section& s : written) PlaceImage(expected, s);
    if (versions != nullptr) PlaceVersionRecord(expected, *versions);
    return expected;
}

// The board's devices now, against `before` with `written` placed and
// `versions` (when given) stored.
testing::AssertionResult DevicesAsExpected(const Board& board, const Devices& before,
                                           const std::vector<Section>& written,
                                           const Versions* versions, bool factory) {
    Devices after = ReadDevices(board);
    return SameDevices(after, Expected(before, after, written, versions, factory));
}

// One run of a package on a board with a version record of `builtin`.
struct RunCase {
    const char* name;
    std::vector<std::string> boardOptions;
    std::string factoryMode;
    Versions builtin;
    std::vector<Section> package;
    std::vector<Section> written;
    bool versionsStored;
    Versions stored;
    Ending ending;
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

class RunTest : public testing::TestWithParam<RunCase> {};

TEST_P(RunTest, WritesWhatTheRulesSayAndEndsAsItShould) {
    const RunCase& c = GetParam();
    Board board(c.boardOptions);
    WriteBuiltinVersions(board, c.builtin);
    WritePackage(board, c.package);
    Devices before = ReadDevices(board);

    ProcessResult result = RunUpdater(board, {c.factoryMode, kPackageOnCard});

    ExpectEnding(board, result, c.name, c.ending);
    EXPECT_TRUE(DevicesAsExpected(board, before, c.written, c.versionsStored ? &c.stored : nullptr,
                                  FactoryArgument(c.factoryMode)));
}

const std::vector<std::string> kReboot = {"reboot"};
const std::vector<std::string> kMbrThenReboot = {"mbr", "reboot"};
const std::vector<std::string> kMbrOnly = {"mbr"};

INSTANTIATE_TEST_SUITE_P(
    Runs, RunTest,
    testing::Values(
        // Field update, first pass at its built-in versions: second pass only.
        RunCase{"field-second-pass-only",
                {},
                "0",
                kOnes,
                AllKinds(kOnes),
                {S(K::Kernel, 1), S(K::Logo, 1), S(K::FileSystem, 1)},
                true,
                kOnes,
                Ending{1, kReboot, "5\n", "0\n"}},
        RunCase{"field-lower-versions-written",
                {},
                "0",
                {5, 5, 5, 5, 5, 5, 5, 5},
                {S(K::HardInfo, 4), S(K::OEMInfo, -2)},
                {S(K::HardInfo, 4), S(K::OEMInfo, -2)},
                true,
                {5, 4, -2, 5, 5, 5, 5, 5},
                Ending{1, kReboot, "5\n", "0\n"}},
        RunCase{"field-hard-and-oem-info-need-no-reboot",
                {},
                "0",
                kOnes,
                {S(K::Boot, 1), S(K::HardInfo, 2), S(K::OEMInfo, 2), S(K::Logo, 1)},
                {S(K::HardInfo, 2), S(K::OEMInfo, 2), S(K::Logo, 1)},
                true,
                {1, 2, 2, 1, 1, 1, 1, 1},
                Ending{1, kReboot, "5\n", "0\n"}},
        RunCase{"field-second-pass-absent",
                {},
                "0",
                kOnes,
                {S(K::Logo, 9)},
                {S(K::Logo, 9)},
                true,
                {1, 1, 1, 1, 1, 1, 9, 1},
                Ending{1, kReboot, "5\n", "0\n"}},
        RunCase{"field-new-recovery-kernel-reboots",
                {},
                "0",
                kOnes,
                {S(K::RecKernel, 2), S(K::Kernel, 2)},
                {S(K::RecKernel, 2)},
                true,
                {1, 1, 1, 2, 1, 1, 1, 1},
                Ending{0, kReboot, "5\n", "1\n"}},
        RunCase{
            "field-empty-package", {}, "0", kOnes, {}, {}, true, kOnes, 1, kReboot, "5\n", "0\n"},
        // Factory mode: every kind with data, equal versions too, one pass.
        RunCase{"factory-writes-everything",
                {},
                "1",
                kOnes,
                AllKinds({2, 1, 1, 1, 1, 1, 1, 1}),
                AllKinds({2, 1, 1, 1, 1, 1, 1, 1}),
                true,
                {2, 1, 1, 1, 1, 1, 1, 1},
                Ending{1, kMbrOnly, "3\n", "0\n"}},
        RunCase{"factory-negative-mode",
                {},
                "-1",
                kOnes,
                {S(K::Kernel, 1)},
                {S(K::Kernel, 1)},
                true,
                kOnes,
                Ending{1, kMbrOnly, "3\n", "0\n"}},
        // The file system partition cannot be opened: its version stays.
        RunCase{"failed-write-keeps-built-in-version",
                {"--no-partitions"},
                "0",
                kOnes,
                {S(K::HardInfo, 3), S(K::Kernel, 3), S(K::FileSystem, 3)},
                {S(K::HardInfo, 3), S(K::Kernel, 3)},
                true,
                {1, 3, 1, 1, 1, 3, 1, 1},
                Ending{1, kReboot, "5\n", "0\n"}},
        RunCase{"sector-count-refused",
                {"--size-attr", "47111\n"},
                "1",
                kOnes,
                AllKinds({2, 2, 2, 2, 2, 2, 2, 2}),
                {},
                false,
                kOnes,
                Ending{1, kReboot, "5\n", "0\n"}}));

// Runs that do not find their package.
struct NoPackageCase {
    const char* name;
    std::string factoryMode;
    std::string path;
    std::vector<std::string> tools;
};

void PrintTo(const NoPackageCase& c, std::ostream* os) {
    *os << c.name;
}

class NoPackageTest : public testing::TestWithParam<NoPackageCase> {};

TEST_P(NoPackageTest, RebootsWithoutEndBanner) {
    const NoPackageCase& c = GetParam();
    Board board;
    WriteBuiltinVersions(board, kOnes);
    board.WriteCardFile("folder.img/placeholder", "");
    Devices before = ReadDevices(board);

    ProcessResult result = RunUpdater(board, {c.factoryMode, c.path});

    ExpectEnding(board, result, c.name, {1, c.tools, "5\n", "0\n"});
    EXPECT_TRUE(DevicesAsExpected(board, before, {}, nullptr, FactoryArgument(c.factoryMode)));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, NoPackageTest,
    testing::Values(NoPackageCase{"package-missing-field", "0",
                                  kCardFolder + std::string("missing.img"), kReboot},
                    NoPackageCase{"package-missing-factory", "1",
                                  kCardFolder + std::string("missing.img"), kMbrThenReboot},
                    NoPackageCase{"package-is-a-folder", "0",
                                  kCardFolder + std::string("folder.img"), kReboot}));

// A new boot image in a field update: the first pass, the version record and
// the reboot; the next start with the same package does the second pass.
TEST(TwoPasses, NewBootRebootsMidUpdateAndTheNextStartFinishes) {
    Board board;
    WriteBuiltinVersions(board, kOnes);
    std::vector<Section> package = AllKinds({2, 2, 1, 1, 1, 3, 3, 3});
    WritePackage(board, package);
    Devices before = ReadDevices(board);

    ProcessResult first = RunUpdater(board, {"0", kPackageOnCard});
    ExpectEnding(board, first, "two-passes-first-start", {0, kReboot, "5\n", "1\n"});
    Versions afterFirst = {2, 2, 1, 1, 1, 1, 1, 1};
    EXPECT_TRUE(DevicesAsExpected(board, before, {package[0], package[1]}, &afterFirst, false));
    Devices middle = ReadDevices(board);

    ProcessResult second = RunUpdater(board, {"0", kPackageOnCard});
    ExpectEnding(board, second, "two-passes-second-start", {1, {"reboot", "reboot"}, "5\n", "0\n"});
    Versions afterSecond = {2, 2, 1, 1, 1, 3, 3, 3};
    EXPECT_TRUE(DevicesAsExpected(board, middle, {package[5], package[6], package[7]}, &afterSecond,
                                  false));
    EXPECT_EQ(ReadVersions(board), afterSecond);
}

// Factory partitioning: mbr with the device and sector count, then mkdosfs
// on the first partition, a second later.
TEST(FactoryPartitioning, MbrThenMkdosfsThenTheUpdate) {
    Board board;
    WritePackage(board, {S(K::Kernel, 1)});
    ProcessResult result = RunUpdater(board, {"1", kPackageOnCard});
    EXPECT_EQ(result.exitStatus, 1) << result.Describe();
    std::vector<Call> calls = board.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tool, "mbr");
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-f", "/dev/mmcblk0", "-s",
                                                       std::to_string(kSectors), "-w"}));
    std::string bootSector = board.ReadRange(kFatPartition, 0, kSectorSize);
    EXPECT_EQ(bootSector.substr(510, 2), "\x55\xAA");
    EXPECT_NE(bootSector.find("FAT"), std::string::npos);
    EXPECT_GE(result.seconds, 1.0);
}

TEST(FactoryPartitioning, FailingMbrStopsPartitioningButNotTheUpdate) {
    Board board;
    board.SetToolMissing("mbr");
    WritePackage(board, {S(K::Kernel, 1)});
    Devices before = ReadDevices(board);
    std::string p1Before = board.Read(kFatPartition);

    ProcessResult result = RunUpdater(board, {"1", kPackageOnCard});

    EXPECT_EQ(result.exitStatus, 1) << result.Describe();
    EXPECT_TRUE(MatchesGolden("update", "factory-mbr-fails.console", Transcript(result)));
    EXPECT_EQ(result.err, "mbr: not found\nmbr: not found\n");
    EXPECT_EQ(ToolsCalled(board), std::vector<std::string>{});
    EXPECT_EQ(LedLevel(board), "3\n");
    EXPECT_TRUE(SameBytes("p1", board.Read(kFatPartition), p1Before));
    Versions stored = {0, 0, 0, 0, 0, 1, 0, 0};
    EXPECT_TRUE(DevicesAsExpected(board, before, {S(K::Kernel, 1)}, &stored, false));
}

// Images that cannot be written: refused before their first byte (past the
// end of the eMMC, reaching the info block) or run into the next place, as
// designed. Each package is started twice: an image that failed sets no
// reboot-needed mark, so no start reboots into the same failure again.
struct StartOutcome {
    std::vector<Section> landed;
    Versions stored;
    int exitStatus;
    std::string rebootFlag;
};

struct FailureCase {
    const char* name;
    std::vector<std::string> boardOptions;
    std::vector<Section> package;
    StartOutcome starts[2];
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

// The OEM info record with a stored name and a serial number, where the info
// block keeps them: what an image that reaches the block would erase.
void WriteIdentity(const Board& board) {
    std::string oem(kOEMInfoRecordSize, '\0');
    oem.replace(0, 3, "oem");
    oem.replace(4, 12, "reader-7.img");
    board.WriteAt(kWholeEmmc, PlaceFromEnd(kSectors, uint64_t{kOEMInfoSectorFromEnd} * kSectorSize),
                  oem);
    board.WriteAt(kWholeEmmc,
                  PlaceFromEnd(kSectors, uint64_t{kSerialNumberSectorFromEnd} * kSectorSize),
                  ImageBytes(K::OEMInfo, 77, kSerialNumberSize));
}

class ImageFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(ImageFailureTest, NoStartRebootsIntoTheSameFailure) {
    const FailureCase& c = GetParam();
    const bool loop =
        std::find(c.boardOptions.begin(), c.boardOptions.end(), "--loop") != c.boardOptions.end();
    if (loop && geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    Board board(c.boardOptions);
    WriteBuiltinVersions(board, kOnes);
    WriteIdentity(board);
    WritePackage(board, c.package);
    std::vector<std::string> tools;
    for (int start = 0; start < 2; ++start) {
        const StartOutcome& expected = c.starts[start];
        const std::string name = std::string(c.name) + "-start-" + std::to_string(start + 1);
        Devices before = ReadDevices(board);
        ProcessResult result = RunUpdater(board, {"0", kPackageOnCard});
        tools.push_back("reboot");
        ExpectEnding(board, result, name, {expected.exitStatus, tools, "5\n", expected.rebootFlag});
        EXPECT_TRUE(DevicesAsExpected(board, before, expected.landed, &expected.stored, false))
            << name;
    }
}

const Section kBootPastTheEnd{K::Boot, 2, 300000};
const Section kLongerBootPastTheEnd{K::Boot, 2, 400000};
const Section kRecKernelOf5MiB{K::RecKernel, 2, 5 << 20};
const Section kRecKernelOf7MiB{K::RecKernel, 2, 7 << 20};
// 11 MiB: one more than its room, into the recovery kernel's place.
const Section kRecFileSystemOver{K::RecFileSystem, 2, 11 << 20};

INSTANTIATE_TEST_SUITE_P(
    Images, ImageFailureTest,
    testing::Values(
        FailureCase{"boot-300000-bytes",
                    {},
                    {kBootPastTheEnd, S(K::Kernel, 2), S(K::FileSystem, 2)},
                    {{{S(K::Kernel, 2), S(K::FileSystem, 2)}, {1, 1, 1, 1, 1, 2, 1, 2}, 1, "0\n"},
                     {{S(K::Kernel, 2), S(K::FileSystem, 2)}, {1, 1, 1, 1, 1, 2, 1, 2}, 1, "0\n"}}},
        // The recovery kernel lands and takes the mid-update reboot; the next
        // start tries boot again and ends the update.
        FailureCase{"boot-400000-bytes-beside-a-recovery-kernel",
                    {},
                    {kLongerBootPastTheEnd, S(K::RecKernel, 2), S(K::Kernel, 2)},
                    {{{S(K::RecKernel, 2)}, {1, 1, 1, 2, 1, 1, 1, 1}, 0, "1\n"},
                     {{S(K::Kernel, 2)}, {1, 1, 1, 2, 1, 2, 1, 1}, 1, "0\n"}}},
        // A block device: its size comes from the kernel. (Its partitions
        // are views of it, so no file system image here.)
        FailureCase{"boot-300000-bytes-on-a-loop-board",
                    {"--loop"},
                    {kBootPastTheEnd, S(K::Kernel, 2)},
                    {{{S(K::Kernel, 2)}, {1, 1, 1, 1, 1, 2, 1, 1}, 1, "0\n"},
                     {{S(K::Kernel, 2)}, {1, 1, 1, 1, 1, 2, 1, 1}, 1, "0\n"}}},
        FailureCase{"recovery-kernel-of-5-mib",
                    {},
                    {S(K::HardInfo, 2), kRecKernelOf5MiB, S(K::Kernel, 2)},
                    {{{S(K::HardInfo, 2), S(K::Kernel, 2)}, {1, 2, 1, 1, 1, 2, 1, 1}, 1, "0\n"},
                     {{S(K::Kernel, 2)}, {1, 2, 1, 1, 1, 2, 1, 1}, 1, "0\n"}}},
        FailureCase{"recovery-kernel-of-7-mib",
                    {},
                    {kRecKernelOf7MiB, S(K::Logo, 2)},
                    {{{S(K::Logo, 2)}, {1, 1, 1, 1, 1, 1, 2, 1}, 1, "0\n"},
                     {{S(K::Logo, 2)}, {1, 1, 1, 1, 1, 1, 2, 1}, 1, "0\n"}}},
        FailureCase{"recovery-file-system-over-its-room",
                    {},
                    {kRecFileSystemOver, S(K::Logo, 2)},
                    {{{kRecFileSystemOver}, {1, 1, 1, 1, 2, 1, 1, 1}, 0, "1\n"},
                     {{S(K::Logo, 2)}, {1, 1, 1, 1, 2, 1, 2, 1}, 1, "0\n"}}}));

}  // namespace
}  // namespace inkflash::test
