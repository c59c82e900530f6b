#include "Board.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "ArgumentChecks.h"
#include "EmmcPlaces.h"
#include "Files.h"
#include "InksimError.h"
#include "Layout.h"
#include "Subprocess.h"
#include "common/BoardPaths.h"
#include "common/ModuleKinds.h"

namespace inksim {

std::string TempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/inksim-board.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw InksimError(pattern, SystemReason());
    return pattern;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

namespace {

// The stand-ins' record: each argument followed by a NUL byte.
std::vector<std::string> RecordedArgs(const std::string& record) {
    std::vector<std::string> args;
    std::istringstream in(record);
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
}

// A blank eMMC has no partitions until the factory install's mbr makes them.
constexpr const char* kPartitionNames[] = {inkflash::kFatPartition, inkflash::kFileSystemPartition};

}  // namespace

Board::Board(const Toolchain& toolchain, const BoardOptions& options)
    : toolchain_(toolchain), keep_(options.keep) {
    CheckEmmcBytes("the board's eMMC", options.emmcBytes, false);
    temporary_ = options.folder.empty();
    root_ = AbsolutePath(temporary_ ? TempFolder() : options.folder);
    if (!temporary_) {
        MakeFolders(root_);
        if (!FolderEntries(root_).empty()) throw InksimError(root_, "board folder is not empty");
    }
    loop_ = options.loop && geteuid() == 0;
    sectors_ = options.emmcBytes / inkflash::kSectorSize;
    std::vector<std::string> command{toolchain_.makeBoard, root_, "--emmc-size",
                                     std::to_string(options.emmcBytes), "--no-partitions"};
    if (loop_) command.push_back("--loop");
    if (!options.card.empty()) command.insert(command.end(), {"--card", options.card});
    try {
        RunChecked(command);
        if (!options.frames) {
            WriteFile(Path("/dev/.fake-eink/config"),
                      ReadFile(Path("/dev/.fake-eink/config")) + "frames=0\n");
        }
    } catch (...) {
        Release();
        throw;
    }
}

Board::~Board() {
    try {
        Release();
    } catch (...) {
        // Nothing more can be done on the way out; release-board said why.
    }
}

void Board::Release() {
    if (loop_) {
        SubprocessOptions options;
        options.evenWhenStopping = true;
        SubprocessResult r = RunSubprocess({toolchain_.releaseBoard, root_}, options);
        if (!r.Succeeded()) {
            fprintf(stderr, "inksim: could not give back the loop device of %s (%s): %s\n",
                    root_.c_str(), r.Describe().c_str(), r.output.c_str());
        }
    }
    if (!keep_) RemoveTree(root_);
}

std::string Board::LoopDevice() const {
    return loop_ ? Trimmed(ReadFile(root_ + "/conf/loop-device")) : "";
}

std::string Board::Describe() const {
    if (loop_) {
        return "loop device " + LoopDevice() + " over " + root_ +
               "/emmc.img; " + kPartitionNames[0] + " and " + kPartitionNames[1] +
               " are its partitions";
    }
    return std::string("file-backed") + (geteuid() == 0 ? "" : " (not root: no loop devices)") +
           ": " + inkflash::kWholeEmmc + " is " + Path(inkflash::kWholeEmmc) + "; " +
           kPartitionNames[0] + " and " + kPartitionNames[1] +
           " are separate files, not views of it";
}

EmmcFiles Board::Emmc() const {
    if (loop_) return {root_ + "/emmc.img", {}};
    EmmcFiles files{Path(inkflash::kWholeEmmc), {}};
    for (const char* name : kPartitionNames) files.separatePartitions.push_back(Path(name));
    return files;
}

void Board::LoadImage(const std::string& image) {
    if (FileSize(image) != sectors_ * inkflash::kSectorSize) {
        throw InksimError(image, "holds " + std::to_string(FileSize(image)) +
                                     " bytes; the board's eMMC has " +
                                     std::to_string(sectors_ * inkflash::kSectorSize));
    }
    if (loop_) {
        // Through the loop device: its page cache is then the one that holds
        // the bytes, and no stale copy of the first sectors can survive.
        CopySparse(image, Path(inkflash::kWholeEmmc));
        Flush();
        if (!ParseDosTable(ReadRange(image, 0, inkflash::kSectorSize)).empty()) AttachPartitions();
        return;
    }
    CopySparse(image, Path(inkflash::kWholeEmmc));
    for (size_t i = 0; i < std::size(kPartitionNames); ++i) {
        const std::string part = image + ".p" + std::to_string(i + 1);
        if (Exists(part)) CopySparse(part, Path(kPartitionNames[i]));
    }
}

void Board::AttachPartitions() const {
    const std::string standins = Layout::Running().dataDir + "/sim/standins";
    RunChecked({"bash", "-c",
                ". \"$0/_partitions.sh\" && board_refresh_partitions \"$1\" \"$2\" mmcblk0 0 0",
                standins, root_, LoopDevice()});
}

void Board::SaveImage(const std::string& image) const {
    Flush();
    const EmmcFiles files = Emmc();
    CopySparse(files.whole, image);
    for (size_t i = 0; i < files.separatePartitions.size(); ++i) {
        if (Exists(files.separatePartitions[i])) {
            CopySparse(files.separatePartitions[i], image + ".p" + std::to_string(i + 1));
        }
    }
}

void Board::Flush() const {
    if (!loop_) return;
    std::vector<std::string> nodes{Path(inkflash::kWholeEmmc)};
    for (const auto& name : FolderEntries(root_ + "/dev")) {
        if (name.rfind("mmcblk0p", 0) == 0) nodes.push_back(root_ + "/dev/" + name);
    }
    for (const auto& node : nodes) {
        const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        // Each partition is a block device of its own with its own cache.
        fsync(fd);
        ioctl(fd, BLKFLSBUF, 0);
        close(fd);
    }
}

void Board::PutOnCard(const std::string& file, const std::string& name) const {
    CopySparse(file, Path(std::string(inkflash::kCardFolder) + name));
}

std::vector<ToolCall> ReadCallLog(const std::string& folder) {
    std::vector<ToolCall> calls;
    for (const auto& name : FolderEntries(folder)) {
        const size_t dash = name.find('-');
        const bool environment = name.size() > 4 && name.substr(name.size() - 4) == ".env";
        if (dash == std::string::npos || environment) {
            continue;
        }
        calls.push_back({std::atoi(name.substr(0, dash).c_str()), name.substr(dash + 1),
                         RecordedArgs(ReadFile(folder + "/" + name))});
    }
    std::sort(calls.begin(), calls.end(),
              [](const ToolCall& a, const ToolCall& b) { return a.seq < b.seq; });
    return calls;
}

std::vector<ToolCall> Board::Calls() const {
    return ReadCallLog(root_ + "/log/calls");
}

std::string Board::ReadAttribute(const std::string& devicePath) const {
    const std::string path = Path(devicePath);
    return Exists(path) ? Trimmed(ReadFile(path)) : "";
}

}  // namespace inksim
