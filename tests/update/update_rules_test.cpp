/*
 * Checks the update decisions in two layers. The first tests call the small rule functions
 * directly with tables of inputs. The later ones run ApplyPackage with a RecordingUpdate standing
 * in for package, device and listener at once, so calls from all three sides land in one ordered
 * list. PlanTest compares the returned outcome with each row's expected writes and reboot, and the
 * UpdateWalk tests compare the list with a golden file and the reported reasons with a table.
 * Tables per kind are indexed by the kind's integer value, so their columns follow the module
 * order.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/common/PerKind.h"
#include "tests/support/Golden.h"
#include "update/UpdateEngine.h"
#include "update/UpdateRules.h"

namespace inkflash {
namespace {

// One call of ShouldWrite and its answer. The row {Boot, 0, 100, 1, 2, true} reads: not factory
// mode, 100 bytes of data, version 1 on the device, version 2 in the package, so write. Sizes 1, 0
// and -1 pin the border: only a size above zero counts as data.
struct WriteCase {
    ModuleKind kind;
    int factoryMode;
    int size;
    int builtinVersion;
    int packageVersion;
    bool expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WriteCase. Without it a failing row would be shown as raw bytes instead of text like
// "_mode0_size100_builtin1_package2" behind the tag.
void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << Info(c.kind).tag << "_mode" << c.factoryMode << "_size" << c.size << "_builtin"
        << c.builtinVersion << "_package" << c.packageVersion;
}

class ShouldWriteTest : public testing::TestWithParam<WriteCase> {};

TEST_P(ShouldWriteTest, FollowsTheKindsRule) {
    const WriteCase& c = GetParam();
    // The kind reaches the rule only through its table entry, so a changed entry in the kind table
    // can turn these rows without any change to ShouldWrite.
    EXPECT_EQ(ShouldWrite(Info(c.kind), c.factoryMode, c.size, c.builtinVersion, c.packageVersion),
              c.expected);
}

// Version rule: any difference, or factory mode, with data. Data rule: data.
INSTANTIATE_TEST_SUITE_P(Rules, ShouldWriteTest,
                         testing::Values(WriteCase{ModuleKind::Boot, 0, 100, 1, 1, false},
                                         WriteCase{ModuleKind::Boot, 0, 100, 1, 2, true},
                                         WriteCase{ModuleKind::Boot, 0, 100, 5, 2,
                                                   true},  // lower package version
                                         WriteCase{ModuleKind::Boot, 0, 0, 1, 2, false},
                                         WriteCase{ModuleKind::Boot, 0, -1, 1, 2, false},
                                         WriteCase{ModuleKind::Boot, 0, 1, 1, 2, true},
                                         WriteCase{ModuleKind::Boot, 1, 100, 1, 1, true},
                                         WriteCase{ModuleKind::Boot, -1, 100, 1, 1, true},
                                         WriteCase{ModuleKind::Boot, 7, 0, 1, 1, false},
                                         WriteCase{ModuleKind::HardInfo, 0, 10, 3, 3, false},
                                         WriteCase{ModuleKind::OEMInfo, 0, 10, 3, 4, true},
                                         WriteCase{ModuleKind::RecKernel, 0, 10, 3, 3, false},
                                         WriteCase{ModuleKind::RecFileSystem, 0, 10, 0, -3, true},
                                         WriteCase{ModuleKind::Kernel, 0, 10, 3, 3, true},
                                         WriteCase{ModuleKind::Kernel, 0, 0, 3, 4, false},
                                         WriteCase{ModuleKind::Logo, 0, 10, 3, 3, true},
                                         WriteCase{ModuleKind::Logo, 1, 0, 3, 4, false},
                                         WriteCase{ModuleKind::FileSystem, 0, 1, 0, 0, true},
                                         WriteCase{ModuleKind::FileSystem, 0, -5, 0, 1, false}));

// Which kinds mark is the table's column; a kind marks only when its image landed.
TEST(RebootMark, OnlyWrittenImagesOfAMarkingKindSetIt) {
    for (const ModuleKindInfo& info : kModuleKinds) {
        // With a landed image the answer has to equal the column, both for kinds that mark and for
        // kinds that don't.
        EXPECT_EQ(SetsRebootMark(info, true), info.setsRebootMark) << info.tag;
        // With a failed write even a marking kind must answer false; otherwise the device would
        // restart for an image that isn't there.
        EXPECT_FALSE(SetsRebootMark(info, false)) << info.tag;
    }
}

TEST(RebootMark, FactoryModeNeverRebootsMidUpdate) {
    // A mark leads to a reboot only in mode 0. Both 1 and -1 suppress it, so factory mode is
    // tested as "not zero" and not as "equal to 1".
    struct Row {
        int factoryMode;
        bool mark;
        bool expected;
    } rows[] = {{0, true, true}, {0, false, false}, {1, true, false}, {-1, true, false}};
    for (const Row& row : rows) {
        EXPECT_EQ(TakesMidUpdateReboot(row.factoryMode, row.mark), row.expected)
            << row.factoryMode << " " << row.mark;
    }
}

// A package, a device and a listener in one: every call of the update walk
// that reaches the device or ends a start, in order.
class RecordingUpdate : public KindSource, public KindTarget, public UpdateReport {
  public:
    // Both tables are copied into the recorder. SetVersion can therefore change versions during a
    // walk while the row that supplied them keeps its values.
    RecordingUpdate(const test::PerKind<KindVersions>& kinds, const test::PerKind<bool>& fails,
                    bool hasRecord = true)
        : m_kinds(kinds), m_fails(fails), m_hasRecord(hasRecord) {}
    // Shared by the package, device and report callbacks. That is what lets a test see that a
    // notice comes after a save: separate lists would lose the order between them.
    std::vector<std::string> calls;
    // What the rules decided, as the walk told it; NoData where it told nothing.
    test::PerKind<RuleOutcome> rules = {};

    bool Open() override {
        calls.push_back("open");
        return true;
    }
    // Size and Version leave no entry in calls, so the walk may read them in any order or
    // repeatedly without changing the golden file.
    int Size(ModuleKind kind) override { return m_kinds[int(kind)].size; }
    int Version(ModuleKind kind) override { return m_kinds[int(kind)].packageVersion; }
    void Close() override { calls.push_back("close"); }

    bool HasRecord() override { return m_hasRecord; }
    void BeforeWrites() override { calls.push_back("before writes"); }
    // Recorded, so the golden file also shows which kinds had their built-in version looked up and
    // when. The stored value is returned whatever HasRecord says; disregarding it for a device
    // without a record is up to the walk.
    int BuiltinVersion(ModuleKind kind) override {
        calls.push_back(std::string("builtin ") + Info(kind).tag);
        return m_kinds[int(kind)].builtinVersion;
    }
    // The entry is added before the result is known, so a write that fails is listed just like one
    // that lands. Its size shows how much the walk asked the device to write.
    bool Write(ModuleKind kind, int size) override {
        calls.push_back(std::string("write ") + Info(kind).tag + " " + std::to_string(size));
        return !m_fails[int(kind)];
    }
    // Updates the table too, so a later BuiltinVersion call for the same kind returns the new
    // version, as a device would.
    void SetVersion(ModuleKind kind, int version) override {
        calls.push_back(std::string("set ") + Info(kind).tag + " " + std::to_string(version));
        m_kinds[int(kind)].builtinVersion = version;
    }
    void SaveVersions() override { calls.push_back("save"); }
    void ClearRebootFlag() override { calls.push_back("flag 0"); }
    void RebootMidUpdate() override { calls.push_back("flag 1, reboot"); }

    // TakesItsStepsInTheirOrder recognises a refusal by the "downgrades: " prefix on the last
    // entry, so the text here and the one searched for there must change together.
    void DowngradeDecided(const DowngradeVerdict& verdict) override {
        calls.push_back("downgrades: " + DowngradeList(verdict.downgrades));
    }
    // Visiting, Compared and Written add nothing to calls, so the golden file doesn't depend on
    // when they are reported.
    void Visiting(const ModuleKindInfo&) override {}
    void Compared(const ModuleKindInfo&, int, int, int) override {}
    // Writing and Skipped fill the same slot for a kind. If both were reported for one kind, the
    // later one would stay.
    void Writing(const ModuleKindInfo& kind, RuleOutcome why) override {
        rules[int(kind.kind)] = why;
    }
    void Written(const ModuleKindInfo&, bool) override {}
    void Skipped(const ModuleKindInfo& kind, RuleOutcome why) override {
        rules[int(kind.kind)] = why;
    }
    void SavingVersions(bool midUpdate) override {
        calls.push_back(midUpdate ? "saving mid-update" : "saving");
    }
    void RebootingMidUpdate() override { calls.push_back("notice"); }
    // Builds one entry from the tags of the kinds that failed, in table order. When all images
    // landed it is just "finished:", so the end of a walk is visible either way.
    void Finished(const bool (&notLanded)[kModuleKindCount]) override {
        std::string kinds = "finished:";
        for (const ModuleKindInfo& info : kModuleKinds) {
            if (notLanded[int(info.kind)]) kinds += std::string(" ") + info.tag;
        }
        calls.push_back(kinds);
    }

  private:
    test::PerKind<KindVersions> m_kinds;
    test::PerKind<bool> m_fails;
    bool m_hasRecord;
};

// Leaves the other policy fields at their defaults; only the factory mode varies between the
// callers.
UpdatePolicy Plain(int factoryMode) {
    UpdatePolicy policy;
    policy.factoryMode = factoryMode;
    return policy;
}

// The braces fill the policy by position: factory mode, the switch that turns downgrade refusal
// on, then the comment. Reordering the fields of UpdatePolicy would break this.
UpdatePolicy Refusing(int factoryMode, const std::string& trustedComment) {
    return {factoryMode, true, trustedComment};
}

// Kinds in module order: boot, hard, oem, rckn, rcfs, kn, logo, fs.
struct PlanCase {
    const char* name;
    int factoryMode;
    test::PerKind<KindVersions> kinds;
    // The writes expected to be attempted, not those that succeed: AFailedBootSetsNoMark has true
    // for boot both here and in fails.
    test::PerKind<bool> write;
    bool midUpdateReboot;
    // Rows that leave this out get all false, meaning that each write lands.
    test::PerKind<bool> fails = {};
};

// The values are size, built-in version and package version. kAbsent has differing versions, 1 and
// 2, but size 0, so the missing data alone must keep it from being written.
const KindVersions kSame{10, 1, 1};
const KindVersions kNewer{10, 1, 2};
const KindVersions kAbsent{0, 1, 2};

void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.name;
}

class PlanTest : public testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, WritesAndRebootsAsTheRulesSay) {
    const PlanCase& c = GetParam();
    RecordingUpdate update(c.kinds, c.fails);
    // One object fills all three roles, which puts the calls of the whole walk in a single
    // recorder.
    const UpdateOutcome outcome = ApplyPackage(Plain(c.factoryMode), update, update, update);
    // The same index is used for the outcome, the row and kModuleKinds, so the table has to list
    // the kinds in the order of their integer values.
    for (int i = 0; i < kModuleKindCount; ++i) {
        EXPECT_EQ(outcome.written[i], c.write[i]) << kModuleKinds[i].tag;
        // A kind counts as not landed only if its write was attempted and failed; one that was
        // skipped is never reported here, even if its fails entry were true.
        EXPECT_EQ(outcome.notLanded[i], c.write[i] && c.fails[i]) << kModuleKinds[i].tag;
    }
    EXPECT_EQ(outcome.midUpdateReboot, c.midUpdateReboot);
}

// The first five kinds form the first pass, the last three the second. In
// NewBootLeavesTheSecondPassToTheNextStart boot lands and sets the mark, so the walk ends in a
// reboot and kernel, logo and file system stay false although the data rule would write them. In
// AFailedBootSetsNoMark the same boot image fails, no mark is set, and the second pass runs in the
// same start.
INSTANTIATE_TEST_SUITE_P(
    Plans, PlanTest,
    testing::Values(PlanCase{"NothingNewInTheFirstPass",
                             0,
                             {kSame, kSame, kSame, kSame, kSame, kSame, kSame, kSame},
                             {false, false, false, false, false, true, true, true},
                             false},
                    PlanCase{"NewBootLeavesTheSecondPassToTheNextStart",
                             0,
                             {kNewer, kNewer, kSame, kSame, kSame, kSame, kSame, kSame},
                             {true, true, false, false, false, false, false, false},
                             true},
                    PlanCase{"NewRecoveryFileSystem",
                             0,
                             {kSame, kSame, kSame, kSame, kNewer, kSame, kSame, kSame},
                             {false, false, false, false, true, false, false, false},
                             true},
                    PlanCase{"OnlyHardAndOemInfoNeedNoReboot",
                             0,
                             {kSame, kNewer, kNewer, kSame, kSame, kAbsent, kSame, kAbsent},
                             {false, true, true, false, false, false, true, false},
                             false},
                    PlanCase{"FactoryModeWritesEverythingWithData",
                             1,
                             {kSame, kNewer, kAbsent, kSame, kSame, kSame, kAbsent, kSame},
                             {true, true, false, true, true, true, false, true},
                             false},
                    PlanCase{"NewBootWithoutDataIsNotWritten",
                             0,
                             {kAbsent, kSame, kSame, kSame, kSame, kSame, kSame, kSame},
                             {false, false, false, false, false, true, true, true},
                             false},
                    PlanCase{"AFailedBootSetsNoMark",
                             0,
                             {kNewer, kSame, kSame, kSame, kSame, kSame, kSame, kSame},
                             {true, false, false, false, false, true, true, true},
                             false,
                             {true, false, false, false, false, false, false, false}},
                    PlanCase{"ALandedRecoveryKernelRebootsThoughBootFailed",
                             0,
                             {kNewer, kSame, kSame, kNewer, kSame, kSame, kSame, kSame},
                             {true, false, false, true, false, false, false, false},
                             true,
                             {true, false, false, false, false, false, false, false}}));

// What reaches the device and how a start ends, step by step: a refusal
// before anything else, the record saved before the notice and the reboot,
// and only landed images get their version. Each row's calls are in the
// golden file, under the row's name, so that a ninth kind is one reviewed
// diff there.
TEST(UpdateWalk, TakesItsStepsInTheirOrder) {
    // The package's version 1 is below the built-in 2, which makes this kind a downgrade.
    const KindVersions older{10, 2, 1};
    struct Row {
        const char* name;
        UpdatePolicy policy;
        test::PerKind<KindVersions> kinds;
        test::PerKind<bool> fails;
        // Rows without a last value describe a device that has a version record.
        bool hasRecord = true;
    } rows[] = {
        {"mid-update reboot",
         Plain(0),
         {kNewer, kSame, kSame, kAbsent, kAbsent, kNewer, kNewer, kNewer},
         {}},
        {"both passes, a failed kernel",
         Plain(0),
         {kSame, kSame, kSame, kSame, kSame, kNewer, kAbsent, kNewer},
         {false, false, false, false, false, true, false, false}},
        {"factory mode",
         Plain(1),
         {kSame, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent},
         {}},
        {"a downgrade refused before anything else",
         Refusing(0, "release 1"),
         {kSame, kSame, kSame, kSame, kSame, older, kSame, kSame},
         {}},
        {"a downgrade allowed by the trusted comment",
         Refusing(0, "release 1\tdowngrade:allowed"),
         {kSame, kSame, kSame, kSame, kSame, older, kAbsent, kAbsent},
         {}},
        // A blank reader's versions are 0: its record's bytes protect nothing,
        // and the record it leaves holds none of them.
        {"a record without its tag",
         Refusing(0, "release 1"),
         {older, kAbsent, kAbsent, kAbsent, kAbsent, older, kAbsent, kAbsent},
         {},
         false},
        {"factory mode decides no downgrade",
         Refusing(1, "factory"),
         {older, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent, kAbsent},
         {},
         false},
    };
    std::string walks;
    for (const Row& row : rows) {
        RecordingUpdate update(row.kinds, row.fails, row.hasRecord);
        const UpdateOutcome outcome = ApplyPackage(row.policy, update, update, update);
        // The row's name heads its calls in the golden text, so renaming or reordering rows
        // changes that file as well.
        walks += std::string("== ") + row.name + "\n";
        for (const std::string& call : update.calls) walks += call + "\n";
        // Has to be fatal, since back() on an empty vector in the next check is undefined.
        ASSERT_FALSE(update.calls.empty()) << row.name;
        // rfind with position 0 tests for a prefix. The comparison works both ways: a refused walk
        // must end with the downgrade entry, and an accepted one must go on to something after it.
        EXPECT_EQ(outcome.refused, update.calls.back().rfind("downgrades: ", 0) == 0) << row.name;
    }
    EXPECT_TRUE(test::MatchesGolden("update", "update-walk-steps.txt", walks));
}

// Skipped and Writing carry the rule's outcome: the planning tool prints it.
TEST(UpdateWalk, TellsWhyEachKindIsWrittenOrSkipped) {
    using R = RuleOutcome;
    struct Row {
        int factoryMode;
        test::PerKind<R> rules;
    } rows[] = {
        {0,
         {R::VersionsEqual, R::VersionsDiffer, R::NoData, R::VersionsEqual, R::VersionsEqual,
          R::DataRule, R::NoData, R::DataRule}},
        {1,
         {R::FactoryMode, R::FactoryMode, R::NoData, R::FactoryMode, R::FactoryMode, R::DataRule,
          R::NoData, R::DataRule}},
    };
    for (const Row& row : rows) {
        // Both rows use the same kinds, so differences come from the mode alone: the newer hard
        // info moves from VersionsDiffer to FactoryMode. Boot and the recovery kinds are unchanged
        // here, so no mid-update reboot cuts the walk short and the second pass reports its
        // outcomes too.
        RecordingUpdate update({kSame, kNewer, kAbsent, kSame, kSame, kSame, kAbsent, kSame}, {});
        (void)ApplyPackage(Plain(row.factoryMode), update, update, update);
        EXPECT_EQ(update.rules, row.rules) << row.factoryMode;
    }
}

}  // namespace
}  // namespace inkflash
