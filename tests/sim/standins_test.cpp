// The platform stand-ins: exact records of what they were asked, the
// environment on request, failure and absence on request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/BoardPaths.h"
#include "tests/support/Board.h"
#include "tests/support/Files.h"

namespace inkflash::test {
namespace {

using Args = std::vector<std::string>;

ProcessResult RunTool(const Board& board, const std::string& tool, const Args& args,
                      std::vector<std::string> env = {}) {
    // The tool goes by its bare name, so it is found through the PATH inside the sandbox and not
    // by a path into the board.
    Args argv = {tool};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.targetProgram = false;
    options.env = std::move(env);
    return RunInBoard(board, argv, options);
}

// No arguments, one empty argument and two empty ones must stay apart in the record, and a newline
// or a quote must not end an argument early. Some rows are not valid UTF-8: \xe2\x82 is the first
// two bytes of a three-byte character.
const Args kArgumentRows[] = {
    {},
    {""},
    {"", ""},
    {"/mnt/updatesd/wave form.wbf", "/mnt/updatesd/info"},
    {"line\nbreak", "\n", "tab\there", "cr\r"},
    {"$HOME", "`id`", "$(reboot)", "'", "\"", "\\", ";|&<>*?~#", "a;reboot"},
    {"-f", "--", "-", "--help"},
    {"\xff\xfe", "caf\xc3\xa9", "\x01\x7f", "\xe2\x82"},
    {std::string(4000, 'x')},
};

TEST(StandIns, RecordArgumentsExactly) {
    for (const char* tool : {"reboot", "update-wf"}) {
        Board board;
        size_t n = 0;
        for (const auto& args : kArgumentRows) {
            ProcessResult r = RunTool(board, tool, args);
            EXPECT_EQ(r.exitStatus, 0) << tool << " " << r.err;
            auto calls = board.Calls();
            // The record holds the calls of all runs so far, so each run must add exactly one. The
            // count starts again with each tool because each gets a new board.
            ASSERT_EQ(calls.size(), ++n) << tool;
            EXPECT_EQ(calls.back().tool, tool);
            EXPECT_EQ(calls.back().seq, static_cast<int>(n));
            EXPECT_EQ(calls.back().args, args) << tool << " row " << n;
            EXPECT_FALSE(calls.back().env.has_value());
        }
    }
}

TEST(StandIns, KeepOneSequenceAcrossTools) {
    Board board;
    // wait holds the shell until the background reboot has ended, so that call is recorded fourth
    // and the last update-wf fifth; without it the two could swap.
    ProcessResult r = RunShellInBoard(board,
                                      "reboot; update-wf 'a b' c; mbr -f /dev/mmcblk0 -s 131072 "
                                      ">/dev/null; reboot now & wait; update-wf");
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    struct Row {
        const char* tool;
        Args args;
    } rows[] = {
        {"reboot", {}},
        {"update-wf", {"a b", "c"}},
        {"mbr", {"-f", "/dev/mmcblk0", "-s", "131072"}},
        {"reboot", {"now"}},
        {"update-wf", {}},
    };
    auto calls = board.Calls();
    ASSERT_EQ(calls.size(), std::size(rows));
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].seq, static_cast<int>(i + 1));
        EXPECT_EQ(calls[i].tool, rows[i].tool);
        EXPECT_EQ(calls[i].args, rows[i].args);
    }
}

TEST(StandIns, RecordTheEnvironmentExactlyWhenAsked) {
    Board board;
    board.LogToolEnvironment("update-wf");
    const std::vector<std::string> env = {"wf_info=info file", "wf_wbf=a\nb", "wf_cmd=", "X=\xff"};
    Args argv = {"env", "-i"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {board.Root() + "/bin/update-wf", "x"});
    RunOptions options;
    options.targetProgram = false;
    ASSERT_EQ(RunInBoard(board, argv, options).exitStatus, 0);
    ASSERT_EQ(RunTool(board, "reboot", {}, {"wf_info=seen?"}).exitStatus, 0);
    ASSERT_EQ(RunTool(board, "update-wf", {}, {"wf_info=through the sandbox"}).exitStatus, 0);

    auto calls = board.Calls();
    ASSERT_EQ(calls.size(), 3u);
    ASSERT_TRUE(calls[0].env.has_value());
    EXPECT_EQ(*calls[0].env, env);
    EXPECT_EQ(calls[0].Env("wf_cmd"), "");
    EXPECT_EQ(calls[0].Env("PATH"), std::nullopt);
    EXPECT_FALSE(calls[1].env.has_value()) << "reboot was not asked";
    // The sandbox sets variables of its own, such as INKFLASH_SANDBOX, so this call is checked for
    // one variable and not for an exact list.
    EXPECT_EQ(calls[2].Env("wf_info"), "through the sandbox");
}

TEST(StandIns, FailWithTheStatusGiven) {
    Board board;
    struct Row {
        const char* tool;
        int status;
    } rows[] = {{"update-wf", 1}, {"update-wf", 3}, {"mbr", 1}, {"reboot", 255}, {"reboot", 0}};
    size_t n = 0;
    for (const auto& row : rows) {
        // The rows share one board, so a later status must replace the earlier one: update-wf goes
        // from 1 to 3, and reboot from 255 back to 0.
        board.SetToolStatus(row.tool, row.status);
        ProcessResult r = RunTool(board, row.tool, {"-x"});
        EXPECT_EQ(r.exitStatus, row.status) << row.tool;
        auto calls = board.Calls();
        ASSERT_EQ(calls.size(), ++n) << "a failing tool still records its call";
        EXPECT_EQ(calls.back().args, Args{"-x"});
    }
}

TEST(StandIns, MissingToolExits127AndRecordsNothing) {
    Board board;
    for (const char* tool : {"reboot", "mbr", "update-wf"}) {
        board.SetToolMissing(tool);
        ProcessResult r = RunTool(board, tool, {"a"});
        EXPECT_EQ(r.exitStatus, 127) << tool;
        // 127 is what a shell gives for a command it can't find. Here echo turns that status into
        // output, since the script itself ends with the status of echo.
        ProcessResult shell = RunShellInBoard(board, std::string(tool) + " a; echo $?");
        EXPECT_EQ(shell.out, "127\n") << tool;
    }
    EXPECT_TRUE(board.Calls().empty());
    board.ResetTool("update-wf");
    EXPECT_EQ(RunTool(board, "update-wf", {}).exitStatus, 0);
    EXPECT_EQ(board.Calls().size(), 1u);
}

// Run on the host, a stand-in's device paths would be the host's own.
TEST(StandIns, RefuseOutsideTheSandbox) {
    Board board;
    const std::string emmc = board.Path(kWholeEmmc);
    const Args rows[] = {
        {"reboot", "-f"}, {"mbr", "-f", emmc, "-s", "131072", "-w"}, {"update-wf"}};
    for (const Args& row : rows) {
        Args argv = row;
        argv[0] = board.Path("bin/" + row[0]);
        ProcessResult r = RunProcess(argv);
        EXPECT_EQ(r.exitStatus, 126) << row[0] << " " << r.err;
        EXPECT_NE(r.err.find("runs only on a simulated reader"), std::string::npos) << r.err;
    }
    EXPECT_TRUE(board.Calls().empty());
    // A partition table's signature belongs in bytes 510 and 511 of the first sector, so zeros
    // there show that mbr wrote no table.
    EXPECT_EQ(board.ReadRange(kWholeEmmc, 510, 2), std::string(2, '\0'));
}

// The updater hands card-supplied lines to every later command in its
// environment: the stand-ins must not take their board from there.
TEST(StandIns, FindTheirBoardFromTheirOwnPath) {
    Board board, other;
    RunOptions options;
    options.env = {"INKFLASH_BOARD=" + other.Root()};
    ProcessResult r = RunShellInBoard(
        board, other.Root() + "/bin/reboot elsewhere; HOME=/nowhere PWD=/ reboot here", options);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    auto here = board.Calls();
    auto there = other.Calls();
    ASSERT_EQ(here.size(), 1u);
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(here[0].args, Args{"here"});
    EXPECT_EQ(there[0].args, Args{"elsewhere"});
}

}  // namespace
}  // namespace inkflash::test
