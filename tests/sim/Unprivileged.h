// The sandbox started by an unprivileged user (uid and gid 65534).
#pragma once

#include <string>
#include <vector>

#include "tests/support/Board.h"

namespace inkflash::test {

// Runs `command` in `board`'s sandbox as that user. The sandbox script runs
// from a copy inside the board: the source tree need not be open to others.
// With `ownBoard` the board becomes the user's, as it would be had the user
// made it.
inline ProcessResult RunSandboxUnprivileged(const Board& board,
                                            const std::vector<std::string>& command,
                                            bool ownBoard) {
    const std::string copy = board.Root() + "/.sandbox-script";
    RunProcess({"install", "-m", "755", SandboxPath(), copy});
    RunProcess({"chmod", "755", board.Root()});
    if (ownBoard) RunProcess({"chown", "-R", "65534:65534", board.Root()});
    std::vector<std::string> argv = {
        "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy, board.Root(), "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    return RunProcess(argv);
}

}  // namespace inkflash::test
