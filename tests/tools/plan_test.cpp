// inkpkg plan: the starts the updater takes with a package, decided by the
// updater's own rules. What the real updater then does on a simulated board
// is compared with the plan in the end-to-end tests.
#include "tools/inkpkg/Plan.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/common/PackageBuilder.h"
#include "tests/common/PerKind.h"
#include "tests/support/Golden.h"
#include "tests/support/Minisign.h"
#include "tests/tools/ToolTestSupport.h"
#include "tools/inkpkg/Cli.h"

namespace {

using inkflash::ModuleKind;
using inkflash::PackageWriter;
using inkflash::test::MatchesToolGolden;
using inkflash::test::TempDir;
using inkpkg::Action;

// One section of a test package. A size of 0 makes a section that is present but empty, which the
// plan skips as no-data whatever its version; that differs from no-section, where the kind is
// absent from the package.
struct Image {
    ModuleKind kind;
    int32_t version;
    int32_t size;
};

// Writes a real package file and reads it back through ReadLayout, so the plan works on the layout
// the tool itself would parse. Sections keep the order of the list, which matters when a kind is
// given twice. Each call replaces p.pkg in the directory; the command tests call it for that side
// effect and ignore the result.
inkpkg::PackageLayout LayoutOf(const TempDir& dir, const std::vector<Image>& images) {
    const auto bytes = inkflash::test::BuildPackage([&](PackageWriter& writer) {
        inkflash::test::Header(writer);
        for (const Image& image : images) {
            inkflash::test::AddSection(writer, {image.kind, image.version, image.size});
        }
    });
    inkflash::test::WriteFile(dir / "p.pkg", std::string(bytes.begin(), bytes.end()));
    return inkpkg::ReadLayout(dir / "p.pkg");
}

constexpr uint64_t kSectors = 131072;  // 64 MiB

// The starts as the golden files show them: each kind's step as
// "tag:action:reason", then the ending and the version record after it.
std::string StartsText(const std::vector<inkpkg::StartPlan>& starts) {
    std::string text;
    for (size_t i = 0; i < starts.size(); ++i) {
        text += "start " + std::to_string(i + 1) + ":\n";
        for (const auto& step : starts[i].steps) {
            text += "  " + std::string(step.kind->tag) + ":" + inkpkg::ActionName(step.action) +
                    ":" + inkpkg::PlanReasonName(step.reason) + "\n";
        }
        text += std::string("  mid-update reboot: ") + (starts[i].midUpdateReboot ? "yes" : "no") +
                "\n  versions after:";
        for (int k = 0; k < inkflash::kModuleKindCount; ++k) {
            text += std::string(" ") + inkflash::kModuleKinds[k].tag + " " +
                    std::to_string(starts[i].versionsAfter[k]);
        }
        text += "\n";
    }
    return text;
}

// A row's name as part of a golden file's name.
std::string Slug(std::string name) {
    std::replace(name.begin(), name.end(), ' ', '-');
    return name;
}

constexpr uint64_t kPartition2Sectors = 32768;

// A 64 MiB eMMC with a partition 2 of 16 MiB.
const inkpkg::DeviceLayout kDevice{kSectors, kSectors * 512, true, kPartition2Sectors * 512, false};

struct PlanCase {
    const char* name;
    int factoryMode;
    inkflash::test::PerKind<int32_t> builtin;
    std::vector<Image> images;
    // Cases that leave this out run on the 64 MiB device above. Those about partition 2 bring
    // their own layout, for instance without that partition or with one of 1 MiB.
    inkpkg::DeviceLayout device = kDevice;
};

// The starts planned for each case are in golden/plan-starts-NAME.txt.
class PlanStartsTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanStartsTest, FollowsTheUpdatersRules) {
    const PlanCase& c = GetParam();
    TempDir dir;
    inkflash::InfoBlock builtin;
    std::copy(c.builtin.begin(), c.builtin.end(), builtin.versions);
    const std::vector<inkpkg::StartPlan> starts =
        inkpkg::PlanStarts(c.factoryMode, LayoutOf(dir, c.images), builtin, c.device);
    EXPECT_TRUE(inkflash::test::MatchesGolden(
        "tools", std::string("plan-starts-") + c.name + ".txt", StartsText(starts)));
}

const inkflash::test::PerKind<int32_t> kOnes = {1, 1, 1, 1, 1, 1, 1, 1};

INSTANTIATE_TEST_SUITE_P(
    Cases, PlanStartsTest,
    ::testing::Values(
        PlanCase{"NewBootRebootsMidUpdate",
                 0,
                 kOnes,
                 {{ModuleKind::Boot, 2, 100},
                  {ModuleKind::HardInfo, 1, 10},
                  {ModuleKind::OEMInfo, 5, 10},
                  {ModuleKind::Kernel, 1, 10},
                  {ModuleKind::Logo, 1, 10},
                  {ModuleKind::FileSystem, 9, 10}}},
        PlanCase{"RecoveryImagesRebootToo", 0, kOnes, {{ModuleKind::RecFileSystem, 0, 10}}},
        PlanCase{"HardAndOEMInfoAloneDoNotReboot",
                 0,
                 kOnes,
                 {{ModuleKind::Boot, 1, 100},
                  {ModuleKind::HardInfo, 0, 10},
                  {ModuleKind::OEMInfo, -3, 10},
                  {ModuleKind::RecKernel, 7, 0},
                  {ModuleKind::Logo, 1, 10}}},
        PlanCase{"FactoryModeWritesEveryImageWithData",
                 1,
                 kOnes,
                 {{ModuleKind::Boot, 1, 100},
                  {ModuleKind::RecKernel, 2, 10},
                  {ModuleKind::RecFileSystem, 1, 0},
                  {ModuleKind::FileSystem, 1, 10}}},
        // Refused images keep their versions and ask for no reboot; an image
        // over its room into the next place is still written.
        PlanCase{"FailuresKeepTheirVersionsAndTakeNoReboot",
                 0,
                 kOnes,
                 {{ModuleKind::Boot, 2, 300000},
                  {ModuleKind::HardInfo, 2, 800000},
                  {ModuleKind::RecKernel, 2, 5 << 20},
                  {ModuleKind::FileSystem, 2, 10}},
                 {kSectors, kSectors * 512, false, 0, false}},
        PlanCase{"ALandedRecoveryImageStillReboots",
                 0,
                 kOnes,
                 {{ModuleKind::Boot, 2, 300000},
                  {ModuleKind::RecFileSystem, 2, 10},
                  {ModuleKind::FileSystem, 2, (1 << 20) + 1}},
                 {kSectors, kSectors * 512, true, 1 << 20, false}}),
    [](const auto& info) { return info.param.name; });

// Runs the plan command itself on a package file and a device image, and checks its exit status
// and printed text. A test may replace the package or the partition table after SetUp, since the
// command reads both files when it runs.
class PlanCommandTest : public ::testing::Test {
  protected:
    // The image is sparse, so its version record reads as zeros and the plans start from built-in
    // version 0 for each kind.
    void SetUp() override {
        inkflash::test::MakeSparseFile(m_device, kSectors * 512);
        // Partition 1 starts at sector 2048 and has 40960 sectors, so partition 2 follows directly
        // at 43008. It ends at sector 75776, before the logo place at sector 83960, the lowest of
        // the places printed in these tests.
        inkflash::test::WriteAt(
            m_device, 0,
            inkflash::test::FirstSector(
                {{1, 0x0c, 2048, 40960}, {2, 0x83, 43008, kPartition2Sectors}}));
        // Boot differs from the recorded 0 and so brings the mid-update reboot. Logo has version
        // 0, equal to the record, which shows that the data rule ignores versions; its 513 bytes
        // run one byte into a second sector.
        LayoutOf(m_dir, {{ModuleKind::Boot, 3, 1000},
                         {ModuleKind::Logo, 0, 513},
                         {ModuleKind::FileSystem, 2, 5000}});
    }

    // Must stay declared before the two paths: members are initialized in declaration order, and
    // both paths are built from this directory.
    TempDir m_dir;
    std::string m_device = m_dir / "emmc.img";
    std::string m_package = m_dir / "p.pkg";
};

TEST_F(PlanCommandTest, PrintsEachStart) {
    const inkflash::test::ToolResult result =
        inkflash::test::RunTool({"plan", m_package, m_device});
    EXPECT_EQ(result.status, inkpkg::kExitOk) << result.err;
    EXPECT_TRUE(MatchesToolGolden("plan.txt", result.out, m_dir));
}

TEST_F(PlanCommandTest, FactoryModeAndWarnings) {
    LayoutOf(m_dir, {{ModuleKind::OEMInfo, 3, 1600}, {ModuleKind::OEMInfo, 4, 1600}});
    const inkflash::test::ToolResult result =
        inkflash::test::RunTool({"plan", "--factory", m_package, m_device});
    EXPECT_EQ(result.status, inkpkg::kExitOk) << result.err;
    EXPECT_TRUE(MatchesToolGolden("plan-factory-warnings.txt", result.out, m_dir));
}

TEST_F(PlanCommandTest, PrintsJson) {
    const inkflash::test::ToolResult result =
        inkflash::test::RunTool({"plan", "--json", m_package, m_device});
    EXPECT_EQ(result.status, inkpkg::kExitOk) << result.err;
    EXPECT_TRUE(MatchesToolGolden("plan.json", result.out, m_dir));
}

TEST_F(PlanCommandTest, PredictedFailuresAndOverwritesExitOne) {
    // Partition 2 of 8 sectors.
    inkflash::test::WriteAt(m_device, 0, inkflash::test::FirstSector({{2, 0x83, 43008, 8}}));
    LayoutOf(m_dir, {{ModuleKind::Boot, 3, 300000},
                     {ModuleKind::HardInfo, 3, 800000},
                     {ModuleKind::FileSystem, 2, 5000}});
    const inkflash::test::ToolResult result =
        inkflash::test::RunTool({"plan", m_package, m_device});
    EXPECT_EQ(result.status, inkpkg::kExitFindings) << result.err;
    // Hard info fits: no reboot is planned for the failed boot image.
    EXPECT_EQ(result.out.find("mid-update"), std::string::npos) << result.out;
    EXPECT_TRUE(MatchesToolGolden("plan-failures.txt", result.out, m_dir));

    const auto json = inkflash::test::RunTool({"plan", "--json", m_package, m_device});
    EXPECT_EQ(json.status, inkpkg::kExitFindings);
    EXPECT_TRUE(MatchesToolGolden("plan-failures.json", json.out, m_dir));
}

// The package of the fixture (boot 3, logo 0, fs 2) on a reader whose record
// holds boot 4, logo 1, fs 1.
TEST_F(PlanCommandTest, RefuseDowngradePredictsTheRefusal) {
    std::string record;
    for (const auto& kind : inkflash::kModuleKinds) {
        const int32_t version =
            kind.kind == ModuleKind::Boot ? 4 : kind.pass == inkflash::Pass::Second;
        std::string tag(4, '\0');
        record += tag.replace(0, static_cast<size_t>(kind.tagLength), kind.tag);
        record += inkflash::test::LittleEndian32(version);
    }
    inkflash::test::WriteAt(m_device, (kSectors - inkflash::kVersionRecordSectorFromEnd) * 512,
                            record);

    const auto refused =
        inkflash::test::RunTool({"plan", "--refuse-downgrade", m_package, m_device});
    EXPECT_EQ(refused.status, inkpkg::kExitFindings) << refused.err;
    EXPECT_TRUE(MatchesToolGolden("plan-downgrade-refused.txt", refused.out, m_dir));
    const auto json =
        inkflash::test::RunTool({"plan", "--refuse-downgrade", "--json", m_package, m_device});
    EXPECT_EQ(json.status, inkpkg::kExitFindings);
    EXPECT_TRUE(MatchesToolGolden("plan-downgrade-refused.json", json.out, m_dir));

    // Signed with the field, the same package is planned as without the check.
    inkflash::test::MinisignSign(m_package, {"demo", "release 3\tdowngrade:allowed", false});
    const auto allowed =
        inkflash::test::RunTool({"plan", "--refuse-downgrade", m_package, m_device});
    EXPECT_EQ(allowed.status, inkpkg::kExitOk) << allowed.out;
    EXPECT_TRUE(MatchesToolGolden("plan-downgrade-allowed.txt", allowed.out, m_dir));
    // With a block list beside it, the list's comment is the one read, and named.
    ASSERT_EQ(inkflash::test::RunTool({"blocks", m_package}).status, 0);
    inkflash::test::MinisignSign(m_package + ".blocks", {"demo", "release 3", false});
    const auto listed =
        inkflash::test::RunTool({"plan", "--refuse-downgrade", m_package, m_device});
    EXPECT_EQ(listed.status, inkpkg::kExitFindings) << listed.out;
    EXPECT_TRUE(MatchesToolGolden("plan-downgrade-listed.txt", listed.out, m_dir));
    // Without --refuse-downgrade nothing of this is said.
    const auto plain = inkflash::test::RunTool({"plan", m_package, m_device});
    EXPECT_EQ(plain.status, inkpkg::kExitOk);
    EXPECT_EQ(plain.out.find("downgrade"), std::string::npos) << plain.out;
}

TEST_F(PlanCommandTest, FactoryModeTakesTheStandInsPartition2) {
    const inkflash::test::ToolResult result =
        inkflash::test::RunTool({"plan", "--factory", m_package, m_device});
    EXPECT_EQ(result.status, inkpkg::kExitOk) << result.err;
    EXPECT_TRUE(MatchesToolGolden("plan-factory.txt", result.out, m_dir));
}

TEST_F(PlanCommandTest, RefusesADeviceTooSmallOrAMissingPackage) {
    inkflash::test::MakeSparseFile(m_dir / "small.img", 4096);
    EXPECT_TRUE(
        MatchesToolGolden("plan-refusals.txt",
                          inkflash::test::Transcript({{"plan", m_package, m_dir / "small.img"},
                                                      {"plan", m_dir / "none.pkg", m_device}}),
                          m_dir));
}

// What the updater stops reading early ends in "bad package": the run fails,
// whatever the kinds read before it do; a file without a section writes nothing.
// The same packages through check and extract --all: check fails each of
// them, by the finding that says why; extract --all says where the updater
// stops and fails too.
TEST_F(PlanCommandTest, APackageCutShortOrWithoutSectionsFails) {
    const std::string whole = inkflash::test::ReadFile(m_package);
    const struct Row {
        const char* name;
        std::string bytes;
        int extractStatus;  // of extract --all
    } rows[] = {
        {"cut in the file system image", whole.substr(0, whole.size() - 1), inkpkg::kExitFindings},
        {"zeros", std::string(1 << 20, '\0'), inkpkg::kExitOk},
        {"header alone", std::string(40, '\0'), inkpkg::kExitOk},
        {"header cut short", std::string(20, '\0'), inkpkg::kExitFailure},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        inkflash::test::WriteFile(m_package, row.bytes);
        const auto text = inkflash::test::RunTool({"plan", m_package, m_device});
        EXPECT_EQ(text.status, inkpkg::kExitFindings);
        EXPECT_TRUE(MatchesToolGolden("plan-" + Slug(row.name) + ".txt", text.out, m_dir));
        const auto json = inkflash::test::RunTool({"plan", "--json", m_package, m_device});
        EXPECT_EQ(json.status, inkpkg::kExitFindings);
        EXPECT_TRUE(MatchesToolGolden("plan-" + Slug(row.name) + ".json", json.out, m_dir));
        const auto check = inkflash::test::RunTool({"check", m_package});
        EXPECT_EQ(check.status, inkpkg::kExitFindings);
        EXPECT_TRUE(MatchesToolGolden("check-" + Slug(row.name) + ".txt", check.out, m_dir));
        inkflash::test::RemoveTree(m_package + ".all");
        const auto extract =
            inkflash::test::RunTool({"extract", m_package, "--all", m_package + ".all"});
        EXPECT_EQ(extract.status, row.extractStatus) << extract.out << extract.err;
        EXPECT_TRUE(MatchesToolGolden("extract-all-" + Slug(row.name) + ".txt",
                                      extract.out + extract.err, m_dir));
    }
}

// The eMMC image and the package given the wrong way round, or a package twice.
TEST_F(PlanCommandTest, SaysWhichFileLooksLikeThePackage) {
    EXPECT_TRUE(MatchesToolGolden(
        "plan-swapped.txt",
        inkflash::test::Transcript({{"plan", m_device, m_package}, {"plan", m_package, m_package}}),
        m_dir));
}

}  // namespace

namespace {

// The plan's partition 2 in factory mode and the stand-ins' layout file
// (sim/standins/_layout.sh, which both mbr stand-ins source) are two writings
// of one rule: every count of sectors, the corners of the smallest eMMC with
// room included, gets the same partition 2 from both, under either shell.
TEST(StandinLayout, PlanAndLayoutFileAgreeOnPartition2) {
    constexpr uint64_t kReserved = inkflash::kReservedSectors;
    std::vector<uint64_t> counts = {0,
                                    1000,
                                    kReserved - 1,
                                    kReserved,
                                    kReserved + 6143,
                                    kReserved + 6144,
                                    kReserved + 6145,
                                    131072,
                                    131073,
                                    1000000,
                                    8388608,
                                    8388607,
                                    16777216};
    for (uint64_t n = kReserved + 6000; n < kReserved + 6000 + 4200; n += 7) counts.push_back(n);
    std::string args;
    std::string expected;
    for (uint64_t n : counts) {
        args += " " + std::to_string(n);
        expected +=
            std::to_string(n) + " " + std::to_string(inkpkg::StandinPartition2Sectors(n)) + "\n";
    }
    const std::string script =
        ". \"$0\"; for n in" + args +
        "; do p2_size=0; board_layout \"$n\" || p2_size=0; echo \"$n $p2_size\"; done";
    const std::string layout = inkflash::test::SourceDir() + "/sim/standins/_layout.sh";
    for (const char* shell : {"bash", "dash"}) {
        const inkflash::test::ProcessResult r =
            inkflash::test::RunProcess({shell, "-c", script, layout});
        ASSERT_EQ(r.exitStatus, 0) << shell << ": " << r.err;
        EXPECT_EQ(r.out, expected) << shell;
    }
}

}  // namespace
