// A board folder laid out by sim/sandbox/make-board: where the device's paths
// lie in it, its update card, the stand-ins' record, and giving it back
// (sim/sandbox/release-board) with the folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/CallLog.h"
#include "host/Process.h"

namespace inkflash::host {

struct BoardSetup {
    std::string makeBoard;
    std::string releaseBoard;
    // make-board's options as on its command line, e.g. {"--emmc-size", "4294967296"}.
    std::vector<std::string> options;
    std::string folder;  // laid out here; empty: a fresh temporary folder
    std::string temporaryName = "inkflash-board";
    bool keep = false;       // the folder stays when the board is given back
    ProcessOptions process;  // how make-board and release-board run
    // Told when release-board fails; the folder goes all the same.
    std::function<void(const std::string& root, const ProcessResult&)> onGiveBackFailure;
};

class Board {
  public:
    // Throws Error with make-board's output when it fails (having given back
    // what it made).
    explicit Board(BoardSetup setup);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    const std::string& Root() const { return m_root; }
    bool IsLoop() const;
    // The loop device under the eMMC; empty on a file-backed board.
    std::string LoopDevice() const;

    // Where a path of the device ("/dev/mmcblk0", "/sys/block/mmcblk0/size",
    // "/mnt/updatesd/x") lies in the board; any other path is taken as
    // relative to the board's root.
    std::string Path(std::string_view devicePath) const;
    std::string CardPath(std::string_view name) const;
    // Every stand-in call so far, in the order they were made.
    std::vector<Call> Calls() const;

    // Gives back the loop device and removes the folder unless kept; once.
    void GiveBack();

  private:
    BoardSetup m_setup;
    std::string m_root;
    bool m_givenBack = false;
};

}  // namespace inkflash::host
