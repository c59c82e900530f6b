// The simulated reader of the sandbox backend: a board folder laid out by
// make-board. As root its eMMC is one image file on a loop device whose
// partitions are real block devices over the same bytes; otherwise every
// device is a regular file and the partitions are files of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/Board.h"
#include "tools/inksim/Toolchain.h"

namespace inksim {

struct BoardOptions {
    std::string folder;  // laid out here; empty: a fresh temporary folder
    bool keep = false;   // leave the folder behind (a temporary one too)
    bool loop = true;    // a loop device where root, else file-backed
    uint64_t emmcBytes = 64ull << 20;
    std::string card;       // folder copied onto the update card
    bool frames = true;     // the fake driver keeps a frame per refresh
    std::string kernelLog;  // emulated board: each start's whole kernel log here
    std::string blockLog;   // emulated board: the block server's journal of every start
};

// One recorded call of a platform stand-in.
using ToolCall = inkflash::host::Call;
using inkflash::host::ReadCallLog;
// A fresh folder under $TMPDIR (else /tmp) named inksim-board.XXXXXX.
std::string TempFolder();
// Without the line ends and blanks at its end.
std::string Trimmed(std::string text);

// The whole eMMC and, where they are separate files, its partitions.
struct EmmcFiles {
    std::string whole;
    std::vector<std::string> separatePartitions;  // file-backed boards only
};

class Board {
  public:
    Board(const Toolchain& toolchain, const BoardOptions& options);
    // Gives back the loop device and removes the folder unless kept.
    ~Board() = default;
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    const std::string& Root() const { return m_board.Root(); }
    bool IsLoop() const { return m_loop; }
    std::string LoopDevice() const;
    uint64_t Sectors() const { return m_sectors; }
    // What the layout is, for the report.
    std::string Describe() const;

    // Where a path of the device lies in the board ("/dev/mmcblk0" ...).
    std::string Path(const std::string& devicePath) const { return m_board.Path(devicePath); }
    EmmcFiles Emmc() const;
    // The eMMC of the board becomes a copy of `image` (same size as the board's
    // eMMC) before anything ran on it; partitions that its table names are
    // attached on a loop board, and files beside it (IMAGE.p1, IMAGE.p2) are
    // taken for the partitions on a file-backed board.
    void LoadImage(const std::string& image);
    // The eMMC as it is now into `image` (and IMAGE.pN where they are files).
    void SaveImage(const std::string& image) const;
    // Written data of the loop devices reaches the image file.
    void Flush() const;
    // On a loop board: why a partition node in dev/ is not a partition of the
    // board's own loop device, numbered as its name says; empty when all are.
    std::string PartitionNodeFault() const;

    void PutOnCard(const std::string& file, const std::string& name) const;
    std::vector<ToolCall> Calls() const;
    std::string ReadAttribute(const std::string& devicePath) const;

  private:
    void AttachPartitions() const;

    Toolchain m_toolchain;
    bool m_loop = false;
    uint64_t m_sectors = 0;
    inkflash::host::Board m_board;
};

}  // namespace inksim
