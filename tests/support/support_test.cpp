/*
 * Checks the helpers that other tests rely on, from masking and diffs through golden files to
 * programs run directly or inside a board. Where one function meets many inputs, a table holds
 * each input with its expected result, and a failing row is named in the message. The golden file
 * cases share a fixture that takes the update variable out of the environment and puts it back
 * afterwards. The time limit cases set a long sleep against a much smaller bound, so they show an
 * early end without relying on exact timing.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/Board.h"
#include "tests/support/Files.h"
#include "tests/support/Golden.h"
#include "tests/support/Process.h"
#include "tests/support/ToolOutput.h"

namespace inkflash::test {
namespace {

TEST(ScrubBuildStamp, ReplacesDateAndTimeOfBothBanners) {
    // The separator between date and time, a dot or a dash, is kept. A one-digit day is padded
    // with a blank, as in "Jan  5", and second 60 is accepted. The rows that stay unchanged each
    // break one part of the pattern: a blank as separator, no date, an unknown month, a year of
    // two digits.
    struct Row {
        const char* transcript;
        const char* expected;
    } rows[] = {
        {"\n\n----------\n./updater:\nDec 20 2026.22:49:01\n------------\n\n",
         "\n\n----------\n./updater:\n<BUILD-DATE>.<BUILD-TIME>\n------------\n\n"},
        {"\n\n--Updater Version--:Jan  5 2027-09:41:07\n",
         "\n\n--Updater Version--:<BUILD-DATE>-<BUILD-TIME>\n"},
        {"Mar 31 2026.00:00:00 and Sep  1 2026-23:59:60",
         "<BUILD-DATE>.<BUILD-TIME> and <BUILD-DATE>-<BUILD-TIME>"},
        // Not a build stamp: left as it is.
        {"Dec 20 2026 22:49:01", "Dec 20 2026 22:49:01"},
        {"block :\t\t\t131072 12:00:00", "block :\t\t\t131072 12:00:00"},
        {"Foo 20 2026.22:49:01", "Foo 20 2026.22:49:01"},
        {"Dec 20 26.22:49:01", "Dec 20 26.22:49:01"},
        {"", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ScrubBuildStamp(row.transcript), row.expected) << row.transcript;
    }
}

TEST(UnifiedDiff, ShowsChangedLinesWithContext) {
    struct Row {
        const char* expected;
        const char* actual;
        const char* diff;
    } rows[] = {
        {"a\nb\n", "a\nb\n", "--- e\n+++ a\n"},
        {"1\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\nX\n6\n7\n8\n9\n",
         "--- e\n+++ a\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+X\n 6\n 7\n 8\n"},
        {"a\n", "a\nb\n", "--- e\n+++ a\n@@ -1,1 +1,2 @@\n a\n+b\n"},
        {"", "x\n", "--- e\n+++ a\n@@ -0,0 +1,1 @@\n+x\n"},
        {"a\nb", "a\nb\n",
         "--- e\n+++ a\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
        {"tab\there\n", "tab here\r\n\x1b\xff\n",
         "--- e\n+++ a\n@@ -1,1 +1,2 @@\n-tab\\there\n+tab here\\r\n+\\x1b\\xff\n"},
        // Changes far apart make separate hunks.
        {"c\n1\n2\n3\n4\n5\n6\n7\n8\nc\n", "C\n1\n2\n3\n4\n5\n6\n7\n8\nC\n",
         "--- e\n+++ a\n@@ -1,4 +1,4 @@\n-c\n+C\n 1\n 2\n 3\n@@ -7,4 +7,4 @@\n 6\n 7\n "
         "8\n-c\n+C\n"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(UnifiedDiff(row.expected, row.actual, "e", "a"), row.diff) << row.actual;
    }
}

class GoldenFileTest : public ::testing::Test {
  protected:
    // These cases set the variable themselves: a run that rewrites the golden
    // files (scripts/update-golden) must not turn their comparisons into writes.
    void SetUp() override {
        const char* update = std::getenv("INKFLASH_UPDATE_GOLDEN");
        // The value is copied before unsetenv, after which the pointer from getenv may no longer
        // be used. An unset variable is kept as "", which TearDown takes as nothing to restore.
        m_update = update == nullptr ? "" : update;
        unsetenv("INKFLASH_UPDATE_GOLDEN");
        m_folder = TempFolder("inkflash-golden");
        // The folder "sub" is not created here: a case that needs the file makes it first, and the
        // update case shows that writing a golden file creates it.
        m_path = m_folder + "/sub/transcript.txt";
    }
    void TearDown() override {
        // Clears what a case may have left set before the caller's own value goes back.
        unsetenv("INKFLASH_UPDATE_GOLDEN");
        if (!m_update.empty()) setenv("INKFLASH_UPDATE_GOLDEN", m_update.c_str(), 1);
        RemoveTree(m_folder);
    }
    std::string m_folder, m_path, m_update;
};

TEST_F(GoldenFileTest, EqualPassesAndDifferenceFailsWithADiff) {
    RunProcess({"mkdir", "-p", m_folder + "/sub"});
    WriteFile(m_path, "line 1\nline 2\n");
    EXPECT_TRUE(MatchesGoldenFile(m_path, "line 1\nline 2\n"));
    auto result = MatchesGoldenFile(m_path, "line 1\nline two\n");
    EXPECT_FALSE(result);
    EXPECT_NE(std::string(result.message()).find("-line 2\n+line two\n"), std::string::npos)
        << result.message();
    // A missing newline at the very end counts as a difference.
    EXPECT_FALSE(MatchesGoldenFile(m_path, "line 1\nline 2"));
}

TEST_F(GoldenFileTest, MissingFileFailsAndUpdateModeWritesIt) {
    // Without the update variable a missing file is a failure and must stay missing; creating it
    // here would let the next run pass against unchecked output.
    EXPECT_FALSE(MatchesGoldenFile(m_path, "new\n"));
    EXPECT_FALSE(Exists(m_path));
    setenv("INKFLASH_UPDATE_GOLDEN", "1", 1);
    EXPECT_TRUE(MatchesGoldenFile(m_path, "new\n"));
    unsetenv("INKFLASH_UPDATE_GOLDEN");
    EXPECT_EQ(ReadFile(m_path), "new\n");
    // Back in comparing mode, the file just written has to match the same text.
    EXPECT_TRUE(MatchesGoldenFile(m_path, "new\n"));
}

// Each value that differs per run masked, and nothing of what the tool decides.
TEST(MaskRunValues, MasksWhatDiffersPerRunAndNothingElse) {
    // A bare "version" is masked only inside the "tool" object. In the reader row the mask takes
    // the rest of the line, board path included, so "<BOARD>" shows only in the line after it.
    const struct Row {
        std::string output;
        std::string masked;
    } rows[] = {
        {"/tmp/tool-test.x1/p.pkg: 60 bytes; /tmp/tool-test.x1/q\n",
         "<DIR>/p.pkg: 60 bytes; <DIR>/q\n"},
        {"  \"$schema\": \"file:///usr/share/inkflash/schemas/inkpkg-list.schema.json\",\n",
         "  \"$schema\": \"<SCHEMAS>/inkpkg-list.schema.json\",\n"},
        {"  \"tool\": {\n    \"name\": \"inkpkg\",\n    \"version\": \"0.1\",\n    \"commit\": "
         "\"0123abcd+changes\"\n  },\n",
         "  \"tool\": {\n    \"name\": \"inkpkg\",\n    \"version\": \"<VERSION>\",\n    "
         "\"commit\": "
         "\"<COMMIT>\"\n  },\n"},
        {"  \"startedAt\": \"2027-01-04T09:38:31Z\",\n", "  \"startedAt\": \"<TIME>\",\n"},
        {"inksim 0.1 (commit unknown)\n", "inksim <VERSION> (commit <COMMIT>)\n"},
        {"built Dec  5 2026.09:41:07\n", "built <BUILD-DATE>.<BUILD-TIME>\n"},
        {"reader:  device sandbox, loop device /dev/loop2 over /tmp/inksim-board.V5dd5v/emmc.img\n"
         "board: /tmp/inksim-board.V5dd5v, removed\n",
         "reader:  device sandbox, <READER>\nboard: <BOARD>, removed\n"},
        {"  tools:   update-wf /proc/self/fd/9 /proc/self/fd/11\n",
         "  tools:   update-wf /proc/self/fd/<FD> /proc/self/fd/<FD>\n"},
        // A package's own "version" and a date that is no time stamp stay.
        {"  \"version\": \"0.1\",\n  \"date\": \"2027-01-04\"\n",
         "  \"version\": \"0.1\",\n  \"date\": \"2027-01-04\"\n"},
    };
    for (const Row& row : rows) {
        // All rows get the same caller value, also those whose text does not contain it.
        EXPECT_EQ(MaskRunValues(row.output, {{"/tmp/tool-test.x1", "<DIR>"}}), row.masked)
            << row.output;
    }
}

TEST(GoldenPath, LiesUnderTheAreasGoldenFolder) {
    EXPECT_EQ(GoldenPath("update", "field.txt"), SourceDir() + "/tests/update/golden/field.txt");
}

TEST(RunProcess, PassesArgumentsExactlyAndReportsTheEnding) {
    // In the first row "sh" becomes $0 and is not printed; the other arguments arrive byte for
    // byte, with "$HOME" not expanded and the empty one not lost. A killed program has status -1
    // besides the signal flag. In the last row `read` meets the end of its input at once, so a
    // program that reads cannot hang the test.
    struct Row {
        std::vector<std::string> argv;
        int exitStatus;
        bool signalled;
        std::string out;
    } rows[] = {
        {{"/bin/sh", "-c", "printf '[%s]' \"$@\"", "sh", "a b", "", "$HOME", "x\ny", "\xff"},
         0,
         false,
         "[a b][][$HOME][x\ny][\xff]"},
        {{"/bin/sh", "-c", "exit 42"}, 42, false, ""},
        {{"/bin/sh", "-c", "kill -9 $$"}, -1, true, ""},
        {{"inkflash-no-such-program"}, 127, false, ""},
        {{"/bin/sh", "-c", "read x; echo \"[$x]\""}, 0, false, "[]\n"},
    };
    for (const auto& row : rows) {
        ProcessResult r = RunProcess(row.argv);
        EXPECT_EQ(r.exitStatus, row.exitStatus) << row.argv.back() << ": " << r.err;
        EXPECT_EQ(r.signalled, row.signalled) << row.argv.back();
        EXPECT_EQ(r.out, row.out) << row.argv.back();
        EXPECT_FALSE(r.timedOut);
    }
}

TEST(RunProcess, ReadsBothPipesWithoutDeadlock) {
    // Far more than a pipe holds, on both channels at once.
    ProcessResult r = RunProcess(
        {"/bin/sh", "-c", "head -c 3000000 /dev/zero >&2 & head -c 2000000 /dev/zero; wait"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out.size(), 2000000u);
    EXPECT_EQ(r.err.size(), 3000000u);
}

TEST(RunProcess, TimeLimitEndsTheWholeGroup) {
    ProcessOptions options;
    options.timeoutSeconds = 0.5;
    // If only the foreground sleep were ended, the shell would go on to print "late". Empty output
    // shows that the shell went as well.
    ProcessResult r = RunProcess({"/bin/sh", "-c", "sleep 60 & sleep 60; echo late"}, options);
    EXPECT_TRUE(r.timedOut);
    EXPECT_TRUE(r.signalled);
    EXPECT_EQ(r.out, "");
    EXPECT_LT(r.seconds, 10.0);
}

TEST(RunProcess, UsesTheGivenEnvironmentOnly) {
    ProcessOptions options;
    // The list replaces the inherited environment instead of adding to it, so the output must be
    // exactly these two entries in this order.
    options.environment = std::vector<std::string>{"ONLY=this one", "PATH=/usr/bin:/bin"};
    ProcessResult r = RunProcess({"/usr/bin/env"}, options);
    EXPECT_EQ(r.out, "ONLY=this one\nPATH=/usr/bin:/bin\n");
}

TEST(Board, MapsDevicePathsIntoItsTrees) {
    Board board({"--no-fb"});
    struct Row {
        const char* device;
        std::string expected;
    } rows[] = {
        {"/dev/mmcblk0", board.Root() + "/dev/mmcblk0"},
        {"/sys/block/mmcblk0/size", board.Root() + "/sys/block/mmcblk0/size"},
        {"/mnt/updatesd/update.pkg", board.Root() + "/mnt/updatesd/update.pkg"},
        {"log/calls", board.Root() + "/log/calls"},
        {"/conf/mbr.status", board.Root() + "/conf/mbr.status"},
    };
    for (const auto& row : rows) EXPECT_EQ(board.Path(row.device), row.expected);
    EXPECT_EQ(board.CardPath("wfconf.ini"), board.Root() + "/mnt/updatesd/wfconf.ini");
}

TEST(Board, RemovesItselfUnlessAskedToKeep) {
    // Copied out of the board, since the check for the removed folder comes after the board's end.
    std::string root;
    {
        Board board;
        root = board.Root();
        EXPECT_TRUE(Exists(root + "/dev/mmcblk0"));
    }
    EXPECT_FALSE(Exists(root));
}

TEST(Board, ReadsAndWritesDeviceFilesAndRanges) {
    Board board({"--emmc-size", "1048576"});
    // The write ends exactly at the last byte, so the file keeps its size, which is checked below
    // on the whole content.
    board.WriteAt("/dev/mmcblk0", 1048576 - 4, "tail");
    board.WriteAt("/dev/mmcblk0", 512, "abc");
    // One byte is read on each side of "abc": bytes that were never written read as zero.
    EXPECT_EQ(board.ReadRange("/dev/mmcblk0", 511, 5), std::string("\0abc\0", 5));
    // Asks for 100 bytes where four are left, and gets the four.
    EXPECT_EQ(board.ReadRange("/dev/mmcblk0", 1048576 - 4, 100), "tail");
    std::string whole = board.Read("/dev/mmcblk0");
    ASSERT_EQ(whole.size(), 1048576u);
    EXPECT_EQ(whole.substr(512, 3), "abc");
    // 1048576 bytes in sectors of 512 are 2048.
    EXPECT_EQ(board.Read("/sys/block/mmcblk0/size"), "2048\n");
    // The folder "dir" does not exist on the card yet, so writing the file has to create it.
    board.WriteCardFile("dir/chvolt.txt", "");
    EXPECT_TRUE(Exists(board.CardPath("dir/chvolt.txt")));
}

TEST(RunInBoard, RunsInsideTheBoardWithAFixedEnvironment) {
    Board board({"--emmc-size", "2097152"});
    // Set in the test's own process; the script prints "unset" only if the variable does not reach
    // it at all, since "${NAME-unset}" would print an empty value as it is.
    setenv("INKFLASH_CALLERS_OWN", "leaks?", 1);
    RunOptions options;
    options.targetProgram = false;
    options.env = {"FOO=a b", "LC_ALL=POSIX"};
    options.argv0 = "named";
    ProcessResult r = RunInBoard(board,
                                 {"/bin/bash", "-c",
                                  "printf '%s|' \"$0\" \"$@\"; cat /sys/block/mmcblk0/size; "
                                  "echo \"$FOO/$LC_ALL/${INKFLASH_CALLERS_OWN-unset}\"; "
                                  "test -e /dev/.inkflash-sandbox && echo inside; exit 3",
                                  "x", "", "y z"},
                                 options);
    unsetenv("INKFLASH_CALLERS_OWN");
    EXPECT_EQ(r.exitStatus, 3) << r.err;
    // With -c, bash takes "x" as $0, so argv0 does not show here. printf repeats its format for
    // each argument, which makes the empty one visible between two bars, and 2097152 bytes are
    // 4096 sectors.
    EXPECT_EQ(r.out, "x||y z|4096\na b/POSIX/unset\ninside\n");
    EXPECT_EQ(r.err, "");
}

TEST(RunInBoard, TimeLimitEndsTheSandbox) {
    Board board;
    RunOptions options;
    options.targetProgram = false;
    options.timeoutSeconds = 1;
    // "late" would appear only if the shell outlived the limit of one second.
    ProcessResult r = RunInBoard(board, {"/bin/sh", "-c", "sleep 60; echo late"}, options);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.out, "");
    EXPECT_LT(r.seconds, 15.0);
}

TEST(RunInBoard, StartsTheDeviceProgram) {
    // No size is given, so the expected transcript holds the default one: 131072 sectors of 512
    // bytes, which is 67108864.
    Board board;
    RunOptions options;
    // The program prints the name it was started under, so the banner shows this instead of the
    // path that was run.
    options.argv0 = "updater";
    ProcessResult r = RunInBoard(board, {UpdaterPath(), "0", "/mnt/updatesd/update.pkg"}, options);
    EXPECT_FALSE(r.signalled) << r.Describe();
    // The board's empty record: the program reads the eMMC the board gave it,
    // under the name and with the arguments given, and stops there.
    EXPECT_EQ(ScrubBuildStamp(r.out),
              "\n\n----------\nupdater:\n<BUILD-DATE>.<BUILD-TIME>\n------------\n\n"
              "factoryMode : 0\nupdateFile : /mnt/updatesd/update.pkg\n\n\n"
              "[Built-in Memory]\nblock :\t\t\t131072\nbytes(block*512) : 67108864\n\n"
              "seek ret = 66057728\nread ret = 64\n\n"
              "********* There is nothing in it! ***********\n")
        << r.err;
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace inkflash::test
