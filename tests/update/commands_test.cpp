#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/BoardPaths.h"
#include "update/updater.h"

namespace {

// These tests write the board's sysfs attributes: never outside the sandbox.
class InSandbox : public testing::Test {
  protected:
    void SetUp() override {
        if (access("/dev/.inkflash-sandbox", F_OK) != 0) {
            std::fprintf(stderr, "not inside the device sandbox\n");
            std::abort();
        }
    }
};

struct RunCase {
    const char* name;
    const char* command;
    int expectedStatus;  // as RunCmd gives it
    int attempts;
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

class RunCmdTest : public InSandbox, public testing::WithParamInterface<RunCase> {
  protected:
    // Nanosecond stamps of the attempts, one line each.
    std::vector<long long> Attempts() {
        std::vector<long long> stamps;
        std::ifstream in(log_);
        for (long long stamp; in >> stamp;) stamps.push_back(stamp);
        return stamps;
    }
    void SetUp() override {
        InSandbox::SetUp();
        // PIDs repeat across sandboxes; the file name must not.
        std::string pattern = testing::TempDir() + "runcmd-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        int fd = mkstemp(name.data());
        ASSERT_GE(fd, 0);
        close(fd);
        log_ = name.data();
    }
    void TearDown() override { std::remove(log_.c_str()); }

    std::string log_;
};

TEST_P(RunCmdTest, RetriesOnlyWhatCouldNotRun) {
    const RunCase& c = GetParam();
    std::string command = "date +%s%N >> " + log_ + "; " + c.command;
    std::vector<char> buffer(command.begin(), command.end());
    buffer.push_back('\0');

    testing::internal::CaptureStdout();
    int status = RunCmd(buffer.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(status, c.expectedStatus);

    std::vector<long long> stamps = Attempts();
    ASSERT_EQ(static_cast<int>(stamps.size()), c.attempts);
    // The second attempt follows the first failed one after a pause of one second.
    if (c.attempts == 2) {
        EXPECT_GE(stamps[1] - stamps[0], 1000000000LL);
    }
}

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
        std::ofstream(inkflash::kRebootFlagAttribute, std::ios::binary) << c.content;
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(HasReboot(), c.expected);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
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

}  // namespace
