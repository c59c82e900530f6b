// The waveform step of the real updater: the card's wfconf.ini, the commands
// it leads to, the arguments the tool receives, and the environment that
// every later command inherits.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/Golden.h"
#include "tests/update/UnsafeNames.h"
#include "tests/update/UpdaterHarness.h"
#include "update/WaveformConfig.h"

namespace inkflash::test {
namespace {

using Args = std::vector<std::string>;

enum class Tool { Works, ExitsOne, Missing };

struct WaveformCase {
    const char* name;
    std::optional<std::string> config;   // nullopt: no wfconf.ini on the card
    std::vector<std::string> inherited;  // the updater's own environment
    Tool tool;
    std::vector<Args> calls;  // of update-wf, in order
};

void PrintTo(const WaveformCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<Args> WaveformCalls(const Board& board) {
    std::vector<Args> calls;
    for (const Call& call : board.Calls()) {
        if (call.tool == "update-wf") calls.push_back(call.args);
    }
    return calls;
}

std::string Card(const std::string& name) {
    return "/mnt/updatesd/" + name;
}

// Lines up to byte 2048, then "wf_info=" cut inside its value, then a line
// that lies wholly beyond the limit.
std::string ConfigCutAtLimit() {
    const std::string head = "wf_wbf=a.wbf\n";
    const std::string kept = "wf_info=abc";
    std::string pad = "pad=" + std::string(2048 - head.size() - kept.size() - 5, 'x') + "\n";
    return head + pad + kept + "defghij\nwf_cmd=c.cmd\n";
}

TEST(WaveformFixture, TheCutLineEndsAtTheLimit) {
    EXPECT_EQ(ConfigCutAtLimit().substr(2048 - 12, 12), "\nwf_info=abc");
}

// Every file that a row hands to the tool: the updater runs it only on
// regular files of the card.
void LayWaveformFiles(const Board& board) {
    for (const char* name : {"a.wbf", "b.info", "c.cmd", "abc", " my wave $(echo x) `id`;&|>.wbf",
                             "it's \"q\" *.info \\"}) {
        board.WriteCardFile(name, "waveform data\n");
    }
}

class WaveformTest : public testing::TestWithParam<WaveformCase> {};

TEST_P(WaveformTest, RunsTheToolAsTheCardSays) {
    const WaveformCase& c = GetParam();
    Board board;
    WritePackage(board, {});
    LayWaveformFiles(board);
    if (c.config) board.WriteCardFile(kWaveformConfigName, *c.config);

    if (c.tool == Tool::ExitsOne) board.SetToolStatus("update-wf", 1);
    if (c.tool == Tool::Missing) board.SetToolMissing("update-wf");

    ProcessResult result = RunUpdater(board, {"0", kPackageOnCard}, c.inherited);

    EXPECT_EQ(result.exitStatus, 1) << result.Describe() << "\n" << result.err;
    EXPECT_TRUE(MatchesGolden("update", std::string("waveform-") + c.name + ".console",
                              Transcript(result)));
    EXPECT_EQ(WaveformCalls(board), c.calls);
    if (c.tool == Tool::Missing) {
        // Two attempts, a second after each: the shell's complaint twice.
        EXPECT_EQ(result.err, "update-wf: not found\nupdate-wf: not found\n");
        EXPECT_GE(result.seconds, 2.0);
    }
}

const Args kTwoFiles = {Card("a.wbf"), Card("b.info")};

INSTANTIATE_TEST_SUITE_P(
    Configs, WaveformTest,
    testing::Values(
        WaveformCase{
            "no-config", std::nullopt, {"wf_wbf=a.wbf", "wf_info=b.info"}, Tool::Works, {}},
        WaveformCase{
            "two-files-crlf", "wf_wbf=a.wbf\r\nwf_info=b.info\r\n", {}, Tool::Works, {kTwoFiles}},
        WaveformCase{"three-files",
                     "wf_info=b.info\r\nwf_cmd=c.cmd\r\nwf_wbf=a.wbf\r\n",
                     {},
                     Tool::Works,
                     {{Card("a.wbf"), Card("b.info"), Card("c.cmd")}}},
        WaveformCase{
            "cmd-with-empty-info", "wf_wbf=a.wbf\nwf_info=\nwf_cmd=c.cmd\n", {}, Tool::Works, {}},
        WaveformCase{"only-wbf", "wf_wbf=a.wbf\n", {}, Tool::Works, {}},
        WaveformCase{"later-line-wins-runs-of-line-ends",
                     "\r\n\r\n\nwf_wbf=old.wbf\r\r\rwf_info=b.info\n\nwf_wbf=a.wbf",
                     {},
                     Tool::Works,
                     {kTwoFiles}},
        WaveformCase{"cut-at-2048-bytes",
                     ConfigCutAtLimit(),
                     {},
                     Tool::Works,
                     {{Card("a.wbf"), Card("abc")}}},
        WaveformCase{"blanks-and-shell-characters",
                     "wf_wbf= my wave $(echo x) `id`;&|>.wbf\nwf_info=it's \"q\" *.info \\\n",
                     {},
                     Tool::Works,
                     {{Card(" my wave $(echo x) `id`;&|>.wbf"), Card("it's \"q\" *.info \\")}}},
        WaveformCase{
            "inherited-key-counts", "wf_info=b.info\n", {"wf_wbf=a.wbf"}, Tool::Works, {kTwoFiles}},
        WaveformCase{
            "tool-exits-one", "wf_wbf=a.wbf\nwf_info=b.info\n", {}, Tool::ExitsOne, {kTwoFiles}},
        WaveformCase{"tool-missing", "wf_wbf=a.wbf\nwf_info=b.info\n", {}, Tool::Missing, {}},
        WaveformCase{
            "absolute-value-refused", "wf_wbf=/etc/a.wbf\nwf_info=b.info\n", {}, Tool::Works, {}},
        WaveformCase{"parent-component-refused",
                     "wf_wbf=a.wbf\nwf_info=b.info\nwf_cmd=sub/../../c.cmd\n",
                     {},
                     Tool::Works,
                     {}},
        WaveformCase{"command-line-too-long",
                     "wf_wbf=" + std::string(200, 'w') + "\nwf_info=" + std::string(30, 'i') + "\n",
                     {},
                     Tool::Works,
                     {}},
        WaveformCase{"unsafe-names-and-non-assignments-skipped",
                     "PATH=/mnt/updatesd\nLD_PRELOAD=/mnt/updatesd/x.so\nIFS=/\njust words\n"
                     "wf_wbf=a.wbf\nwf_info=b.info\n",
                     {},
                     Tool::Works,
                     {kTwoFiles}}));

// A folder in the configuration's place is not read: it sets nothing and runs
// nothing.
TEST(WaveformConfig, UnreadableFileEndsTheStep) {
    Board board;
    WritePackage(board, {});
    board.WriteCardFile(std::string(kWaveformConfigName) + "/inside",
                        "wf_wbf=a.wbf\nwf_info=b.info\n");
    ProcessResult result =
        RunUpdater(board, {"0", kPackageOnCard}, {"wf_wbf=a.wbf", "wf_info=b.info"});
    EXPECT_EQ(result.exitStatus, 1) << result.Describe();
    EXPECT_TRUE(MatchesGolden("update", "waveform-config-unreadable.console", Transcript(result)));
    EXPECT_EQ(WaveformCalls(board), std::vector<Args>{});
}

// The card's lines stay in the environment of the tool and of every later
// command; the names that would change how those commands run do not.
// A field update with `config` as wfconf.ini, the environments of update-wf
// and reboot logged.
ProcessResult RunWithConfigLoggingEnvironments(Board& board, const std::string& config) {
    WritePackage(board, {});
    LayWaveformFiles(board);
    board.WriteCardFile(kWaveformConfigName, config);
    board.LogToolEnvironment("update-wf");
    board.LogToolEnvironment("reboot");
    ProcessResult result = RunUpdater(board, {"0", kPackageOnCard});
    EXPECT_EQ(result.exitStatus, 1) << result.Describe() << "\n" << result.err;
    return result;
}

TEST(WaveformEnvironment, CardLinesReachLaterCommandsUnsafeNamesDoNot) {
    Board board;
    RunWithConfigLoggingEnvironments(
        board,
        "wf_wbf=a.wbf\nwf_info=b.info\nbook_lang=de DE\nPATH=/mnt/updatesd\n"
        "LD_LIBRARY_PATH=/mnt/updatesd\nBASH_ENV=/mnt/updatesd/x\n");

    std::vector<Call> calls = board.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].tool, "update-wf");
    EXPECT_EQ(calls[1].tool, "reboot");
    for (const Call& call : calls) {
        EXPECT_EQ(call.Env("book_lang"), "de DE") << call.tool;
        EXPECT_EQ(call.Env("wf_wbf"), "a.wbf") << call.tool;
        EXPECT_EQ(call.Env("LD_LIBRARY_PATH"), std::nullopt) << call.tool;
        EXPECT_EQ(call.Env("BASH_ENV"), std::nullopt) << call.tool;
        ASSERT_TRUE(call.Env("PATH").has_value()) << call.tool;
        EXPECT_EQ(call.Env("PATH")->find("/mnt/updatesd"), std::string::npos) << call.tool;
    }
}

// Every name of the skip list set by the card: none reaches the tool or the
// reboot, each skipped with its line.
TEST(WaveformEnvironment, NoNameOfTheSkipListReachesLaterCommands) {
    const std::string cardValue = "card";
    std::string config = "wf_wbf=a.wbf\nwf_info=b.info\n";
    for (const char* name : kUnsafeCardNames) config += std::string(name) + "=" + cardValue + "\n";
    ASSERT_LE(config.size(), static_cast<size_t>(kWaveformConfigLimit));
    Board board;
    ProcessResult result = RunWithConfigLoggingEnvironments(board, config);

    std::vector<Call> calls = board.Calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const char* name : kUnsafeCardNames) {
        EXPECT_NE(result.out.find("wfconf.ini: skipped " + std::string(name) + ", it would change"),
                  std::string::npos)
            << name;
        for (const Call& call : calls) {
            EXPECT_NE(call.Env(name), cardValue) << call.tool << " received " << name;
        }
    }
}

}  // namespace
}  // namespace inkflash::test
