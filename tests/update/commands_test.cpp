#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/BoardPaths.h"
#include "tests/common/TestTranscript.h"
#include "tests/support/Sandbox.h"
#include "update/updater.h"

namespace {

// These tests write the board's sysfs attributes: never outside the sandbox.
class InSandbox : public testing::Test {
  protected:
    void SetUp() override { inkflash::test::RequireSandbox(); }
};

struct RunCase {
    const char* name;
    const char* command;
    // Laid out like a wait status: the exit code sits one byte up, so exit 1 is 256, while death
    // by a signal is the bare signal number. -12 is expected once the retry has failed too.
    int expectedStatus;  // as RunCmd gives it
    int attempts;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as the
// struct.
void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

class RunCmdTest : public InSandbox, public testing::WithParamInterface<RunCase> {
  protected:
    // Nanosecond stamps of the attempts, one line each.
    std::vector<long long> Attempts() {
        std::vector<long long> stamps;
        std::ifstream in(m_log);
        // Extraction fails at the end of the file or on a log that did not open, so no attempts
        // give an empty vector.
        for (long long stamp; in >> stamp;) stamps.push_back(stamp);
        return stamps;
    }
    void SetUp() override {
        InSandbox::SetUp();
        // PIDs repeat across sandboxes; the file name must not.
        std::string pattern = testing::TempDir() + "runcmd-XXXXXX";
        // mkstemp overwrites the X's in place, so it needs a writable copy with its own
        // terminator.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        int fd = mkstemp(name.data());
        ASSERT_GE(fd, 0);
        // Only the unique name is needed; the shell reopens the file for appending on each
        // attempt.
        close(fd);
        m_log = name.data();
    }
    void TearDown() override { std::remove(m_log.c_str()); }

    std::string m_log;
};

TEST_P(RunCmdTest, RetriesOnlyWhatCouldNotRun) {
    const RunCase& c = GetParam();
    // The stamp comes first, so even a command that exits at once leaves a line. The semicolon
    // makes the shell's status that of the case's command, not that of date.
    std::string command = "date +%s%N >> " + m_log + "; " + c.command;
    std::vector<char> buffer(command.begin(), command.end());
    buffer.push_back('\0');

    inkflash::test::StdoutCapture capture;
    int status = RunCmd(buffer.data());
    EXPECT_EQ(capture.Finish(), "");
    EXPECT_EQ(status, c.expectedStatus);

    std::vector<long long> stamps = Attempts();
    // Must be fatal, because the check below indexes the second stamp.
    ASSERT_EQ(static_cast<int>(stamps.size()), c.attempts);
    // The second attempt follows the first failed one after a pause of one second.
    if (c.attempts == 2) {
        EXPECT_GE(stamps[1] - stamps[0], 1000000000LL);
    }
}

// A shell reports 127 for a command it cannot find, so an explicit exit 127 looks the same and is
// retried as well. Status 126 is not.
INSTANTIATE_TEST_SUITE_P(
    Commands, RunCmdTest,
    testing::Values(RunCase{"ExitZero", "exit 0", 0, 1},
                    RunCase{"ExitOneCountsAsRun", "exit 1", 1 << 8, 1},
                    RunCase{"OtherStatusReturnedUnchanged", "exit 126", 126 << 8, 1},
                    RunCase{"KilledBySignalCountsAsRun", "kill -TERM $$", SIGTERM, 1},
                    RunCase{"ExitStatus127IsRetried", "exit 127", -12, 2},
                    RunCase{"CommandNotFoundIsRetried", "inkflash-no-such-tool", -12, 2}));

struct FlagCase {
    const char* name;
    const char* content;  // nullptr: no attribute
    int expected;
    // A std::string, because the line for an empty or missing attribute holds a NUL byte. Its
    // length is passed explicitly: 14 characters of text, the NUL, a space and a newline make 17.
    std::string line;
};

void PrintTo(const FlagCase& c, std::ostream* os) {
    *os << c.name;
}

class HasRebootTest : public InSandbox, public testing::WithParamInterface<FlagCase> {};

TEST_P(HasRebootTest, ReadsTheFirstByte) {
    const FlagCase& c = GetParam();
    std::remove(inkflash::kRebootFlagAttribute);
    if (c.content != nullptr) {
        // The temporary stream closes at the end of this statement, so the content is in the file
        // before HasReboot reads it.
        std::ofstream(inkflash::kRebootFlagAttribute, std::ios::binary) << c.content;
    }
    inkflash::test::StdoutCapture capture;
    EXPECT_EQ(HasReboot(), c.expected);
    EXPECT_EQ(capture.Finish(), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, HasRebootTest,
    testing::Values(FlagCase{"Set", "1\n", 1, "reboot flag = 1 \n"},
                    FlagCase{"SetWithoutNewline", "1", 1, "reboot flag = 1 \n"},
                    FlagCase{"Clear", "0\n", 0, "reboot flag = 0 \n"},
                    FlagCase{"OtherCharacter", "2\n", 0, "reboot flag = 2 \n"},
                    FlagCase{"OnlyTheFirstByteCounts", "01\n", 0, "reboot flag = 0 \n"},
                    FlagCase{"Empty", "", 0, std::string("reboot flag = \0 \n", 17)},
                    FlagCase{"Missing", nullptr, 0, std::string("reboot flag = \0 \n", 17)}));

// The board's own folder: the sandbox puts its stand-ins first on PATH.
std::string BoardRoot() {
    // With PATH "/x/board/bin:/bin", the first entry is "/x/board/bin" and the result "/x/board".
    // MbrTest's shortened PATH still starts with the same bin folder, so the root stays the same.
    std::string path = std::getenv("PATH");
    std::string first = path.substr(0, path.find(':'));
    return first.substr(0, first.rfind('/'));
}

// Counts the entries whose names end in the tool's name with something before it; a file named
// exactly like the tool does not count.
int CallsOf(const std::string& tool) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(BoardRoot() + "/log/calls")) {
        const std::string name = entry.path().filename().string();
        if (name.size() > tool.size() &&
            name.compare(name.size() - tool.size(), tool.size(), tool) == 0)
            ++n;
    }
    return n;
}

bool Formatted(const char* partition) {
    std::ifstream in(partition, std::ios::binary);
    // Zero-filled, so a missing or short partition lacks the boot sector signature in bytes 510
    // and 511 and counts as unformatted.
    std::string sector(512, '\0');
    in.read(&sector[0], 512);
    return sector.compare(510, 2, "\x55\xAA") == 0;
}

struct MbrCase {
    const char* name;
    int mode;
    bool mbrMissing;
    bool mkdosfsOnPath;
    int expected;
    const char* errorLine;  // nullptr: none
    bool formatted;
    // A lower bound only, so a slow machine cannot fail the case.
    double pause;  // at least, in seconds
};

void PrintTo(const MbrCase& c, std::ostream* os) {
    *os << c.name;
}

class MbrTest : public InSandbox, public testing::WithParamInterface<MbrCase> {
  protected:
    void SetUp() override {
        InSandbox::SetUp();
        m_path = std::getenv("PATH");
    }
    void TearDown() override {
        // Restored even when an assertion failed, as the next test's BoardRoot and tool lookup
        // depend on it.
        setenv("PATH", m_path.c_str(), 1);
        std::remove((BoardRoot() + "/conf/mbr.missing").c_str());
    }
    std::string m_path;
};

TEST_P(MbrTest, PartitionsThenFormatsTheFirstPartition) {
    const MbrCase& c = GetParam();
    // The expected error line repeats this number after -s, so the two must change together.
    g_mmcblk = 131072;
    if (c.mbrMissing) std::ofstream(BoardRoot() + "/conf/mbr.missing");
    // Only the stand-ins: the shell finds no mkdosfs.
    if (!c.mkdosfsOnPath) setenv("PATH", (BoardRoot() + "/bin:/bin").c_str(), 1);
    // The call records may already hold earlier calls, so the test compares the count before and
    // after.
    int mbrCallsBefore = CallsOf("mbr");

    auto start = std::chrono::steady_clock::now();
    inkflash::test::StdoutCapture capture;
    int result = MBR(c.mode);
    std::string out = capture.Finish();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(result, c.expected);
    if (c.errorLine != nullptr) {
        EXPECT_NE(out.find(c.errorLine), std::string::npos) << out;
    } else {
        EXPECT_EQ(out.find("error"), std::string::npos) << out;
    }
    EXPECT_EQ(CallsOf("mbr") - mbrCallsBefore, c.mbrMissing ? 0 : 1);
    EXPECT_EQ(Formatted(inkflash::kFatPartition), c.formatted);
    EXPECT_GE(took.count(), c.pause);
}

// Mode 0 stops after partitioning, while mode 1 also formats. With mkdosfs missing, mbr has still
// run once before the -12, so a failed result does not mean an untouched card.
INSTANTIATE_TEST_SUITE_P(
    Modes, MbrTest,
    testing::Values(MbrCase{"ModeZeroOnlyPartitions", 0, false, true, 1, nullptr, false, 1.0},
                    MbrCase{"FactoryModeFormats", 1, false, true, 1, nullptr, true, 1.0},
                    MbrCase{"MbrMissing", 1, true, true, -12,
                            "run mbr -f /dev/mmcblk0 -s 131072 -w error\n", false, 2.0},
                    MbrCase{"MkdosfsMissing", 7, false, false, -12,
                            "run mkdosfs /dev/mmcblk0p1 error\n", false, 3.0}));

}  // namespace
