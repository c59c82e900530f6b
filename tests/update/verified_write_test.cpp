// What the keyed updater writes is what its signature check read: a card
// whose package changes after the check (swapped, or misbehaving) fails the
// images whose bytes differ, and their versions stay the built-in ones.
// In-process, in the device sandbox: the check, then the change, then Update.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "Files.h"
#include "Minisign.h"
#include "Sandbox.h"
#include "TestTranscript.h"
#include "UpdaterHarness.h"
#include "common/BoardPaths.h"
#include "package/UpdatePackageInfoGetter.h"
#include "storage/BuiltinInfoGetter.h"
#include "update/SignatureCheck.h"
#include "update/updater.h"

namespace inkflash::test {
namespace {

using K = ModuleKind;

const std::string kPackage = kPackageOnCard;
const std::vector<Section> kSigned = {
    {K::HardInfo, 3, 700}, {K::Kernel, 3, 4000}, {K::Logo, 3, 513}, {K::FileSystem, 3, 1000}};

// The kernel's first data byte: after the header and the hard info section.
constexpr int64_t kKernelData = 40 + 12 + 700 + 12;
constexpr int64_t kFileSystemData = kKernelData + 4000 + 12 + 513 + 12;

void FlipByte(int64_t at) {
    std::string byte = ReadRange(kPackage, static_cast<uint64_t>(at), 1);
    byte[0] = static_cast<char>(byte[0] ^ 0x01);
    WriteAt(kPackage, static_cast<uint64_t>(at), byte);
}

struct ChangeCase {
    const char* name;
    std::function<void()> change;  // what happens to the card after the check
    Versions stored;
    bool errorTexts;
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class CardChangesAfterCheck : public testing::TestWithParam<ChangeCase> {
  protected:
    void SetUp() override {
        RequireSandbox();
        g_mmcblk = static_cast<int>(kSectors);
        PublicKey key;
        std::string why;
        ASSERT_TRUE(ParsePublicKey(ReadFile(DemoPublicKey("demo")), key, why)) << why;
        SetTrustedKeys({key});
    }
    void TearDown() override {
        SetTrustedKeys({});
        ForgetUpdaterGlobals();
    }
};

TEST_P(CardChangesAfterCheck, ImagesThatDifferFail) {
    const ChangeCase& c = GetParam();
    LayOutSandboxEmmc();
    WritePackageFile(kPackage, kSigned);
    MinisignSign(kPackage);
    g_builtinInfo = new BuiltinInfoGetter;
    ASSERT_EQ(g_builtinInfo->Init(kSectors), 1);

    StdoutCapture capture;
    const bool accepted = PackageSignatureAccepted(kPackage.c_str(), 0);
    c.change();
    std::string path = kPackage;
    const int result = Update(0, path.data());
    const std::string console = capture.Finish();

    ASSERT_TRUE(accepted) << console;
    EXPECT_EQ(result, 1) << console;
    EXPECT_EQ(console.find("!!!!!!!!!  ERROR : data not same !!!!!") != std::string::npos,
              c.errorTexts)
        << console;
    EXPECT_EQ(SandboxVersions(), c.stored) << console;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, CardChangesAfterCheck,
    testing::Values(ChangeCase{"unchanged", [] {}, {1, 3, 1, 1, 1, 3, 3, 3}, false},
                    ChangeCase{"kernel_byte_flipped",
                               [] { FlipByte(kKernelData + 100); },
                               {1, 3, 1, 1, 1, 1, 3, 3},
                               true},
                    // Another package in its place, with a kind the check never saw.
                    ChangeCase{"package_swapped",
                               [] {
                                   WritePackageFile(kPackage, {{K::HardInfo, 3, 700},
                                                               {K::OEMInfo, 4, 300},
                                                               {K::Kernel, 3, 4000},
                                                               {K::Logo, 3, 513},
                                                               {K::FileSystem, 3, 1000}});
                               },
                               // The kernel moved but its bytes are the verified ones.
                               {1, 3, 1, 1, 1, 3, 3, 3},
                               true},
                    ChangeCase{"file_system_image_flipped",
                               [] { FlipByte(kFileSystemData + 999); },
                               {1, 3, 1, 1, 1, 3, 3, 1},
                               true}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace inkflash::test
