// inkpkg plan: the starts the updater takes with a package, decided by the
// updater's own rules. What the real updater then does on a simulated board
// is compared with the plan in the end-to-end tests.
#include "tools/model/Plan.h"

#include <gtest/gtest.h>

#include "tests/common/PackageBuilder.h"
#include "tests/common/PerKind.h"
#include "tests/support/Minisign.h"
#include "tests/tools/ToolTestSupport.h"
#include "tools/inkpkg/Cli.h"

namespace {

using inkflash::ModuleKind;
using inkflash::PackageWriter;
using inkflash::test::TempDir;
using inkpkg::Action;

struct Image {
    ModuleKind kind;
    int32_t version;
    int32_t size;
};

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

// One start, as "kind:action:reason" for the eight kinds and the ending.
struct Start {
    std::vector<std::string> steps;
    bool midUpdateReboot;
    inkflash::test::PerKind<int32_t> versionsAfter;
};

constexpr uint64_t kSectors = 131072;  // 64 MiB
constexpr uint64_t kPartition2Sectors = 32768;

// A 64 MiB eMMC with a partition 2 of 16 MiB.
const inkpkg::DeviceLayout kDevice{kSectors, kSectors * 512, true, kPartition2Sectors * 512, false};

struct PlanCase {
    const char* name;
    int factoryMode;
    inkflash::test::PerKind<int32_t> builtin;
    std::vector<Image> images;
    std::vector<Start> starts;
    inkpkg::DeviceLayout device = kDevice;
};

class PlanStartsTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanStartsTest, FollowsTheUpdatersRules) {
    const PlanCase& c = GetParam();
    TempDir dir;
    inkflash::InfoBlock builtin;
    std::copy(c.builtin.begin(), c.builtin.end(), builtin.versions);
    const std::vector<inkpkg::StartPlan> starts =
        inkpkg::PlanStarts(c.factoryMode, LayoutOf(dir, c.images), builtin, c.device);
    ASSERT_EQ(starts.size(), c.starts.size());
    for (size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE("start " + std::to_string(i + 1));
        std::vector<std::string> steps;
        for (const auto& step : starts[i].steps) {
            steps.push_back(std::string(step.kind->tag) + ":" + inkpkg::ActionName(step.action) +
                            ":" + inkpkg::PlanReasonName(step.reason));
        }
        EXPECT_EQ(steps, c.starts[i].steps);
        EXPECT_EQ(starts[i].midUpdateReboot, c.starts[i].midUpdateReboot);
        inkflash::test::PerKind<int32_t> versionsAfter;
        std::copy(std::begin(starts[i].versionsAfter), std::end(starts[i].versionsAfter),
                  versionsAfter.begin());
        EXPECT_EQ(versionsAfter, c.starts[i].versionsAfter);
    }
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
                  {ModuleKind::FileSystem, 9, 10}},
                 {{{"boot:write:versions-differ", "hard:skip:versions-equal",
                    "oem:write:versions-differ", "rckn:skip:no-section", "rcfs:skip:no-section",
                    "kn:later:after-reboot", "logo:later:after-reboot", "fs:later:after-reboot"},
                   true,
                   {2, 1, 5, 1, 1, 1, 1, 1}},
                  {{"boot:skip:versions-equal", "hard:skip:versions-equal",
                    "oem:skip:versions-equal", "rckn:skip:no-section", "rcfs:skip:no-section",
                    "kn:write:data-rule", "logo:write:data-rule", "fs:write:data-rule"},
                   false,
                   {2, 1, 5, 1, 1, 1, 1, 9}}}},
        PlanCase{"RecoveryImagesRebootToo",
                 0,
                 kOnes,
                 {{ModuleKind::RecFileSystem, 0, 10}},
                 {{{"boot:skip:no-section", "hard:skip:no-section", "oem:skip:no-section",
                    "rckn:skip:no-section", "rcfs:write:versions-differ", "kn:later:after-reboot",
                    "logo:later:after-reboot", "fs:later:after-reboot"},
                   true,
                   {1, 1, 1, 1, 0, 1, 1, 1}},
                  {{"boot:skip:no-section", "hard:skip:no-section", "oem:skip:no-section",
                    "rckn:skip:no-section", "rcfs:skip:versions-equal", "kn:skip:no-section",
                    "logo:skip:no-section", "fs:skip:no-section"},
                   false,
                   {1, 1, 1, 1, 0, 1, 1, 1}}}},
        PlanCase{"HardAndOEMInfoAloneDoNotReboot",
                 0,
                 kOnes,
                 {{ModuleKind::Boot, 1, 100},
                  {ModuleKind::HardInfo, 0, 10},
                  {ModuleKind::OEMInfo, -3, 10},
                  {ModuleKind::RecKernel, 7, 0},
                  {ModuleKind::Logo, 1, 10}},
                 {{{"boot:skip:versions-equal", "hard:write:versions-differ",
                    "oem:write:versions-differ", "rckn:skip:no-data", "rcfs:skip:no-section",
                    "kn:skip:no-section", "logo:write:data-rule", "fs:skip:no-section"},
                   false,
                   {1, 0, -3, 1, 1, 1, 1, 1}}}},
        PlanCase{"FactoryModeWritesEveryImageWithData",
                 1,
                 kOnes,
                 {{ModuleKind::Boot, 1, 100},
                  {ModuleKind::RecKernel, 2, 10},
                  {ModuleKind::RecFileSystem, 1, 0},
                  {ModuleKind::FileSystem, 1, 10}},
                 {{{"boot:write:factory-mode", "hard:skip:no-section", "oem:skip:no-section",
                    "rckn:write:factory-mode", "rcfs:skip:no-data", "kn:skip:no-section",
                    "logo:skip:no-section", "fs:write:data-rule"},
                   false,
                   {1, 1, 1, 2, 1, 1, 1, 1}}}},
        // Refused images keep their versions and ask for no reboot; an image
        // over its room into the next place is still written.
        PlanCase{"FailuresKeepTheirVersionsAndTakeNoReboot",
                 0,
                 kOnes,
                 {{ModuleKind::Boot, 2, 300000},
                  {ModuleKind::HardInfo, 2, 800000},
                  {ModuleKind::RecKernel, 2, 5 << 20},
                  {ModuleKind::FileSystem, 2, 10}},
                 {{{"boot:fail:past-the-end", "hard:write:versions-differ", "oem:skip:no-section",
                    "rckn:fail:info-block", "rcfs:skip:no-section", "kn:skip:no-section",
                    "logo:skip:no-section", "fs:fail:no-partition"},
                   false,
                   {1, 2, 1, 1, 1, 1, 1, 1}}},
                 {kSectors, kSectors * 512, false, 0, false}},
        PlanCase{"ALandedRecoveryImageStillReboots",
                 0,
                 kOnes,
                 {{ModuleKind::Boot, 2, 300000},
                  {ModuleKind::RecFileSystem, 2, 10},
                  {ModuleKind::FileSystem, 2, (1 << 20) + 1}},
                 {{{"boot:fail:past-the-end", "hard:skip:no-section", "oem:skip:no-section",
                    "rckn:skip:no-section", "rcfs:write:versions-differ", "kn:later:after-reboot",
                    "logo:later:after-reboot", "fs:later:after-reboot"},
                   true,
                   {1, 1, 1, 1, 2, 1, 1, 1}},
                  {{"boot:fail:past-the-end", "hard:skip:no-section", "oem:skip:no-section",
                    "rckn:skip:no-section", "rcfs:skip:versions-equal", "kn:skip:no-section",
                    "logo:skip:no-section", "fs:fail:over-partition"},
                   false,
                   {1, 1, 1, 1, 2, 1, 1, 1}}},
                 {kSectors, kSectors * 512, true, 1 << 20, false}}),
    [](const auto& info) { return info.param.name; });

class PlanCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        inkflash::test::MakeSparseFile(m_device, kSectors * 512);
        inkflash::test::WriteAt(
            m_device, 0,
            inkflash::test::FirstSector(
                {{1, 0x0c, 2048, 40960}, {2, 0x83, 43008, kPartition2Sectors}}));
        LayoutOf(m_dir, {{ModuleKind::Boot, 3, 1000},
                         {ModuleKind::Logo, 0, 513},
                         {ModuleKind::FileSystem, 2, 5000}});
    }

    TempDir m_dir;
    std::string m_device = m_dir / "emmc.img";
    std::string m_package = m_dir / "p.pkg";
};

TEST_F(PlanCommandTest, PrintsEachStart) {
    const inkflash::test::ToolResult result =
        inkflash::test::RunTool({"plan", m_package, m_device});
    EXPECT_EQ(result.status, inkpkg::kExitOk) << result.err;
    EXPECT_EQ(result.out, "plan for " + m_package + " on " + m_device +
                              R"( (131072 sectors), field update
first start:
  boot  write  version rule: built-in 0, package 3; 1000 bytes to /dev/mmcblk0 at byte 66821120
  hard  skip   no data: the package has no section of this kind
  oem   skip   no data: the package has no section of this kind
  rckn  skip   no data: the package has no section of this kind
  rcfs  skip   no data: the package has no section of this kind
  -> the version record is saved, the reboot flag set to 1 and the device rebooted mid-update
  kn    later  second pass, on the next start
  logo  later  second pass, on the next start
  fs    later  second pass, on the next start
  version record after it: boot 3, hard 0, oem 0, rckn 0, rcfs 0, kn 0, logo 0, fs 0
next start, with the same package:
  boot  skip   version rule: built-in and package both 3
  hard  skip   no data: the package has no section of this kind
  oem   skip   no data: the package has no section of this kind
  rckn  skip   no data: the package has no section of this kind
  rcfs  skip   no data: the package has no section of this kind
  -> the reboot flag is set to 0
  kn    skip   no data: the package has no section of this kind
  logo  write  data rule: written whenever there is data (package 0); 513 bytes to /dev/mmcblk0 at byte 42987520
  fs    write  data rule: written whenever there is data (package 2); 5000 bytes to /dev/mmcblk0p2 from byte 0
  -> the version record is saved and the device rebooted
  version record after it: boot 3, hard 0, oem 0, rckn 0, rcfs 0, kn 0, logo 0, fs 2
)");
}

TEST_F(PlanCommandTest, FactoryModeAndWarnings) {
    LayoutOf(m_dir, {{ModuleKind::OEMInfo, 3, 1600}, {ModuleKind::OEMInfo, 4, 1600}});
    const inkflash::test::ToolResult result =
        inkflash::test::RunTool({"plan", "--factory", m_package, m_device});
    EXPECT_EQ(result.status, inkpkg::kExitOk) << result.err;
    EXPECT_EQ(result.out, "plan for " + m_package + " on " + m_device +
                              R"( (131072 sectors), factory mode
warning: section 2 (oem, at 1652) repeats section 1 (oem, at 40); the updater takes only section 2
warning: the OEM info image of section 2 (oem, at 1652) has 1600 bytes: it covers the version record's sector (2053 sectors before the end)
first the eMMC gets a new partition table and a FAT file system on its first partition
first start:
  boot  skip   no data: the package has no section of this kind
  hard  skip   no data: the package has no section of this kind
  oem   write  factory mode writes every image with data (package 4); 1600 bytes to /dev/mmcblk0 at byte 66056192
  rckn  skip   no data: the package has no section of this kind
  rcfs  skip   no data: the package has no section of this kind
  -> the reboot flag is set to 0
  kn    skip   no data: the package has no section of this kind
  logo  skip   no data: the package has no section of this kind
  fs    skip   no data: the package has no section of this kind
  -> the version record is saved; the LED goes to level 3 and the device stays up
  version record after it: boot 0, hard 0, oem 4, rckn 0, rcfs 0, kn 0, logo 0, fs 0
)");
}

TEST_F(PlanCommandTest, PrintsJson) {
    const inkflash::test::ToolResult result =
        inkflash::test::RunTool({"plan", "--json", m_package, m_device});
    EXPECT_EQ(result.status, inkpkg::kExitOk) << result.err;
    const std::string& out = result.out;
    EXPECT_EQ(inkflash::test::WithoutOrigin(out.substr(0, out.find("\"starts\""))),
              "{\n  \"formatVersion\": 1,\n  \"package\": \"" + m_package +
                  "\",\n  \"device\": \"" + m_device +
                  "\",\n  \"sectors\": 131072,\n  \"factoryMode\": 0,\n  \"findings\": [],\n  ");
    EXPECT_NE(out.find(R"(        {
          "kind": "boot",
          "action": "write",
          "reason": "versions-differ",
          "size": 1000,
          "builtinVersion": 0,
          "packageVersion": 3,
          "device": "/dev/mmcblk0",
          "position": 66821120
        },)"),
              std::string::npos);
    EXPECT_NE(out.find(R"(      "midUpdateReboot": true,
      "rebootFlag": 1,
      "ending": "mid-update-reboot",
      "versionsAfter": {
        "boot": 3,)"),
              std::string::npos);
    EXPECT_NE(out.find(R"(      "midUpdateReboot": false,
      "rebootFlag": 0,
      "ending": "reboot",
      "versionsAfter": {)"),
              std::string::npos);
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
    for (const char* line :
         {"  boot  fail   fails: the boot image of 300000 bytes runs past the end of the eMMC: "
          "refused; its old version stays recorded\n",
          "  hard  write  version rule: built-in 0, package 3; 800000 bytes to /dev/mmcblk0 at "
          "byte 66058240; it overwrites the start of the boot place\n",
          "  fs    fail   fails: the file system image of 5000 bytes is larger than partition 2 "
          "(4096 bytes); its old version stays recorded\n",
          "  version record after it: boot 0, hard 3, oem 0, rckn 0, rcfs 0, kn 0, logo 0, fs "
          "0\n"}) {
        EXPECT_NE(result.out.find(line), std::string::npos) << line << result.out;
    }
    // Hard info fits: no reboot is planned for the failed boot image.
    EXPECT_EQ(result.out.find("mid-update"), std::string::npos) << result.out;

    const auto json = inkflash::test::RunTool({"plan", "--json", m_package, m_device});
    EXPECT_EQ(json.status, inkpkg::kExitFindings);
    for (const char* part : {R"("action": "fail",
          "reason": "past-the-end",)",
                             R"("overwrites": [
            "boot"
          ],)",
                             R"("reason": "over-partition",)", R"("partition2": {
    "present": true,
    "bytes": 4096,
    "source": "partition-table"
  },
  "damage": true)"}) {
        EXPECT_NE(json.out.find(part), std::string::npos) << part << json.out;
    }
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
    EXPECT_EQ(refused.out, "plan for " + m_package + " on " + m_device +
                               R"( (131072 sectors), field update
a keyed updater that refuses downgrades; no trusted comment allows a downgrade: no signature file )" +
                               m_package + R"(.minisig
first start:
  refused: older than this reader's firmware: boot 3 (reader has 4), logo 0 (reader has 1)
  boot  refused  downgrade: package 3 is older than built-in 4
  hard  refused  not written: the package is refused
  oem   refused  not written: the package is refused
  rckn  refused  not written: the package is refused
  rcfs  refused  not written: the package is refused
  kn    refused  not written: the package is refused
  logo  refused  downgrade: package 0 is older than built-in 1
  fs    refused  not written: the package is refused
  -> the package is refused: nothing is written, partitioned or run; the panel says "Update refused: older than the reader's firmware.", the device is not rebooted and the updater exits with 1
  version record after it: boot 4, hard 0, oem 0, rckn 0, rcfs 0, kn 1, logo 1, fs 1
)");
    const auto json =
        inkflash::test::RunTool({"plan", "--refuse-downgrade", "--json", m_package, m_device});
    EXPECT_EQ(json.status, inkpkg::kExitFindings);
    for (const char* part : {R"("refuseDowngrade": true,
  "downgradeAllowed": false,)",
                             R"("kind": "boot",
          "action": "refused",
          "reason": "downgrade",)",
                             R"("kind": "fs",
          "action": "refused",
          "reason": "package-refused",)",
                             R"("downgrades": [
        {
          "kind": "boot",
          "builtinVersion": 4,
          "packageVersion": 3
        },)",
                             R"("rebootFlag": null,
      "ending": "refused",)"}) {
        EXPECT_NE(json.out.find(part), std::string::npos) << part << json.out;
    }

    // Signed with the field, the same package is planned as without the check.
    inkflash::test::MinisignSign(m_package, {"demo", "release 3\tdowngrade:allowed", false});
    const auto allowed =
        inkflash::test::RunTool({"plan", "--refuse-downgrade", m_package, m_device});
    EXPECT_EQ(allowed.status, inkpkg::kExitOk) << allowed.out;
    EXPECT_NE(
        allowed.out.find("\n  older than this reader's firmware, allowed by the trusted comment: "
                         "boot 3 (reader has 4), logo 0 (reader has 1)\n  boot  write  "),
        std::string::npos)
        << allowed.out;
    EXPECT_NE(allowed.out.find("; the trusted comment of " + m_package + ".minisig allows a "),
              std::string::npos)
        << allowed.out;
    // With a block list beside it, the list's comment is the one read, and named.
    ASSERT_EQ(inkflash::test::RunTool({"blocks", m_package}).status, 0);
    inkflash::test::MinisignSign(m_package + ".blocks", {"demo", "release 3", false});
    const auto listed =
        inkflash::test::RunTool({"plan", "--refuse-downgrade", m_package, m_device});
    EXPECT_EQ(listed.status, inkpkg::kExitFindings) << listed.out;
    EXPECT_NE(listed.out.find("; the trusted comment of " + m_package +
                              ".blocks.minisig does not allow a downgrade"),
              std::string::npos)
        << listed.out;
    // Without --refuse-downgrade nothing of this is said.
    const auto plain = inkflash::test::RunTool({"plan", m_package, m_device});
    EXPECT_EQ(plain.status, inkpkg::kExitOk);
    EXPECT_EQ(plain.out.find("downgrade"), std::string::npos) << plain.out;
}

TEST_F(PlanCommandTest, FactoryModeTakesTheStandInsPartition2) {
    const inkflash::test::ToolResult result =
        inkflash::test::RunTool({"plan", "--factory", m_package, m_device});
    EXPECT_EQ(result.status, inkpkg::kExitOk) << result.err;
    EXPECT_NE(result.out.find("partition 2 is taken as the mbr stand-in lays it out: 43000 "
                              "sectors\n"),
              std::string::npos)
        << result.out;
}

TEST_F(PlanCommandTest, RefusesADeviceTooSmallOrAMissingPackage) {
    inkflash::test::MakeSparseFile(m_dir / "small.img", 4096);
    const auto small = inkflash::test::RunTool({"plan", m_package, m_dir / "small.img"});
    EXPECT_EQ(small.status, inkpkg::kExitFailure);
    EXPECT_EQ(small.err, "inkpkg: " + m_dir / "small.img" +
                             ": too small for the reserved area: 8 sectors, at least 47112 "
                             "needed\n");
    const auto missing = inkflash::test::RunTool({"plan", m_dir / "none.pkg", m_device});
    EXPECT_EQ(missing.status, inkpkg::kExitFailure);
    EXPECT_EQ(missing.err,
              "inkpkg: " + m_dir / "none.pkg" + ": cannot open: No such file or directory\n");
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
        std::string line;  // the plan's last
        const char* json;
        const char* checkFinding;  // a line of check's after "PKG: "
        int extractStatus;         // of extract --all
        std::string
            extractLine;  // its last line after "PKG: ", or its error's after "inkpkg: PKG: "
    } rows[] = {
        {"cut in the file system image", whole.substr(0, whole.size() - 1),
         "the run fails: the updater stops reading the package at byte 1577 (data cut short) and "
         "reports a bad package; what it read before that is planned above\n",
         R"("indexStops": {
    "position": 1577,
    "reason": "data cut short"
  },
  "nothingWritten": false)",
         "the fs\\x00\\x00 section at 1577 is cut short: size 5000 but only 4999 bytes follow; the "
         "updater "
         "ignores it and everything after it",
         inkpkg::kExitFindings,
         "the updater stops reading the package at byte 1577 (data cut short) and reports a bad "
         "package; the files above hold only what it read before that"},
        {"zeros", std::string(1 << 20, '\0'),
         "nothing would be written: the file has no section that the updater reads\n",
         R"("indexStops": null,
  "nothingWritten": true)",
         "the file has no section that the updater reads: nothing would be written",
         inkpkg::kExitOk, ""},
        {"header alone", std::string(40, '\0'),
         "nothing would be written: the file has no section that the updater reads\n",
         R"("indexStops": null,
  "nothingWritten": true)",
         "the file has no section that the updater reads: nothing would be written",
         inkpkg::kExitOk, ""},
        {"header cut short", std::string(20, '\0'),
         "nothing would be written: the file has no section that the updater reads\n",
         R"("nothingWritten": true)", "no package header: the file has 20 bytes, the header 40",
         inkpkg::kExitFailure, "no package header"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        inkflash::test::WriteFile(m_package, row.bytes);
        const auto text = inkflash::test::RunTool({"plan", m_package, m_device});
        EXPECT_EQ(text.status, inkpkg::kExitFindings);
        EXPECT_EQ(text.out.substr(text.out.rfind('\n', text.out.size() - 2) + 1), row.line);
        const auto json = inkflash::test::RunTool({"plan", "--json", m_package, m_device});
        EXPECT_EQ(json.status, inkpkg::kExitFindings);
        EXPECT_NE(json.out.find(row.json), std::string::npos) << json.out;
        const auto check = inkflash::test::RunTool({"check", m_package});
        EXPECT_EQ(check.status, inkpkg::kExitFindings);
        EXPECT_NE(check.out.find(m_package + ": " + row.checkFinding + "\n"), std::string::npos)
            << check.out;
        inkflash::test::RemoveTree(m_package + ".all");
        const auto extract =
            inkflash::test::RunTool({"extract", m_package, "--all", m_package + ".all"});
        EXPECT_EQ(extract.status, row.extractStatus) << extract.out << extract.err;
        if (row.extractStatus == inkpkg::kExitFailure) {
            EXPECT_EQ(extract.err, "inkpkg: " + m_package + ": " + row.extractLine + "\n");
        } else if (!row.extractLine.empty()) {
            const std::string& out = extract.out;
            EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1),
                      m_package + ": " + row.extractLine + "\n");
        }
    }
}

// The eMMC image and the package given the wrong way round, or a package twice.
TEST_F(PlanCommandTest, SaysWhichFileLooksLikeThePackage) {
    const auto swapped = inkflash::test::RunTool({"plan", m_device, m_package});
    EXPECT_EQ(swapped.status, inkpkg::kExitFailure);
    EXPECT_EQ(swapped.err, "inkpkg: plan: " + m_package + " looks like an update package and " +
                               m_device + " does not: the package comes first (inkpkg plan " +
                               m_package + " " + m_device + ")\n");
    const auto twice = inkflash::test::RunTool({"plan", m_package, m_package});
    EXPECT_EQ(twice.status, inkpkg::kExitFailure);
    EXPECT_EQ(twice.err,
              "inkpkg: " + m_package + ": looks like an update package, not an eMMC image\n");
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
