// Start-up of the real updater on a simulated reader: the banner, the factory
// mode, the voltage-adjust stop, the missing eMMC, the memory lines and the
// refusal of bad arguments.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/BoardPaths.h"
#include "fake_eink/fake_eink_log.h"
#include "tests/support/Files.h"
#include "tests/support/Golden.h"
#include "tests/update/UpdaterHarness.h"

namespace inkflash::test {
namespace {

// An empty list is an expectation of its own: compared with ToolsCalled in BadInputTest, it fails
// on a single tool call.
const std::vector<std::string> kNoTools;
const std::vector<std::string> kRebootOnly = {"reboot"};

// One start-up run: how the simulated reader is built, what the updater is given, and how the run
// must end.
struct StartupCase {
    const char* name;
    // Handed to Board's constructor, so a case can take away the eMMC or choose the text of its
    // size attribute.
    std::vector<std::string> boardOptions;
    std::vector<std::string> args;
    // True puts an empty marker file on the board before the start; its presence alone has to
    // bring about the stop.
    bool voltageMarker;
    Ending ending;
};

// gtest calls this to describe a parameter; without it a failure would show the struct's raw
// bytes.
void PrintTo(const StartupCase& c, std::ostream* os) {
    *os << c.name;
}

class StartupTest : public testing::TestWithParam<StartupCase> {};

// Every case ends before an update could write anything.
TEST_P(StartupTest, EndsAsItShould) {
    const StartupCase& c = GetParam();
    Board board(c.boardOptions);
    if (c.voltageMarker) board.Write(kVoltageAdjustMarker, "");
    // Taken after the board is laid out and before the updater runs. An empty string stands for a
    // board without an eMMC, as with --no-emmc, and turns off the comparison below.
    std::string emmcBefore = Exists(board.Path(kWholeEmmc)) ? board.Read(kWholeEmmc) : "";

    ProcessResult result = RunUpdater(board, c.args);

    // The case name goes along because many cases share the same Ending and differ only in name
    // and board options.
    ExpectEnding(board, result, c.name, c.ending);
    if (!emmcBefore.empty()) {
        EXPECT_TRUE(SameBytes(kWholeEmmc, board.Read(kWholeEmmc), emmcBefore));
    }
}

// A package that is not there: the start-up lines, then the run's failure ending.
const std::string kMissing = kCardFolder + std::string("missing.img");

// The size attribute counts sectors of 512 bytes: 131072 is 64 MiB and 16777216 is 8 GiB. No name
// generator is given, so gtest numbers the cases by position; the names contain hyphens, which it
// does not accept in test names.
INSTANTIATE_TEST_SUITE_P(
    Paths, StartupTest,
    testing::Values(
        StartupCase{
            "voltage-adjust-stop", {}, {"0", kMissing}, true, Ending{0, kNoTools, "0\n", "0\n"}},
        StartupCase{"voltage-adjust-stop-factory",
                    {},
                    {"3", kMissing},
                    true,
                    Ending{0, kNoTools, "0\n", "0\n"}},
        StartupCase{"missing-emmc",
                    {"--no-emmc"},
                    {"0", kMissing},
                    false,
                    Ending{1, kRebootOnly, "5\n", "0\n"}},
        StartupCase{
            "memory-lines", {}, {"0", kMissing}, false, Ending{1, kRebootOnly, "5\n", "0\n"}},
        StartupCase{"memory-attribute-without-newline",
                    {"--size-attr", "131072"},
                    {"0", kMissing},
                    false,
                    Ending{1, kRebootOnly, "5\n", "0\n"}},
        StartupCase{"memory-attribute-with-blanks",
                    {"--size-attr", "  131072 sectors\n"},
                    {"0", kMissing},
                    false,
                    Ending{1, kRebootOnly, "5\n", "0\n"}},
        StartupCase{"memory-8-gib",
                    {"--size-attr", "16777216\n"},
                    {"0", kMissing},
                    false,
                    Ending{1, kRebootOnly, "5\n", "0\n"}},
        StartupCase{"memory-attribute-missing",
                    {"--no-size-attr"},
                    {"0", kMissing},
                    false,
                    Ending{1, kRebootOnly, "5\n", "0\n"}},
        StartupCase{"memory-attribute-not-a-number",
                    {"--size-attr", "many\n"},
                    {"0", kMissing},
                    false,
                    Ending{1, kRebootOnly, "5\n", "0\n"}},
        StartupCase{"memory-too-small-for-reserved-area",
                    {"--size-attr", "47111\n"},
                    {"0", kMissing},
                    false,
                    Ending{1, kRebootOnly, "5\n", "0\n"}}));

struct FactoryModeCase {
    const char* name;
    std::string argument;
    int expected;
};

void PrintTo(const FactoryModeCase& c, std::ostream* os) {
    *os << "arg_" << c.expected;
}

class FactoryModeTest : public testing::TestWithParam<FactoryModeCase> {};

// Read like atoi; the voltage-adjust stop keeps each run short.
TEST_P(FactoryModeTest, IsReadLikeAtoi) {
    const FactoryModeCase& c = GetParam();
    Board board;
    // With the marker in place the run stops with status 0 and never gets as far as the missing
    // package.
    board.Write(kVoltageAdjustMarker, "");
    ProcessResult result = RunUpdater(board, {c.argument, kMissing});
    EXPECT_EQ(result.exitStatus, 0) << result.Describe();
    // The newline is part of the match: without it, an expected 1 would also be found in a printed
    // 12.
    std::string expectedLine = "factoryMode : " + std::to_string(c.expected) + "\n";
    EXPECT_NE(result.out.find(expectedLine), std::string::npos) << result.out;
}

// Blanks and one sign are skipped, then digits are read up to the first other character: "
// \t+12abc" gives 12, and "0x10" stops at the x and gives 0. Text without leading digits, or no
// text, gives 0.
INSTANTIATE_TEST_SUITE_P(
    Arguments, FactoryModeTest,
    testing::Values(FactoryModeCase{"One", "1", 1}, FactoryModeCase{"Seven", "7", 7},
                    FactoryModeCase{"MinusOne", "-1", -1}, FactoryModeCase{"Zero", "0", 0},
                    FactoryModeCase{"Word", "factory", 0}, FactoryModeCase{"Empty", "", 0},
                    FactoryModeCase{"BlanksSignDigitsRest", " \t+12abc", 12},
                    FactoryModeCase{"HexIsNotRead", "0x10", 0},
                    FactoryModeCase{"MinusZero", "-0", 0}));

struct BadInputCase {
    const char* name;
    std::vector<std::string> args;
    // The whole error output, compared for equality, so an additional line fails the case too.
    std::string err;
};

void PrintTo(const BadInputCase& c, std::ostream* os) {
    *os << c.name;
}

class BadInputTest : public testing::TestWithParam<BadInputCase> {};

// One line on the error channel, status 2, and nothing else at all.
TEST_P(BadInputTest, TouchesNothing) {
    const BadInputCase& c = GetParam();
    Board board;
    ProcessResult result = RunUpdater(board, c.args);
    EXPECT_EQ(result.exitStatus, 2) << result.Describe();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(ToolsCalled(board), kNoTools);
    EXPECT_EQ(LedLevel(board), "0\n");
    // A log that was never created and one that is empty both count as no panel request; the
    // existence check comes first so that Read is only called on a file that is there.
    EXPECT_FALSE(Exists(board.Path(fake_eink::kRequestsPath)) &&
                 !board.Read(fake_eink::kRequestsPath).empty());
    EXPECT_EQ(PanelText(board), "");
}

// The last path is one byte over the limit: a 14-byte folder and 242 letters make 256.
INSTANTIATE_TEST_SUITE_P(
    Arguments, BadInputTest,
    testing::Values(BadInputCase{"NoArguments", {}, "usage: updater FACTORY_MODE UPDATE_FILE\n"},
                    BadInputCase{"OneArgument", {"0"}, "usage: updater FACTORY_MODE UPDATE_FILE\n"},
                    BadInputCase{"PathOf256Bytes",
                                 {"0", kCardFolder + std::string(242, 'p')},
                                 "updater: update file path longer than 255 bytes\n"}));

// The longest path the buffer holds reaches the update whole: the package
// there is opened and applied.
TEST(StartupPath, PathOf255BytesIsCarriedWhole) {
    Board board;
    // The name fills what the folder leaves of 255 bytes: 241 letters after a 14-byte folder. That
    // also fits the 255-byte limit Linux file systems commonly set for a single name.
    std::string name(255 - std::string(kCardFolder).size(), 'p');
    ASSERT_EQ((kCardFolder + name).size(), 255u);
    WritePackage(board, {});
    // The package moves rather than being copied, so it exists only under the long name and a path
    // cut short by even one byte would not find it.
    ASSERT_EQ(std::rename(board.CardPath(kPackageName).c_str(), board.CardPath(name).c_str()), 0);

    ProcessResult result = RunUpdater(board, {"0", kCardFolder + name});
    EXPECT_EQ(result.exitStatus, 1) << result.Describe();
    // The exit status alone does not show that the package was applied; the console transcript
    // does.
    EXPECT_TRUE(MatchesGolden("update", "path-of-255-bytes.console", Transcript(result)));
}

}  // namespace
}  // namespace inkflash::test
