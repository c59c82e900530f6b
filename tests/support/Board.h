// A simulated reader for end-to-end tests: a board folder laid out by
// sim/sandbox/make-board, the platform stand-ins' records, and real programs
// run on it inside the device sandbox.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/Board.h"
#include "tests/support/Process.h"

namespace inkflash::test {

// One recorded call of a platform stand-in (reboot, mbr, update-wf).
using host::Call;

class Board {
  public:
    // `makeBoardOptions` are make-board's options as they are given on its
    // command line, e.g. {"--emmc-size", "4294967296", "--no-fb"} or {"--loop"}.
    explicit Board(std::vector<std::string> makeBoardOptions = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    const std::string& Root() const { return m_board.Root(); }
    bool IsLoopBoard() const { return m_board.IsLoop(); }

    // Where a path of the device ("/dev/mmcblk0", "/sys/block/mmcblk0/size",
    // "/mnt/updatesd/x") lies in the board; any other path is taken as
    // relative to the board's root.
    std::string Path(std::string_view devicePath) const { return m_board.Path(devicePath); }
    std::string CardPath(std::string_view name) const { return m_board.CardPath(name); }

    std::string Read(std::string_view devicePath) const;
    std::string ReadRange(std::string_view devicePath, uint64_t offset, size_t length) const;
    void Write(std::string_view devicePath, std::string_view bytes) const;
    void WriteAt(std::string_view devicePath, uint64_t offset, std::string_view bytes) const;
    void WriteCardFile(std::string_view name, std::string_view bytes) const;

    // Every stand-in call so far, in the order they were made.
    std::vector<Call> Calls() const { return m_board.Calls(); }
    // The tool exits with `status` after recording its call.
    void SetToolStatus(std::string_view tool, int status) const;
    // The tool behaves as not installed: exit 127, nothing recorded.
    void SetToolMissing(std::string_view tool, bool missing = true) const;
    // Each call of the tool records its environment too.
    void LogToolEnvironment(std::string_view tool, bool on = true) const;
    // Back to a tool that records and succeeds.
    void ResetTool(std::string_view tool) const;

  private:
    void SetToolMarker(std::string_view tool, const char* suffix, bool present) const;
    std::string ToolFile(std::string_view tool, const char* suffix) const;

    host::Board m_board;
};

struct RunOptions {
    // NAME=VALUE added to the program's environment (over the defaults).
    std::vector<std::string> env;
    // A shared library preloaded into the program alone, e.g. FakeEinkPreloadPath().
    std::string preload;
    // argv[0] as the program sees it; empty: the path it was started by.
    std::string argv0;
    // Built for the target: run under the emulator in a cross build. False for
    // host programs such as /bin/sh.
    bool targetProgram = true;
    double timeoutSeconds = 120;
};

// Runs `argv` on the board inside the device sandbox, without a shell in
// between. The environment is a fixed small one (PATH, LC_ALL=C, TMPDIR and
// the sanitizers' options) plus `options.env`, so runs do not depend on the
// caller's environment.
ProcessResult RunInBoard(const Board& board, const std::vector<std::string>& argv,
                         const RunOptions& options = {});

// A bash script run on the board inside the device sandbox (a host program).
ProcessResult RunShellInBoard(const Board& board, const std::string& script,
                              RunOptions options = {});

// The device program of this build.
std::string UpdaterPath();
// The device program built to trust the demo keys (sim/demo-keys).
std::string KeyedUpdaterPath();
// The preloadable fake e-ink driver of this build; empty when it is not built.
std::string FakeEinkPreloadPath();
// The emulator that runs target programs (empty on a native build).
std::vector<std::string> Emulator();
std::string SandboxPath();
std::string SourceDir();

}  // namespace inkflash::test
