// Update on a device that fails under one image: that kind's version stays
// the built-in one, every other kind goes on as usual. In-process, in the
// device sandbox, with the fault injector on the device descriptors.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "FaultInjector.h"
#include "Files.h"
#include "Sandbox.h"
#include "UpdaterHarness.h"
#include "common/BoardPaths.h"
#include "package/UpdatePackageInfoGetter.h"
#include "storage/BuiltinInfoGetter.h"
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

struct FaultCase {
    const char* name;
    fault::Rule rule;
    Versions stored;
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
        delete g_builtinInfo;
        g_builtinInfo = nullptr;
        delete g_updatePackageInfo;
        g_updatePackageInfo = nullptr;
    }
};

TEST_P(UpdateFaultTest, FailedImageKeepsItsBuiltinVersion) {
    const FaultCase& c = GetParam();
    ResizeEmmc(static_cast<uint64_t>(kSectors) * kSectorSize);
    WriteAt(kWholeEmmc, VersionRecordPlace(), VersionRecordBytes({1, 1, 1, 1, 1, 1, 1, 1}));
    WritePackageFile("/mnt/updatesd/update.img", {kHard, kKernel, kLogo, kFileSystem});
    g_builtinInfo = new BuiltinInfoGetter;
    ASSERT_EQ(g_builtinInfo->Init(kSectors), 1);
    fault::AddRule(c.rule);

    char path[] = "/mnt/updatesd/update.img";
    testing::internal::CaptureStdout();
    int result = Update(0, path);
    std::string console = testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, 1) << console;
    EXPECT_EQ(DecodeVersions(ReadRange(kWholeEmmc, VersionRecordPlace(), kVersionRecordSize)),
              c.stored)
        << console;
    // The kinds after the failed one were still written.
    EXPECT_EQ(ReadRange(kWholeEmmc, Place(kLogo), kLogo.size),
              ImageBytes(kLogo.kind, kLogo.version, kLogo.size));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UpdateFaultTest,
    testing::Values(
        FaultCase{"HardInfoReadBackDiffers",
                  InRange(fault::Op::Read, kHard, fault::Effect::Corrupt),
                  {1, 1, 1, 1, 1, 3, 3, 3}},
        FaultCase{"KernelWriteFails",
                  InRange(fault::Op::Write, kKernel, fault::Effect::Fail),
                  {1, 3, 1, 1, 1, 1, 3, 3}},
        // Opens of the whole eMMC: the info block, hard info, kernel, then logo.
        FaultCase{"FileSystemPartitionNotOpened",
                  NthOpen(kFileSystemPartition, 1),
                  {1, 3, 1, 1, 1, 3, 3, 1}},
        FaultCase{"KernelDeviceNotOpened", NthOpen(kWholeEmmc, 2), {1, 3, 1, 1, 1, 1, 3, 3}}));

}  // namespace
}  // namespace inkflash::test
