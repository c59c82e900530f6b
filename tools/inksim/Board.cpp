/*
 * Lays out a simulated reader's folder through make-board and moves eMMC images in and out of it.
 * The constructor settles once, in m_loop, whether the eMMC is one image on a loop device or a set
 * of regular files, and the methods that load, save, flush or describe it branch on that.
 * LoadImage belongs before the first start, and SaveImage flushes before it copies what Emmc
 * names. PartitionNodeFault checks the loop form against the host's own view of its devices.
 */
#include "tools/inksim/Board.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "common/BoardPaths.h"
#include "common/ModuleKinds.h"
#include "tools/inksim/ArgumentChecks.h"
#include "tools/inksim/EmmcPlaces.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/InksimError.h"
#include "tools/inksim/Layout.h"
#include "tools/inksim/SandboxBackend.h"
#include "tools/inksim/Subprocess.h"

namespace inksim {

std::string TempFolder() {
    return inkflash::host::TempFolder("inksim-board");
}

// Strips just newlines and spaces, and just at the end: "1 \n" becomes "1", while a tab or a
// carriage return stops the loop and stays.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

namespace {

// A blank eMMC has no partitions until the factory install's mbr makes them.
constexpr const char* kPartitionNames[] = {inkflash::kFatPartition, inkflash::kFileSystemPartition};

// make-board lays the board out in a fresh folder or in the user's, which must
// be empty.
inkflash::host::Board LayOut(const Toolchain& toolchain, const BoardOptions& options, bool loop) {
    // Checked before a folder or device exists, so a bad size leaves nothing to undo. Whole
    // sectors also mean that the division that gives m_sectors drops no bytes.
    CheckEmmcBytes("the board's eMMC", options.emmcBytes, SandboxBackend::kCapabilities);
    inkflash::host::BoardSetup setup;
    setup.makeBoard = toolchain.makeBoard;
    setup.releaseBoard = toolchain.releaseBoard;
    setup.options = {"--emmc-size", std::to_string(options.emmcBytes), "--no-partitions"};
    if (loop) setup.options.push_back("--loop");
    if (!options.card.empty()) setup.options.insert(setup.options.end(), {"--card", options.card});
    setup.folder = AbsolutePath(options.folder.empty() ? TempFolder() : options.folder);
    // A folder that the user named is made if missing. The check for entries is left out for a
    // temporary folder, which is fresh.
    if (!options.folder.empty()) {
        MakeFolders(setup.folder);
        if (!FolderEntries(setup.folder).empty()) {
            throw InksimError(setup.folder, "board folder is not empty");
        }
    }
    setup.keep = options.keep;
    setup.process.oneOutput = true;
    // make-board is not cut short at a stop: killed between attaching the loop
    // device and recording it, it would leave the device behind unrecorded.
    setup.onGiveBackFailure = [](const std::string& root, const inkflash::host::ProcessResult& r) {
        // The failure is printed and not thrown, since the device is given back when the board is
        // destroyed.
        fprintf(stderr, "inksim: could not give back the loop device of %s (%s): %s\n",
                root.c_str(), r.Describe().c_str(), r.out.c_str());
    };
    return inkflash::host::Board(std::move(setup));
}

}  // namespace

// The members are initialised in the order of their declaration: m_loop must be settled before
// LayOut receives it. Without root the request for a loop device is dropped quietly and the board
// is file-backed.
Board::Board(const Toolchain& toolchain, const BoardOptions& options)
    : m_toolchain(toolchain),
      m_loop(options.loop && geteuid() == 0),
      m_sectors(options.emmcBytes / inkflash::kSectorSize),
      m_board(LayOut(toolchain, options, m_loop)) {
    // A stop asked for while make-board ran takes effect here. By now m_board is complete, so the
    // exception destroys it and the layout is given back.
    ThrowIfStopping();
    if (!options.frames) {
        // The line is added to what the config already holds, so the other settings stay.
        WriteFile(Path("/dev/.fake-eink/config"),
                  ReadFile(Path("/dev/.fake-eink/config")) + "frames=0\n");
    }
}

std::string Board::LoopDevice() const {
    return m_loop ? m_board.LoopDevice() : "";
}

std::string Board::Describe() const {
    if (m_loop) {
        return "loop device " + LoopDevice() + " over " + Root() + "/emmc.img; " +
               kPartitionNames[0] + " and " + kPartitionNames[1] + " are its partitions";
    }
    return std::string("file-backed") + (geteuid() == 0 ? "" : " (not root: no loop devices)") +
           ": " + inkflash::kWholeEmmc + " is " + Path(inkflash::kWholeEmmc) + "; " +
           kPartitionNames[0] + " and " + kPartitionNames[1] +
           " are separate files, not views of it";
}

EmmcFiles Board::Emmc() const {
    if (m_loop) return {Root() + "/emmc.img", {}};
    // Both partition files are listed whether or not they exist yet, so a caller has to test each
    // one, as SaveImage does.
    EmmcFiles files{Path(inkflash::kWholeEmmc), {}};
    for (const char* name : kPartitionNames) files.separatePartitions.push_back(Path(name));
    return files;
}

void Board::LoadImage(const std::string& image) {
    if (FileSize(image) != m_sectors * inkflash::kSectorSize) {
        throw InksimError(image, "holds " + std::to_string(FileSize(image)) +
                                     " bytes; the board's eMMC has " +
                                     std::to_string(m_sectors * inkflash::kSectorSize));
    }
    if (m_loop) {
        // Through the loop device: its page cache is then the one that holds
        // the bytes, and no stale copy of the first sectors can survive.
        CopySparse(image, Path(inkflash::kWholeEmmc));
        // The bytes must be in the image file, and the old buffers gone, before partition nodes
        // with caches of their own are attached over them.
        Flush();
        // A blank image has an empty table and nothing to attach.
        if (!ParseDosTable(ReadRange(image, 0, inkflash::kSectorSize)).empty()) AttachPartitions();
        return;
    }
    CopySparse(image, Path(inkflash::kWholeEmmc));
    // Files count from 1: IMAGE.p1 goes to the first name and IMAGE.p2 to the second. A missing
    // one is skipped and leaves the board's own file as it was.
    for (size_t i = 0; i < std::size(kPartitionNames); ++i) {
        const std::string part = image + ".p" + std::to_string(i + 1);
        if (Resolves(part)) CopySparse(part, Path(kPartitionNames[i]));
    }
}

void Board::AttachPartitions() const {
    const std::string standins = Layout::Running().dataDir + "/sim/standins";
    RunChecked({"bash", "-c",
                ". \"$0/_partitions.sh\" && board_refresh_partitions \"$1\" \"$2\" mmcblk0 0 0",
                standins, Root(), LoopDevice()});
}

// A partition file that does not exist, as on an eMMC never partitioned, gets no IMAGE.pN.
void Board::SaveImage(const std::string& image) const {
    Flush();
    const EmmcFiles files = Emmc();
    CopySparse(files.whole, image, CopyStops::Never);
    for (size_t i = 0; i < files.separatePartitions.size(); ++i) {
        if (Resolves(files.separatePartitions[i])) {
            CopySparse(files.separatePartitions[i], image + ".p" + std::to_string(i + 1),
                       CopyStops::Never);
        }
    }
}

void Board::Flush() const {
    if (!m_loop) return;
    std::vector<std::string> nodes{Path(inkflash::kWholeEmmc)};
    for (const auto& name : FolderEntries(Root() + "/dev")) {
        // The partition nodes are found by listing dev/, since which of them exist depends on the
        // table the eMMC has now.
        if (name.rfind("mmcblk0p", 0) == 0) nodes.push_back(Root() + "/dev/" + name);
    }
    for (const auto& node : nodes) {
        const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        // Each partition is a block device of its own with its own cache.
        const bool flushed = fsync(fd) == 0;
        // The reason is taken before ioctl and close, either of which may overwrite errno.
        const std::string reason = flushed ? "" : SystemReason();
        // Drops the node's cached buffers, so that the next read through it comes from the image
        // and not from an old copy.
        ioctl(fd, BLKFLSBUF, 0);
        close(fd);
        // Saved now, the image would lack what is still in that cache.
        if (!flushed) throw InksimError(node, "cannot be flushed: " + reason);
    }
}

std::string Board::PartitionNodeFault() const {
    if (!m_loop) return "";
    const std::string loop = LoopDevice().substr(LoopDevice().rfind('/') + 1);
    for (const auto& name : FolderEntries(Root() + "/dev")) {
        if (name.rfind("mmcblk0p", 0) != 0) continue;
        const std::string node = Root() + "/dev/" + name;
        struct stat st {};
        // lstat does not follow links, so a symbolic link to a block device is reported as a fault
        // too.
        if (lstat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
            return node + " is not a block node";
        }
        // The host's /sys, not the board's: inksim runs outside the sandbox.
        const std::string numbers =
            std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        char target[4096];
        const ssize_t n =
            readlink(("/sys/dev/block/" + numbers).c_str(), target, sizeof target - 1);
        const std::string device = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
        // For node mmcblk0p2 on /dev/loop7 the link must end in "/loop7/loop7p2"; the 8 skipped
        // characters are "mmcblk0p". The leading slash keeps loop17 from passing for loop7.
        const std::string expected = "/" + loop + "/" + loop + "p" + name.substr(8);
        if (device.size() < expected.size() ||
            device.compare(device.size() - expected.size(), expected.size(), expected) != 0) {
            return node + " is block device " + numbers + " (" +
                   (device.empty() ? "no such device" : device.substr(device.rfind('/') + 1)) +
                   "), not partition " + name.substr(8) + " of " + LoopDevice();
        }
    }
    return "";
}

void Board::PutOnCard(const std::string& file, const std::string& name) const {
    CopySparse(file, m_board.CardPath(name));
}

std::vector<ToolCall> Board::Calls() const {
    return m_board.Calls();
}

std::string Board::ReadAttribute(const std::string& devicePath) const {
    const std::string path = Path(devicePath);
    // A missing attribute reads as empty, just like one that holds only blanks.
    return Resolves(path) ? Trimmed(ReadFile(path)) : "";
}

}  // namespace inksim
