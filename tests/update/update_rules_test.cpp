/*
 * Calls the update's decision functions with plain numbers, with no board or device behind them.
 * ShouldWrite is checked for one module kind at a time, SetsRebootMark and TakesMidUpdateReboot
 * for the two halves of the reboot decision, and PlanUpdate for all kinds together, where these
 * rules meet: writing a marking kind in factory mode 0 asks for a reboot and leaves the later
 * kinds unwritten. The mark test takes its expectations from the kModuleKinds table, while the
 * write and plan tests spell theirs out, so a change of a kind's rule there needs new rows here.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "update/UpdateRules.h"

namespace inkflash {
namespace {

// The four numbers stand in the order of ShouldWrite's parameters. They are all plain ints, so two
// swapped values in a row still compile.
struct WriteCase {
    ModuleKind kind;
    // Any value but 0 counts as factory mode, negative ones included: with equal versions and
    // data, Boot is written for 1 and for -1.
    int factoryMode;
    // Signed on purpose of the rows: 0 and negative sizes both mean no data and block the write in
    // either rule, while a single byte is enough to allow it.
    int size;
    int builtinVersion;
    int packageVersion;
    bool expected;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << Info(c.kind).tag << "_mode" << c.factoryMode << "_size" << c.size << "_builtin"
        << c.builtinVersion << "_package" << c.packageVersion;
}

class ShouldWriteTest : public testing::TestWithParam<WriteCase> {};

TEST_P(ShouldWriteTest, FollowsTheKindsRule) {
    const WriteCase& c = GetParam();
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
    // Walks the whole table, so a kind added there is covered without a new row. The second check
    // holds for marking kinds too: a failed image must not ask for a reboot.
    for (const ModuleKindInfo& info : kModuleKinds) {
        EXPECT_EQ(SetsRebootMark(info, true), info.setsRebootMark) << info.tag;
        EXPECT_FALSE(SetsRebootMark(info, false)) << info.tag;
    }
}

TEST(RebootMark, FactoryModeNeverRebootsMidUpdate) {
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

// Kinds in module order: boot, hard, oem, rckn, rcfs, kn, logo, fs.
struct PlanCase {
    const char* name;
    int factoryMode;
    // Position i here, in write and in kModuleKinds means the same kind, so reordering the table
    // means reordering every row. Entries left out at the end would silently become zeros.
    KindVersions kinds[kModuleKindCount];
    bool write[kModuleKindCount];
    bool midUpdateReboot;
};

const KindVersions kSame{10, 1, 1};
const KindVersions kNewer{10, 1, 2};
// Its versions differ as in kNewer, so the zero size is the one thing that can stop the write.
const KindVersions kAbsent{0, 1, 2};

void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.name;
}

class PlanTest : public testing::TestWithParam<PlanCase> {};

// In the NewBoot row, boot and hard info are written and boot sets the mark, so kernel, logo and
// file system stay false although kSame would write them. With boot and hard info now equal, the
// next start matches the NothingNew row, which writes those three and needs no reboot.
TEST_P(PlanTest, WritesAndRebootsAsTheRulesSay) {
    const PlanCase& c = GetParam();
    UpdatePlan plan = PlanUpdate(c.factoryMode, c.kinds);
    for (int i = 0; i < kModuleKindCount; ++i) {
        EXPECT_EQ(plan.write[i], c.write[i]) << kModuleKinds[i].tag;
    }
    EXPECT_EQ(plan.midUpdateReboot, c.midUpdateReboot);
}

// Hard and OEM info set no mark, so their row goes on to the logo in the same run. The factory row
// writes boot yet plans no reboot, and the last row has a differing boot version but no data,
// hence neither write nor mark.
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
                             false}));

}  // namespace
}  // namespace inkflash
