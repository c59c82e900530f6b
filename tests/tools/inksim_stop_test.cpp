// Whatever ends inksim gives its board back: a signal from the terminal or
// the system, or the reader of its output pipe going away (`inksim run ... |
// head`, Ctrl-C through `| tee`). The board's own record says which loop
// device it held; afterwards that device serves no image of the board and
// the folder is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/tools/ToolTestSupport.h"
#include "tools/inksim/Board.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/Subprocess.h"
#include "tools/inksim/Toolchain.h"

namespace inksim {
namespace {

using Clock = std::chrono::steady_clock;

// An updater that talks until it is stopped: the console keeps coming, so a
// closed pipe shows at the next line.
constexpr const char* kTalkingUpdater = "#!/bin/sh\nwhile :; do echo tick; sleep 0.1; done\n";

struct Row {
    const char* name;
    int signal;          // sent to inksim; 0: none
    bool closePipe;      // the reader of standard output goes away
    int expectedStatus;  // 128 + the signal that stopped it
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

const Row kRows[] = {
    {"reader_of_the_pipe_exits_early", 0, true, 128 + SIGPIPE},
    {"ctrl_c_through_a_pipe", SIGINT, true, 128 + SIGINT},
    {"sigint", SIGINT, false, 128 + SIGINT},
    {"sigterm", SIGTERM, false, 128 + SIGTERM},
    {"sighup", SIGHUP, false, 128 + SIGHUP},
};

// inksim with its standard output on a pipe that this test reads.
class Started {
  public:
    Started(const std::vector<std::string>& args, const std::string& errFile) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], 1);
            const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(err, 2);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(INKSIM_BINARY));
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        m_out = fds[0];
    }
    ~Started() {
        CloseOutput();
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // Reads until `text` came or `seconds` passed.
    bool WaitFor(const std::string& text, double seconds) {
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        while (m_seen.find(text) == std::string::npos && Clock::now() < until) {
            if (!ReadSome(100)) return false;
        }
        return m_seen.find(text) != std::string::npos;
    }
    void CloseOutput() {
        if (m_out >= 0) close(m_out);
        m_out = -1;
    }
    // The exit status, reading what comes meanwhile; -1 when it did not exit
    // on its own within `seconds`.
    int Wait(double seconds) {
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < until) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_reaped = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            }
            if (m_out < 0 || !ReadSome(50))
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    pid_t Pid() const { return m_pid; }

  private:
    bool ReadSome(int milliseconds) {
        pollfd fd{m_out, POLLIN, 0};
        if (poll(&fd, 1, milliseconds) <= 0) return true;
        char buffer[4096];
        const ssize_t n = read(m_out, buffer, sizeof buffer);
        if (n <= 0) {
            CloseOutput();
            return false;
        }
        m_seen.append(buffer, static_cast<size_t>(n));
        return true;
    }
    pid_t m_pid = -1;
    int m_out = -1;
    bool m_reaped = false;
    std::string m_seen;
};

// The image a loop device serves, "" when none.
std::string BackingFile(const std::string& device) {
    return Trimmed(
        RunSubprocess({"losetup", "--noheadings", "--output", "BACK-FILE", device}).output);
}

class Stop : public ::testing::TestWithParam<Row> {};

TEST_P(Stop, GivesTheBoardBack) {
    const Row& row = GetParam();
    inkflash::test::TempDir dir;
    const std::string updater = dir / "talking";
    WriteFile(updater, kTalkingUpdater);
    chmod(updater.c_str(), 0755);
    const std::string board = dir / "board";
    Started inksim({"run", "--updater", updater, "--board-dir", board, "--", "talk"},
                   dir / "stderr");
    ASSERT_TRUE(inksim.WaitFor("tick\n", 60)) << ReadFile(dir / "stderr");
    const std::string record = board + "/conf/loop-device";
    const std::string loop = Resolves(record) ? Trimmed(ReadFile(record)) : "";
    if (geteuid() == 0) {
        ASSERT_FALSE(loop.empty()) << "a board of root has a loop device";
        ASSERT_EQ(BackingFile(loop), board + "/emmc.img");
    }
    if (row.closePipe) inksim.CloseOutput();
    if (row.signal != 0) kill(inksim.Pid(), row.signal);
    EXPECT_EQ(inksim.Wait(60), row.expectedStatus) << ReadFile(dir / "stderr");
    if (Resolves(board)) {
        ADD_FAILURE() << "the board folder is left behind";
        RunSubprocess({Toolchain::Defaults(Arch::Host).releaseBoard, board});
    }
    if (!loop.empty()) {
        EXPECT_NE(BackingFile(loop), board + "/emmc.img") << loop << " still serves the board";
    }
    EXPECT_NE(ReadFile(dir / "stderr").find("the board was given back\n"), std::string::npos)
        << ReadFile(dir / "stderr");
}

INSTANTIATE_TEST_SUITE_P(Run, Stop, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace inksim
