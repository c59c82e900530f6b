// The host library on its own: the runner's options, the stand-ins' call log,
// a board folder whose make-board and release-board are small scripts here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "host/Board.h"
#include "host/CallLog.h"
#include "host/Error.h"
#include "host/Files.h"
#include "host/Process.h"

namespace inkflash::host {
namespace {

// A temporary folder that lives as long as the object: the destructor removes the whole tree, so
// files made in it need no cleaning up by the test.
class Folder {
  public:
    Folder() : m_path(TempFolder("inkflash-host-test")) {}
    ~Folder() { RemoveTree(m_path); }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }
    const std::string& Path() const { return m_path; }

    // An executable shell script named `name`.
    std::string Script(const std::string& name, const std::string& body) const {
        const std::string path = *this / name;
        WriteFile(path, "#!/bin/sh\n" + body + "\n");
        chmod(path.c_str(), 0755);
        return path;
    }

  private:
    std::string m_path;
};

TEST(HostProcess, OneOutputInterleavesBothStreamsAndEchoesThem) {
    FILE* echo = std::tmpfile();
    ASSERT_NE(echo, nullptr);
    ProcessOptions options;
    options.oneOutput = true;
    options.echo = echo;
    // The pauses keep the three writes apart in time, so the expected text is the order of
    // writing. Streams gathered separately and then joined would give a, c, b.
    const ProcessResult r =
        RunProcess({"/bin/sh", "-c", "echo a; sleep 0.1; echo b >&2; sleep 0.1; echo c"}, options);
    EXPECT_EQ(r.out, "a\nb\nc\n");
    EXPECT_EQ(r.err, "");
    // The runner wrote through this same stream, so its position is at the end; stdio also needs a
    // reposition between writing and reading.
    std::rewind(echo);
    char buffer[64] = {};
    const size_t n = std::fread(buffer, 1, sizeof buffer, echo);
    EXPECT_EQ(std::string(buffer, n), "a\nb\nc\n");
    std::fclose(echo);
}

TEST(HostProcess, EnvironmentChangesGoOverTheBaseEnvironment) {
    // Names are compared whole, so a change to A leaves AB alone. A replaced variable keeps its
    // place in the order, a new one goes to the end, and "A=" sets an empty value instead of
    // removing the variable. An empty base gives an empty environment, not the inherited one.
    struct Row {
        std::vector<std::string> base;
        std::vector<std::string> changes;
        std::string expected;
    } rows[] = {
        {{"A=1", "AB=2"}, {"A=3"}, "A=3\nAB=2\n"},
        {{"A=1"}, {"B=2"}, "A=1\nB=2\n"},
        {{"AB=2"}, {"A="}, "AB=2\nA=\n"},
        {{}, {}, ""},
    };
    for (const auto& row : rows) {
        ProcessOptions options;
        options.environment = row.base;
        options.environmentChanges = row.changes;
        EXPECT_EQ(RunProcess({"/usr/bin/env"}, options).out, row.expected);
    }
}

TEST(HostProcess, ChangesGoOverTheInheritedEnvironmentToo) {
    // Set in this process, and no base environment is given in the options, so the child can get
    // it only by inheritance.
    setenv("INKFLASH_HOST_TEST", "inherited", 1);
    ProcessOptions options;
    const std::string print = "printf %s \"$INKFLASH_HOST_TEST\"";
    EXPECT_EQ(RunProcess({"/bin/sh", "-c", print}, options).out, "inherited");
    options.environmentChanges = {"INKFLASH_HOST_TEST=changed"};
    EXPECT_EQ(RunProcess({"/bin/sh", "-c", print}, options).out, "changed");
    unsetenv("INKFLASH_HOST_TEST");
}

// Without a grace the group gets SIGKILL at once; with one, SIGTERM first.
TEST(HostProcess, TimeLimitEndsTheGroupWithTheSignalOfItsGrace) {
    struct Row {
        double grace;
        int signal;
    } rows[] = {{0, SIGKILL}, {3, SIGTERM}};
    for (const auto& row : rows) {
        ProcessOptions options;
        options.timeoutSeconds = 0.3;
        options.graceSeconds = row.grace;
        // The two sleeps put a descendant into the group besides the shell. The bound of 10
        // seconds is far below their 30, so a pass means that nothing waited for them to finish.
        // With a grace of 3, the shell already dies of the SIGTERM, which is why that signal is
        // the one reported.
        const ProcessResult r = RunProcess({"/bin/sh", "-c", "sleep 30 & sleep 30"}, options);
        EXPECT_TRUE(r.timedOut) << row.grace;
        EXPECT_TRUE(r.signalled) << row.grace;
        EXPECT_EQ(r.signal, row.signal) << row.grace;
        EXPECT_LT(r.seconds, 10.0) << row.grace;
    }
}

TEST(HostProcess, AStopRequestEndsTheGroupAndOneMadeBeforeStartsNothing) {
    Folder folder;
    int asked = 0;
    ProcessOptions options;
    // Answers false three times and true from the fourth question on. The early false answers let
    // the program start, so this run is ended while it is going.
    options.stopRequested = [&] { return ++asked > 3; };
    const ProcessResult ended = RunProcess({"/bin/sh", "-c", "sleep 30 & sleep 30"}, options);
    EXPECT_TRUE(ended.stopped);
    EXPECT_TRUE(ended.signalled);
    EXPECT_LT(ended.seconds, 10.0);

    options.stopRequested = [] { return true; };
    // The file would exist if the program had run at all. Together with exit status -1 and no
    // signal it tells a run that never started from one that was ended.
    const std::string mark = folder / "started";
    const ProcessResult none = RunProcess({"/bin/sh", "-c", "touch " + mark}, options);
    EXPECT_TRUE(none.stopped);
    EXPECT_FALSE(none.signalled);
    EXPECT_EQ(none.exitStatus, -1);
    EXPECT_FALSE(Exists(mark));
}

TEST(HostProcess, PipesHeldByADescendantAreLeftAfterTheGivenTime) {
    ProcessOptions options;
    options.afterExitSeconds = 0.3;
    // The background subshell inherits the output pipe and keeps it open for 5 seconds, while the
    // shell itself exits at once. The runner gives up on the pipe after 0.3 seconds and keeps what
    // it has read; the bound of 4 seconds lies below the subshell's sleep.
    const ProcessResult r =
        RunProcess({"/bin/sh", "-c", "(sleep 5; echo late) & echo early"}, options);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "early\n");
    EXPECT_LT(r.seconds, 4.0);
}

TEST(HostProcess, PeakResidentSizeCountsTheDescendantsItWaitedFor) {
    // The command substitution's subshell is the program's child: the string
    // is held by the program itself once it has been read.
    const ProcessResult big =
        RunProcess({"/bin/sh", "-c", "x=$(head -c 60000000 /dev/zero | tr '\\0' a); echo ${#x}"});
    const ProcessResult small = RunProcess({"/bin/true"});
    EXPECT_EQ(big.out, "60000000\n");
    // 60000000 bytes are about 58594 KiB, so the limit of 50000 is passed by the string alone,
    // while /bin/true must stay below it. The second run also shows that the peak belongs to one
    // run and is not carried over from the larger one before.
    EXPECT_GT(big.peakRssKiB, 50000);
    EXPECT_GT(small.peakRssKiB, 0);
    EXPECT_LT(small.peakRssKiB, 50000);
}

TEST(HostProcess, AProgramThatCannotStartNamesTheFailedCall) {
    const ProcessResult r = RunProcess({"inkflash-no-such-program"});
    // A program can also end with 127 by itself, so the status alone does not prove a failed
    // start. failedCall is empty after a program that did start.
    EXPECT_EQ(r.exitStatus, 127);
    EXPECT_TRUE(RunProcess({"/bin/true"}).failedCall.empty());
#if !defined(__arm__)
    // Under qemu-arm the spawned child does not share this process's memory:
    // it fails on its own with 127, and no error comes back.
    EXPECT_EQ(r.failedCall, "posix_spawn");
    EXPECT_EQ(r.startError, ENOENT);
    EXPECT_NE(r.err.find("inkflash-no-such-program"), std::string::npos) << r.err;
#endif
}

TEST(HostCallLog, ReadsCallsInOrderWithTheirArgumentsAndEnvironment) {
    Folder log;
    // The explicit lengths keep the embedded NULs, at which a plain literal would end. NULs
    // separate the arguments, so two in a row give an empty argument. This call is written before
    // number 1 to show that the order comes from the number in the name, not from the time of
    // writing.
    WriteFile(log / "0002-mbr", std::string("-w\0\0\xff\0", 5));
    WriteFile(log / "0001-reboot", "");
    // Belongs to the call of the same name and is not a call of its own. With "notes" left out
    // too, the five files make three calls.
    WriteFile(log / "0001-reboot.env", std::string("A=1\0B=x=y\0", 10));
    WriteFile(log / "0010-update-wf", std::string("x\0", 2));
    WriteFile(log / "notes", "not a call");
    const std::vector<Call> calls = ReadCallLog(log.Path());
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].seq, 1);
    EXPECT_EQ(calls[0].tool, "reboot");
    EXPECT_TRUE(calls[0].args.empty());
    EXPECT_EQ(calls[0].Env("B"), "x=y");
    EXPECT_EQ(calls[0].Env("C"), std::nullopt);
    EXPECT_EQ(calls[1].tool, "mbr");
    EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-w", "", "\xff"}));
    // A call without an .env file has no environment at all, which differs from an empty one;
    // looking up a name gives nullopt either way.
    EXPECT_FALSE(calls[1].env.has_value());
    EXPECT_EQ(calls[1].Env("A"), std::nullopt);
    // The leading zeros do not make the number octal: "0010" is ten.
    EXPECT_EQ(calls[2].seq, 10);
    EXPECT_EQ(calls[2].tool, "update-wf");
}

TEST(HostCallLog, AMissingLogHasNoCalls) {
    Folder folder;
    EXPECT_TRUE(ReadCallLog(folder / "none").empty());
}

// Gives each case a pair of board scripts and collects what the board reports when giving back
// fails. A board calls back into the fixture, so it must be gone before the fixture is; the cases
// ensure this by keeping their boards local.
class HostBoard : public ::testing::Test {
  protected:
    BoardSetup Setup(const std::string& makeBody, const std::string& releaseBody) {
        BoardSetup setup;
        setup.makeBoard = m_scripts.Script("make-board", makeBody);
        setup.releaseBoard = m_scripts.Script("release-board", releaseBody);
        setup.temporaryName = "inkflash-host-board";
        setup.onGiveBackFailure = [this](const std::string& root, const ProcessResult& r) {
            m_failures.push_back(root + ": " + r.out + r.err);
        };
        return setup;
    }

    Folder m_scripts;
    std::vector<std::string> m_failures;
};

TEST_F(HostBoard, AFailingLayOutThrowsItsOutputAndLeavesNothing) {
    // The constructor throws, so there is no Board to ask for its root. The script gets the root
    // as its first argument and notes it here, outside the board's folder, so that it can still be
    // read after the folder is removed.
    const std::string rootFile = m_scripts / "root";
    BoardSetup setup = Setup(
        "echo \"$1\" > " + rootFile + "; echo \"cannot lay out $2\" >&2; mkdir \"$1/conf\"; exit 3",
        "exit 0");
    setup.options = {"--the-option"};
    try {
        Board board(std::move(setup));
        FAIL() << "no error";
    } catch (const Error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("exit 3"), std::string::npos) << what;
        EXPECT_NE(what.find("cannot lay out --the-option"), std::string::npos) << what;
    }
    std::string root = ReadFile(rootFile);
    // Drops the newline that echo wrote. With it the path would name another file, and the check
    // for a removed folder would pass without proving anything.
    root.pop_back();
    EXPECT_FALSE(Exists(root)) << root;
    EXPECT_TRUE(m_failures.empty());
}

TEST_F(HostBoard, GivesBackALoopBoardOnceAndRemovesItsFolderUnlessKept) {
    // The conf/loop-device file is what makes this a loop board, and its content is the device to
    // give back.
    const std::string made = "mkdir -p \"$1/conf\" && echo /dev/loop7 > \"$1/conf/loop-device\"";
    for (bool keep : {false, true}) {
        const std::string given = m_scripts / "given";
        // The script appends, so a second release would show as a second line. It also fails on
        // purpose, so that the failure callback has something to report.
        BoardSetup setup = Setup(made, "echo \"$1\" >> " + given + "; echo refused; exit 1");
        setup.keep = keep;
        std::string root;
        {
            // The inner block ends the board before the checks: its destructor comes after the
            // explicit GiveBack and must not release the device again.
            Board board(std::move(setup));
            root = board.Root();
            EXPECT_TRUE(board.IsLoop());
            EXPECT_EQ(board.LoopDevice(), "/dev/loop7");
            board.GiveBack();
        }
        EXPECT_EQ(ReadFile(given), root + "\n") << keep;
        ASSERT_EQ(m_failures.size(), 1u) << keep;
        EXPECT_EQ(m_failures[0], root + ": refused\n");
        EXPECT_EQ(Exists(root), keep) << root;
        // A kept board leaves its folder behind, and the next round would append to an old `given`
        // file, so both are removed by hand.
        RemoveTree(root);
        RemoveTree(given);
        m_failures.clear();
    }
}

TEST_F(HostBoard, AFileBackedBoardIsNotGivenBackAndMapsDevicePaths) {
    // The release script would fail and so be recorded in m_failures if it were run. An empty list
    // therefore shows that a board without a loop device skips it.
    Board board(Setup("exit 0", "exit 1"));
    const std::string& root = board.Root();
    EXPECT_FALSE(board.IsLoop());
    EXPECT_EQ(board.LoopDevice(), "");
    EXPECT_EQ(board.Path("/dev/mmcblk0"), root + "/dev/mmcblk0");
    EXPECT_EQ(board.Path("conf/x"), root + "/conf/x");
    // Any number of leading slashes, none, one or two here, leads to the same place under the
    // root.
    EXPECT_EQ(board.Path("//log/calls"), root + "/log/calls");
    EXPECT_EQ(board.CardPath("a/b"), root + "/mnt/updatesd/a/b");
    board.GiveBack();
    EXPECT_TRUE(m_failures.empty());
    // GiveBack removes the folder at once, while the board object still exists.
    EXPECT_FALSE(Exists(root));
}

TEST(HostFiles, WritesInPlaceReadsRangesAndNamesTheFileThatFails) {
    Folder folder;
    const std::string path = folder / "f";
    WriteFile(path, "abcdef");
    // Overwrites two bytes from offset 2 and keeps the rest of the file, which a truncating write
    // would lose.
    WriteAt(path, 2, "XY");
    EXPECT_EQ(ReadFile(path), "abXYef");
    // Only two bytes lie behind offset 4 of the six, so a request for 10 is cut at the end of the
    // file and is no error.
    EXPECT_EQ(ReadRange(path, 4, 10), "ef");
    EXPECT_EQ(FileSize(path), 6u);
    EXPECT_EQ(FolderEntries(folder.Path()), std::vector<std::string>{"f"});
    symlink("nowhere", (folder / "link").c_str());
    symlink("f", (folder / "to-f").c_str());
    // Exists: the name is there; Resolves: it leads somewhere.
    EXPECT_TRUE(Exists(folder / "link"));
    EXPECT_FALSE(Resolves(folder / "link"));
    EXPECT_TRUE(Resolves(folder / "to-f"));
    EXPECT_TRUE(Resolves(path));
    EXPECT_FALSE(Exists(folder / "missing") || Resolves(folder / "missing"));
    // The unary plus turns each lambda into a plain function pointer. Without it the three would
    // have different types and could not share one initializer list.
    for (auto call : {+[](const std::string& p) { ReadFile(p); },
                      +[](const std::string& p) { WriteFile(p + "/x", ""); },
                      +[](const std::string& p) { FileSize(p); }}) {
        const std::string missing = folder / "missing";
        try {
            call(missing);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            // rfind with position 0 tests for a prefix. This also fits the WriteFile case, whose
            // path is the missing name with "/x" behind it.
            EXPECT_EQ(std::string(e.what()).rfind(missing, 0), 0u) << e.what();
        }
    }
}

TEST(HostFiles, KeyValuesSplitAtTheFirstEqualsAndALaterLineWins) {
    Folder folder;
    const std::string path = folder / "keys";
    // The line without an equals sign is skipped, "=empty key" is stored under the empty name,
    // "c=" has an empty value, and the second "a" replaces the first. The last line counts without
    // its newline.
    WriteFile(path, "a=1\nno equals here\nb=x=y\n=empty key\nc=\na=2\nlast=no newline");
    const std::map<std::string, std::string> expected = {
        {"a", "2"}, {"b", "x=y"}, {"", "empty key"}, {"c", ""}, {"last", "no newline"}};
    EXPECT_EQ(ReadKeyValues(path), expected);
    EXPECT_THROW(ReadKeyValues(folder / "missing"), Error);
}

}  // namespace
}  // namespace inkflash::host
