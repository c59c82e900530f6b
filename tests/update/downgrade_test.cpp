// The keyed updater refuses a field update that would take the reader back to
// an older version of a kind it carries data for, unless the verified trusted
// comment allows it; factory mode is not guarded, and a reader whose record
// has no tag has versions 0. Where the host tools are built, inkpkg plan --refuse-downgrade
// predicts every row, start by start.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/Minisign.h"
#include "tests/update/UpdaterHarness.h"

#ifdef INKFLASH_PLAN_AGREEMENT
#include "tests/tools/ToolTestSupport.h"
#include "tools/inkpkg/Signing.h"
#include "tools/model/DeviceImage.h"
#include "tools/model/PackageLayout.h"
#include "tools/model/Plan.h"
#endif

namespace inkflash::test {
namespace {

using K = ModuleKind;

// The version list that rows start from: indexed by ModuleKind, one number for each of the eight
// kinds. A package kind at 1 is then older than the reader's, at 2 equal and at 3 newer.
const Versions kTwos = {2, 2, 2, 2, 2, 2, 2, 2};
const std::string kSignature = kPackageOnCard + ".minisig";
// Indexed by kind, like Versions. No size is 0, because a section of size 0 counts as carrying no
// data and WithoutData relies on that difference.
constexpr PerKind<int32_t> kSizes = {1000, 700, 600, 1536, 2049, 4000, 513, 3000};

// A package with data for every kind, at these versions.
std::vector<Section> EveryKind(const Versions& versions) {
    // The sections follow the order of kModuleKinds. WithoutData later finds a section by its
    // kind's number, so that order has to match the enum's.
    std::vector<Section> sections;
    for (const ModuleKindInfo& info : kModuleKinds) {
        const auto k = static_cast<size_t>(info.kind);
        sections.push_back({info.kind, versions[k], kSizes[k]});
    }
    return sections;
}

// Takes the list by value, so the shared constants stay as they are: With(kTwos, K::Boot, 1)
// yields 1 for boot and 2 for the rest.
Versions With(Versions versions, K kind, int32_t version) {
    versions[static_cast<size_t>(kind)] = version;
    return versions;
}

// The eMMC's version record: tagged "boot", of the right bytes but without
// the tag (absent to the updater), or none at all (a blank eMMC).
enum class Record { Tagged, Untagged, Blank };

// One row of the table. A refused row leaves records empty and gets exactly one start; any other
// row gets one start per entry in records, so an allowed row without entries would run nothing.
struct DowngradeCase {
    const char* name;
    // Handed to the updater as its first argument. "0" is a field update; the plan code treats any
    // other text as factory mode.
    std::string factoryMode;
    Record record;
    // The versions put in the record; not used when the record is Blank.
    Versions builtin;
    std::vector<Section> package;
    std::string trustedComment;
    std::string untrustedComment;  // empty: minisign's own
    // The kinds that the first start's refusal (its console's last line) or
    // allowance names; none: no line of either.
    bool refused;
    std::string kinds;
    // Written: the record after each start, the last one ending the update.
    std::vector<Versions> records = {};
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DowngradeCase. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const DowngradeCase& c, std::ostream* os) {
    *os << c.name;
}

// Both prefixes are matched byte for byte against the console, trailing space included, so the
// list of kinds starts right after them.
const std::string kRefusedLine = "package refused: older than this reader's firmware: ";
const std::string kAllowedLine =
    "package older than this reader's firmware, allowed by its trusted comment: ";

// The kinds that the console's refusal (or allowance) line names; empty without one.
std::string DowngradeLineOf(const std::string& console, bool refused) {
    const std::string& prefix = refused ? kRefusedLine : kAllowedLine;
    const size_t at = console.find(prefix);
    if (at == std::string::npos) return "";
    const size_t from = at + prefix.size();
    // If no newline follows, find gives npos and the count becomes huge; substr then cuts it to
    // the rest of the text.
    return console.substr(from, console.find('\n', from) - from);
}

bool EndsWith(const std::string& text, const std::string& end) {
    // The size test comes first because the subtraction is unsigned and would wrap around for a
    // text shorter than the ending.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Signs the package as it lies on the card, so it has to run after WritePackage; a later change to
// the package would break the signature.
void SignWithComments(const Board& board, const DowngradeCase& c) {
    MinisignSign(board.Path(kPackageOnCard), {"demo", c.trustedComment, false});
    if (c.untrustedComment.empty()) return;
    std::string text = board.Read(kSignature);
    // Replaces the first line up to, but not including, its newline. Minisign's signatures do not
    // cover the untrusted comment, so the file still verifies and the row tests only whether that
    // comment is obeyed.
    text.replace(0, text.find('\n'), "untrusted comment: " + c.untrustedComment);
    board.Write(kSignature, text);
}

#ifdef INKFLASH_PLAN_AGREEMENT
// What inkpkg plan --refuse-downgrade says the starts do, and its exit status.
std::vector<inkpkg::StartPlan> Plan(const Board& board, const DowngradeCase& c, int& status) {
    const std::string package = board.Path(kPackageOnCard);
    const std::string emmc = board.Path(kWholeEmmc);
    // The tool is run for its exit status alone. The plan itself comes from the library call
    // below, which must get the same package, eMMC and mode for the two to describe one case.
    std::vector<std::string> args = {"plan", "--refuse-downgrade", package, emmc};
    if (c.factoryMode != "0") args.push_back("--factory");
    const ToolResult text = RunTool(args);
    status = text.status;
    std::string why;
    const inkpkg::DeviceImage device(emmc);
    // A trusted comment that cannot be read becomes an empty one, which carries no allowance.
    return inkpkg::PlanStarts(c.factoryMode != "0" ? 1 : 0, inkpkg::ReadLayout(package),
                              device.ReadInfoBlock(),
                              inkpkg::ReadDeviceLayout(device, c.factoryMode != "0"),
                              {true, inkpkg::UncheckedTrustedComment(package, why).value_or("")});
}
#endif

// The fixture holds no state: each row builds its own Board in the test body, so no row sees
// another's devices.
class KeyedDowngrade : public testing::TestWithParam<DowngradeCase> {};

// Sets up the reader's record and a signed package, then starts the updater on the same board
// until the row's last start. Each start finds what the one before it left, which is how the
// two-start rows check that an update is finished after its reboot.
TEST_P(KeyedDowngrade, RefusesOlderPackagesUnlessAllowed) {
    const DowngradeCase& c = GetParam();
    Board board;
#ifdef INKFLASH_PLAN_AGREEMENT
    WritePartitionTable(board);
#endif
    // A Blank record matches neither condition, so nothing is written for it.
    if (c.record == Record::Tagged) WriteBuiltinVersions(board, c.builtin);
    if (c.record == Record::Untagged) {
        // Only the four tag bytes differ, by the case of one letter; the version numbers behind
        // them are intact. An updater that skipped the tag check would read 2s here and refuse a
        // package at 1.
        board.WriteAt(kWholeEmmc, VersionRecordPlace(),
                      "Boot" + VersionRecordBytes(c.builtin).substr(4));
    }
    WritePackage(board, c.package);
    SignWithComments(board, c);
    // Taken after all the setup and before the first start, so that any difference found later was
    // made by the updater.
    const Devices before = ReadDevices(board);
    const std::string rebootFlag = RebootFlag(board);
#ifdef INKFLASH_PLAN_AGREEMENT
    // Neither expected status is -1, so a status that was never filled in fails the check.
    int planStatus = -1;
    // Planned before any start, since the starts change the eMMC that the plan is read from.
    const std::vector<inkpkg::StartPlan> plan = Plan(board, c, planStatus);
    EXPECT_EQ(planStatus, c.refused ? 1 : 0);
    // An assertion that stops the test, because the loop indexes plan by start and a shorter plan
    // would be read past its end.
    ASSERT_EQ(plan.size(), c.refused ? 1 : c.records.size());
#endif

    const size_t starts = c.refused ? 1 : c.records.size();
    for (size_t i = 0; i < starts; ++i) {
        SCOPED_TRACE("start " + std::to_string(i + 1));
        // A refused row's only start is also its last and must exit with 1, as a finished update
        // does. The status therefore cannot tell the two apart; the checks below do.
        const bool last = i + 1 == starts;
        ProcessResult run =
            RunUpdaterBuild(board, KeyedUpdaterPath(), {c.factoryMode, kPackageOnCard});
        // Only the mid-update reboot ends with 0.
        EXPECT_EQ(run.exitStatus, last ? 1 : 0) << run.Describe() << "\n" << run.out;
        const std::string printed = DowngradeLineOf(run.out, c.refused);
        // Only the first start is held to the row's list. By a later start the record has partly
        // changed: in the allowed row the first five kinds are already at 1 and no longer older.
        if (i == 0) {
            EXPECT_EQ(printed, c.kinds) << run.out;
        }
#ifdef INKFLASH_PLAN_AGREEMENT
        const inkpkg::StartPlan& planned = plan[i];
        EXPECT_EQ(planned.refused, c.refused);
        EXPECT_EQ(planned.midUpdateReboot, !last);
        EXPECT_EQ(DowngradeList(planned.downgrade.downgrades), printed);
        // Copied into a Versions so that it can be compared with the record read back from the
        // board.
        Versions plannedRecord;
        std::copy(std::begin(planned.versionsAfter), std::end(planned.versionsAfter),
                  plannedRecord.begin());
        EXPECT_EQ(ReadVersions(board), plannedRecord);
#endif
        if (c.refused) {
            // The refusal has to be the very end of the console output, so an updater that went on
            // and printed more would fail.
            EXPECT_TRUE(EndsWith(run.out, kRefusedLine + c.kinds + "\n")) << run.out;
            // The first line ends before the panel's last column: no empty row.
            EXPECT_NE(PanelText(board).find("\nUpdate refused: older than the reader's "
                                            "firmware.\nRemove the card and restart.\n"),
                      std::string::npos)
                << PanelText(board);
            // From here on a refusal must prove to be without effect: no tool run, the reboot flag
            // as it was and the devices unchanged.
            EXPECT_EQ(ToolsCalled(board), std::vector<std::string>{});
            EXPECT_EQ(LedLevel(board), "5\n");
            EXPECT_EQ(RebootFlag(board), rebootFlag);
            EXPECT_TRUE(SameDevices(ReadDevices(board), before));
        } else {
            EXPECT_EQ(ReadVersions(board), c.records[i]);
        }
    }
}

Versions Ones() {
    return {1, 1, 1, 1, 1, 1, 1, 1};
}

// "boot 1 (reader has 2), hard info 1 (reader has 2), ..." for every kind.
std::string EveryKindAt1() {
    // Fits only a package at Ones() against a reader at kTwos. The separator goes before each
    // entry but the first, so there is no trailing comma.
    std::string text;
    for (const ModuleKindInfo& info : kModuleKinds) {
        text += (text.empty() ? "" : ", ") + std::string(info.label) + " 1 (reader has 2)";
    }
    return text;
}

// One kind at 1 and the other seven equal at 2, so a single older kind must be enough to refuse
// the whole package, and the message must name that kind alone.
DowngradeCase LowerOne(const char* name, K kind) {
    return {name,
            "0",
            Record::Tagged,
            kTwos,
            EveryKind(With(kTwos, kind, 1)),
            "release",
            "",
            true,
            std::string(Info(kind).label) + " 1 (reader has 2)"};
}

std::vector<Section> WithoutData(std::vector<Section> sections, K kind) {
    // The section stays in the package with its version and loses only its data. That shows the
    // guard skips a kind without data even when its version is lower.
    sections[static_cast<size_t>(kind)].size = 0;
    return sections;
}

// The record between the two starts of a field update from kTwos: the first start has written the
// first five kinds, and the last three keep the reader's 2 until the second.
const Versions kFirstPassAtOnes = {1, 1, 1, 1, 1, 2, 2, 2};
const Versions kFirstPassAtThrees = {3, 3, 3, 3, 3, 2, 2, 2};

// The number of records sets the number of starts. "equal" ends after one; field rows that change
// boot take two, even "negative_record_version", where only boot goes from -1 to 2; factory mode
// writes all eight kinds in one. The row names become test names, so they must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, KeyedDowngrade,
    testing::Values(LowerOne("lower_boot", K::Boot), LowerOne("lower_hard_info", K::HardInfo),
                    LowerOne("lower_oem_info", K::OEMInfo),
                    LowerOne("lower_recovery_kernel", K::RecKernel),
                    LowerOne("lower_recovery_file_system", K::RecFileSystem),
                    LowerOne("lower_kernel", K::Kernel), LowerOne("lower_logo", K::Logo),
                    LowerOne("lower_file_system", K::FileSystem),
                    DowngradeCase{"equal",
                                  "0",
                                  Record::Tagged,
                                  kTwos,
                                  EveryKind(kTwos),
                                  "release 2",
                                  "",
                                  false,
                                  "",
                                  {kTwos}},
                    DowngradeCase{"higher",
                                  "0",
                                  Record::Tagged,
                                  kTwos,
                                  EveryKind({3, 3, 3, 3, 3, 3, 3, 3}),
                                  "release 3",
                                  "",
                                  false,
                                  "",
                                  {kFirstPassAtThrees, {3, 3, 3, 3, 3, 3, 3, 3}}},
                    DowngradeCase{"lower_allowed_by_the_trusted_comment",
                                  "0",
                                  Record::Tagged,
                                  kTwos,
                                  EveryKind(Ones()),
                                  "release 1 (withdrawn 2)\tdowngrade:allowed",
                                  "",
                                  false,
                                  EveryKindAt1(),
                                  {kFirstPassAtOnes, Ones()}},
                    DowngradeCase{"allowed_only_in_the_untrusted_comment", "0", Record::Tagged,
                                  kTwos, EveryKind(Ones()), "release 1", "x\tdowngrade:allowed",
                                  true, EveryKindAt1()},
                    DowngradeCase{"lower_without_data",
                                  "0",
                                  Record::Tagged,
                                  kTwos,
                                  WithoutData(EveryKind(With(kTwos, K::Boot, 1)), K::Boot),
                                  "release 2",
                                  "",
                                  false,
                                  "",
                                  {kTwos}},
                    // Signed 32-bit numbers: -1 is lower than 2, 2 higher than -1.
                    DowngradeCase{"negative_package_version", "0", Record::Tagged, kTwos,
                                  EveryKind(With(kTwos, K::Kernel, -1)), "release", "", true,
                                  "kernel -1 (reader has 2)"},
                    DowngradeCase{"negative_record_version",
                                  "0",
                                  Record::Tagged,
                                  With(kTwos, K::Boot, -1),
                                  EveryKind(kTwos),
                                  "release 2",
                                  "",
                                  false,
                                  "",
                                  {kTwos, kTwos}},
                    DowngradeCase{"blank_emmc_without_a_record",
                                  "0",
                                  Record::Blank,
                                  {},
                                  EveryKind(Ones()),
                                  "release 1",
                                  "",
                                  false,
                                  "",
                                  {{1, 1, 1, 1, 1, 0, 0, 0}, Ones()}},
                    // Its versions are raw bytes of no release: a blank reader's
                    // are 0, at every start of the package, so that the package is
                    // applied whole or refused whole.
                    DowngradeCase{"record_without_its_tag",
                                  "0",
                                  Record::Untagged,
                                  kTwos,
                                  EveryKind(kFirstPassAtOnes),
                                  "release 1",
                                  "",
                                  false,
                                  "",
                                  {{1, 1, 1, 1, 1, 0, 0, 0}, kFirstPassAtOnes}},
                    DowngradeCase{"record_without_its_tag_applied_whole",
                                  "0",
                                  Record::Untagged,
                                  kTwos,
                                  EveryKind(Ones()),
                                  "release 1",
                                  "",
                                  false,
                                  "",
                                  {{1, 1, 1, 1, 1, 0, 0, 0}, Ones()}},
                    DowngradeCase{"record_without_its_tag_refused_whole", "0", Record::Untagged,
                                  kTwos, EveryKind(With(Ones(), K::Kernel, -1)), "release 1", "",
                                  true, "kernel -1 (reader has 0)"},
                    DowngradeCase{"factory_mode_writes_lower_versions",
                                  "1",
                                  Record::Tagged,
                                  kTwos,
                                  EveryKind(Ones()),
                                  "factory 1",
                                  "",
                                  false,
                                  "",
                                  {Ones()}}),
    [](const testing::TestParamInfo<DowngradeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace inkflash::test
