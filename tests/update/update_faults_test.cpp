// Update on a device that fails under one image: that kind's version stays
// the built-in one, every other kind goes on as usual. In-process, in the
// device sandbox, with the fault injector on the device descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include "common/BoardPaths.h"
#include "fake_eink/fake_eink_log.h"
#include "fault/FaultInjector.h"
#include "package/UpdatePackageInfoGetter.h"
#include "storage/BuiltinInfoGetter.h"
#include "tests/common/TestTranscript.h"
#include "tests/support/Files.h"
#include "tests/support/Sandbox.h"
#include "tests/update/UpdaterHarness.h"
#include "update/updater.h"

namespace inkflash::test {
namespace {

using K = ModuleKind;

const Section kHard{K::HardInfo, 3, 700};
const Section kKernel{K::Kernel, 3, 4000};
const Section kLogo{K::Logo, 3, 513};
const Section kFileSystem{K::FileSystem, 3, 1000};

int64_t Place(const Section& s) {
    return static_cast<int64_t>(PlaceFromEnd(kSectors, Info(s.kind).offsetFromEnd));
}

fault::Rule InRange(fault::Op op, const Section& s, fault::Effect effect) {
    fault::Rule rule{kWholeEmmc, op};
    rule.firstByte = Place(s);
    rule.endByte = Place(s) + s.size;
    rule.effect = effect;
    return rule;
}

fault::Rule NthOpen(const char* device, int nth) {
    fault::Rule rule{device, fault::Op::Open, nth};
    rule.error = ENOENT;
    return rule;
}

fault::Rule NthFlush(int nth) {
    return fault::Rule{kWholeEmmc, fault::Op::Flush, nth};
}

fault::Rule PartitionFullFrom(int64_t byte) {
    fault::Rule rule{kFileSystemPartition, fault::Op::Write};
    rule.firstByte = byte;
    rule.endByte = INT64_MAX;
    rule.error = ENOSPC;
    rule.times = -1;
    return rule;
}

struct FaultCase {
    const char* name;
    fault::Rule rule;  // path empty: none
    Versions stored;
    bool errorTexts;             // the writer's mismatch texts (an open failure has none)
    int64_t partitionSize = -1;  // where /dev/mmcblk0p2 ends; -1: at its file's end
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateFaultTest : public testing::TestWithParam<FaultCase> {
  protected:
    void SetUp() override {
        RequireSandbox();
        fault::Reset();
        g_mmcblk = static_cast<int>(kSectors);
    }
    void TearDown() override {
        fault::Reset();
        ForgetUpdaterGlobals();
    }
};

TEST_P(UpdateFaultTest, FailedImageKeepsItsBuiltinVersion) {
    const FaultCase& c = GetParam();
    LayOutSandboxEmmc();
    WritePackageFile(kPackageOnCard, {kHard, kKernel, kLogo, kFileSystem});
    g_builtinInfo = new BuiltinInfoGetter;
    ASSERT_EQ(g_builtinInfo->Init(kSectors), 1);
    if (!c.rule.path.empty()) fault::AddRule(c.rule);
    if (c.partitionSize >= 0) fault::SetDeviceSize(kFileSystemPartition, c.partitionSize);

    std::string path = kPackageOnCard;
    StdoutCapture capture;
    int result = Update(0, path.data());
    std::string console = capture.Finish();

    EXPECT_EQ(result, 1) << console;
    EXPECT_EQ(console.find("!!!!!!!!!  ERROR : data not same !!!!!") != std::string::npos,
              c.errorTexts)
        << console;
    EXPECT_EQ(SandboxVersions(), c.stored) << console;
    // The kinds after the failed one were still written.
    EXPECT_EQ(ReadRange(kWholeEmmc, Place(kLogo), kLogo.size),
              ImageBytes(kLogo.kind, kLogo.version, kLogo.size));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UpdateFaultTest,
    testing::Values(
        FaultCase{"HardInfoReadBackDiffers",
                  InRange(fault::Op::Read, kHard, fault::Effect::Corrupt),
                  {1, 1, 1, 1, 1, 3, 3, 3},
                  true},
        FaultCase{"KernelWriteFails",
                  InRange(fault::Op::Write, kKernel, fault::Effect::Fail),
                  {1, 3, 1, 1, 1, 1, 3, 3},
                  true},
        // Opens of the whole eMMC: the info block, hard info, kernel, then logo.
        FaultCase{"FileSystemPartitionNotOpened",
                  NthOpen(kFileSystemPartition, 1),
                  {1, 3, 1, 1, 1, 3, 3, 1},
                  false},
        FaultCase{"KernelDeviceNotOpened", NthOpen(kWholeEmmc, 2), {1, 3, 1, 1, 1, 1, 3, 3}, false},
        // Every chunk reads back as written, from the page cache.
        FaultCase{"HardInfoMediumLies",
                  InRange(fault::Op::Write, kHard, fault::Effect::Lie),
                  {1, 1, 1, 1, 1, 3, 3, 3},
                  true},
        FaultCase{"KernelReadBackFails",
                  InRange(fault::Op::Read, kKernel, fault::Effect::Fail),
                  {1, 3, 1, 1, 1, 1, 3, 3},
                  true},
        // Flushes of the whole eMMC: hard info, then kernel.
        FaultCase{"KernelFlushFails", NthFlush(2), {1, 3, 1, 1, 1, 1, 3, 3}, true},
        FaultCase{
            "FileSystemPartitionFull", PartitionFullFrom(512), {1, 3, 1, 1, 1, 3, 3, 1}, true},
        FaultCase{
            "FileSystemPartitionSmallerThanTheImage", {}, {1, 3, 1, 1, 1, 3, 3, 1}, true, 600}));

// A device whose writes at one image's place always fail: a failed
// first-pass image asks for no mid-update reboot, so every start ends the
// update instead of rebooting into the same failure. The whole updater runs
// in a child, as the board starts it.
struct AlwaysFailingCase {
    const char* name;
    Section failing;
    std::vector<Section> package;
    Versions stored;  // after each start
};

void PrintTo(const AlwaysFailingCase& c, std::ostream* os) {
    *os << c.name;
}

class AlwaysFailingPlaceTest : public testing::TestWithParam<AlwaysFailingCase> {
  protected:
    void SetUp() override {
        RequireSandbox();
        fault::Reset();
    }
    void TearDown() override { fault::Reset(); }
};

TEST_P(AlwaysFailingPlaceTest, EveryStartEndsTheUpdate) {
    const AlwaysFailingCase& c = GetParam();
    LayOutSandboxEmmc();
    WriteFile(kRebootFlagAttribute, "0\n");
    WritePackageFile(kPackageOnCard, c.package);
    fault::Rule rule = InRange(fault::Op::Write, c.failing, fault::Effect::Fail);
    rule.times = -1;
    fault::AddRule(rule);
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        // 1: the update's own end; 0 would be the mid-update reboot.
        EXPECT_EQ(StartUpdaterInChild().status, 1);
        EXPECT_EQ(ReadFile(kRebootFlagAttribute), "0\n");
        EXPECT_EQ(SandboxVersions(), c.stored);
    }
}

const Section kBoot{K::Boot, 2, 1000};
const Section kRecFileSystem{K::RecFileSystem, 2, 2049};

INSTANTIATE_TEST_SUITE_P(
    Places, AlwaysFailingPlaceTest,
    testing::Values(AlwaysFailingCase{"Boot", kBoot, {kBoot, kKernel}, {1, 1, 1, 1, 1, 3, 1, 1}},
                    AlwaysFailingCase{"RecoveryFileSystem",
                                      kRecFileSystem,
                                      {kHard, kRecFileSystem, kLogo},
                                      {1, 3, 1, 1, 1, 1, 3, 1}}),
    [](const auto& info) { return info.param.name; });

// The package is cut short while the file system image is being written (a
// card pulled, a file replaced): the chunks already written stay, the
// version is not recorded, and both channels say so before the end banners
// instead of ending on a percentage and "The End".
TEST(CutShortPackage, TheFileSystemIsShownAsNotWritten) {
    RequireSandbox();
    fault::Reset();
    LayOutSandboxEmmc();
    const Section fileSystem{K::FileSystem, 3, 8 * kFileSystemChunk};
    WritePackageFile(kPackageOnCard, {kHard, fileSystem});
    const off_t packageBytes = static_cast<off_t>(ReadFile(kPackageOnCard).size());
    // At the third chunk's write: the fourth chunk is no longer in the package.
    fault::Rule cut{kFileSystemPartition, fault::Op::Write, 3};
    cut.effect = fault::Effect::Pass;
    cut.before = [packageBytes] {
        if (truncate(kPackageOnCard.c_str(), packageBytes - 5 * kFileSystemChunk + 100) != 0)
            Die("truncate");
    };
    fault::AddRule(cut);

    const ChildStart run = StartUpdaterInChild();

    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.console.find("short read from the package: "), std::string::npos) << run.console;
    // Right before the end banners.
    EXPECT_NE(run.console.find("Not written (old versions kept): file system\n"
                               "----------------------------------------------\n\n"
                               "------               The End"),
              std::string::npos)
        << run.console;
    EXPECT_EQ(SandboxVersions(), (Versions{1, 3, 1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(ReadRange(kFileSystemPartition, 0, 3 * kFileSystemChunk),
              ImageBytes(K::FileSystem, 3, 8 * kFileSystemChunk).substr(0, 3 * kFileSystemChunk));
    const std::string panel = PanelTextAt(fake_eink::kPanelPath, fake_eink::kConfigPath);
    EXPECT_NE(panel.find("Not written (old versions kept): file system\n\n"
                         "----------------------------\n\n------    The End"),
              std::string::npos)
        << panel;
    fault::Reset();
}

}  // namespace
}  // namespace inkflash::test
