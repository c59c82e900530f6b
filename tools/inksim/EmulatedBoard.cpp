#include "EmulatedBoard.h"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "ArgumentChecks.h"
#include "Files.h"
#include "InksimError.h"
#include "SandboxBackend.h"
#include "Subprocess.h"
#include "common/ModuleKinds.h"

namespace inksim {
namespace {

// The panel of board.dtsi; the geometry each start reports wins.
constexpr int kPanelWidth = 608, kPanelHeight = 800;
constexpr unsigned kPanelBpp = 16;

std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
    std::map<std::string, std::string> values;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

std::string Value(const std::map<std::string, std::string>& values, const std::string& key) {
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
}

std::string BoardFile(const std::string& start, const char* name) {
    const std::string path = start + "/" + name;
    return Exists(path) ? ReadFile(path) : "";
}

// Copies what the start writes to its transcript to `echo` while it runs, so
// that the console shows as it comes on a board that takes seconds a start.
class TranscriptEcho {
  public:
    TranscriptEcho(FILE* echo, std::string path) : echo_(echo), path_(std::move(path)) {
        if (echo_ != nullptr) thread_ = std::thread([this] { Follow(); });
    }
    ~TranscriptEcho() {
        if (echo_ == nullptr) return;
        stop_ = true;
        thread_.join();
        CopyNew();  // what came after the last look
    }
    TranscriptEcho(const TranscriptEcho&) = delete;
    TranscriptEcho& operator=(const TranscriptEcho&) = delete;

  private:
    void Follow() {
        while (!stop_) {
            CopyNew();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    void CopyNew() {
        std::ifstream in(path_, std::ios::binary);
        if (!in) return;
        in.seekg(static_cast<std::streamoff>(shown_));
        std::ostringstream fresh;
        fresh << in.rdbuf();
        const std::string bytes = fresh.str();
        if (bytes.empty()) return;
        (void)fwrite(bytes.data(), 1, bytes.size(), echo_);  // the echo is only a view
        fflush(echo_);
        shown_ += bytes.size();
    }
    FILE* echo_;
    std::string path_;
    size_t shown_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct IndexLine {
    std::string frame;  // NNNN
    unsigned long request = 0;
    std::vector<long long> args;
};

std::vector<IndexLine> ReadFrameIndex(const std::string& path) {
    std::vector<IndexLine> lines;
    std::istringstream in(Exists(path) ? ReadFile(path) : "");
    for (std::string text; std::getline(in, text);) {
        std::istringstream fields(text);
        IndexLine line;
        if (!(fields >> line.frame >> line.request)) continue;
        for (long long arg; fields >> arg;) line.args.push_back(arg);
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

EmulatedBoardBackend::EmulatedBoardBackend(const Toolchain& toolchain, const BoardOptions& board,
                                           FILE* echo, double timeoutSeconds)
    : toolchain_(toolchain),
      keep_(board.keep),
      kernelLog_(board.kernelLog),
      echo_(echo),
      timeoutSeconds_(timeoutSeconds),
      panel_(kPanelWidth, kPanelHeight, kPanelBpp / 8) {
    const uint64_t bytes = board.emmcBytes;
    CheckEmmcBytes("the board's eMMC", bytes, true);
    sectors_ = bytes / inkflash::kSectorSize;
    // The one step: cached after the first time, a few hundredths of a second.
    const std::string built =
        Trimmed(RunChecked({toolchain_.emulatedBoard + "/build", "--quiet"}));
    built_ = ReadEnvFile(built.substr(built.rfind('\n') + 1) + "/board.env");
    const bool temporary = board.folder.empty();
    root_ = AbsolutePath(temporary ? TempFolder() : board.folder);
    if (!temporary) {
        MakeFolders(root_);
        if (!FolderEntries(root_).empty()) throw InksimError(root_, "board folder is not empty");
    }
    std::vector<std::string> command{toolchain_.emulatedBoard + "/make-board", root_,
                                     "--emmc-size", std::to_string(bytes)};
    if (!board.card.empty()) command.insert(command.end(), {"--card", board.card});
    try {
        RunChecked(command);
    } catch (...) {
        if (!keep_) RemoveTree(root_);
        throw;
    }
}

EmulatedBoardBackend::~EmulatedBoardBackend() {
    try {
        if (!keep_) RemoveTree(root_);
    } catch (...) {
        // A folder left behind is all that can go wrong on the way out.
    }
}

std::string EmulatedBoardBackend::Describe() const {
    return "emulated board (qemu-system-arm vexpress-a9, " + Value(built_, "KERNEL_PACKAGE") +
           " " + Value(built_, "KERNEL_VERSION") + "), /dev/mmcblk0 the SD card over " + root_ +
           "/emmc.img; updater " + toolchain_.updater + " (armhf)";
}

std::string EmulatedBoardBackend::Layout() const {
    return "emulated board in " + root_ + ": a real ARM kernel (" +
           Value(built_, "KERNEL_PACKAGE") + ") under qemu-system-arm; /dev/mmcblk0 is the SD " +
           "card over " + root_ + "/emmc.img and /dev/mmcblk0p1, /dev/mmcblk0p2 its " +
           "partitions; the panel is the PL111 framebuffer, 608 x 800";
}

void EmulatedBoardBackend::PutOnCard(const std::string& file, const std::string& name) const {
    CopySparse(file, root_ + "/share/card/" + name);
}

void EmulatedBoardBackend::LoadImage(const std::string& image) {
    if (FileSize(image) != sectors_ * inkflash::kSectorSize) {
        throw InksimError(image, "holds " + std::to_string(FileSize(image)) +
                                     " bytes; the board's eMMC has " +
                                     std::to_string(sectors_ * inkflash::kSectorSize));
    }
    CopySparse(image, Emmc().whole);
}

void EmulatedBoardBackend::SaveImage(const std::string& image) const {
    CopySparse(Emmc().whole, image);
}

void EmulatedBoardBackend::KeepKernelLog(const std::string& start, int number) const {
    char name[32];
    snprintf(name, sizeof name, "/start-%02d.log", number);
    MakeFolders(kernelLog_);
    WriteFile(kernelLog_ + name, BoardFile(start, "console.log"));
}

std::string EmulatedBoardBackend::StartFolder(int number) const {
    char name[32];
    snprintf(name, sizeof name, "/starts/%02d", number);
    return root_ + name;
}

// The program's standard output, then its standard error: the board keeps
// them apart (the updater itself writes only its usage to standard error).
std::string EmulatedBoardBackend::Console(const std::string& start) const {
    const std::string errors = BoardFile(start, "stderr");
    if (echo_ != nullptr && !errors.empty()) {
        (void)fwrite(errors.data(), 1, errors.size(), echo_);  // the echo is only a view
        fflush(echo_);
    }
    return BoardFile(start, "transcript") + errors;
}

std::vector<std::string> EmulatedBoardBackend::PanelFrames(const std::string& start) {
    std::istringstream geometry(BoardFile(start, "geometry"));
    int width = 0, height = 0;
    unsigned bpp = 0;
    size_t stride = 0;
    if (!(geometry >> width >> height >> bpp >> stride)) return {};  // it never got that far
    if (bpp != kPanelBpp || width <= 0 || height <= 0) {
        throw InksimError(start + "/geometry", "the board's framebuffer is not 16 bpp");
    }
    if (panel_.Width() != width || panel_.Height() != height) {
        panel_ = inkflash::host::PanelModel(width, height, kPanelBpp / 8);
    }
    MakeFolders(root_ + "/panel-frames");
    std::vector<std::string> paths;
    for (const IndexLine& line : ReadFrameIndex(start + "/frames/index")) {
        fake_eink::Frame frame;
        frame.request = line.request;
        frame.bpp = bpp;
        if (const auto area = inkflash::host::RefreshRect(line.request, line.args, width, height)) {
            frame.x = static_cast<int>(area->x), frame.y = static_cast<int>(area->y);
            frame.w = static_cast<int>(area->w), frame.h = static_cast<int>(area->h);
            const std::string pixels = BoardFile(start, ("frames/" + line.frame + ".raw").c_str());
            panel_.Refresh(*area, reinterpret_cast<const unsigned char*>(pixels.data()),
                           pixels.size(), stride);
        }
        frame.panel = fake_eink::image_of(panel_);
        char name[32];
        snprintf(name, sizeof name, "/panel-frames/%04d", framesKept_++);
        paths.push_back(root_ + name);
        WriteFile(paths.back(), fake_eink::format_frame(frame));
    }
    return paths;
}

StartResult EmulatedBoardBackend::RunStart(const std::vector<std::string>& args) {
    const int number = ++starts_;
    const std::string start = StartFolder(number);
    const double cutAfter = StartTimeLimit();
    std::vector<std::string> command{toolchain_.emulatedBoard + "/run", root_, "--refresh-frames",
                                     "--as", Toolchain::kProgramName, "--timeout",
                                     std::to_string(static_cast<long>(timeoutSeconds_))};
    if (!kernelLog_.empty()) command.push_back("--kernel-log");
    if (cutAfter > 0) command.insert(command.end(), {"--power-cut", std::to_string(cutAfter)});
    command.push_back("--");
    command.push_back(toolchain_.updater);
    command.insert(command.end(), args.begin(), args.end());
    SubprocessOptions options;
    options.timeoutSeconds = timeoutSeconds_ + 60;  // run's own limit comes first
    SubprocessResult run;
    const auto began = std::chrono::steady_clock::now();
    {
        const TranscriptEcho echo(echo_, start + "/transcript");
        run = RunSubprocess(command, options);
    }
    if (!kernelLog_.empty()) KeepKernelLog(start, number);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    const std::string ending = Trimmed(BoardFile(start, "ending"));
    if (ending != "reboot" && ending != "exit" && ending != "timeout" && ending != "power-cut") {
        throw InksimError("emulated board", "start " + std::to_string(number) + " broke (" +
                                                run.Describe() + "):\n" + run.output);
    }
    StartResult result;
    result.transcript = Console(start);
    const std::string status = Trimmed(BoardFile(start, "status"));
    result.ending.exitStatus = status.empty() ? -1 : std::atoi(status.c_str());
    result.ending.timedOut = ending == "timeout";
    result.ending.rebooted = ending == "reboot";
    result.ending.ledLevel = Trimmed(BoardFile(root_, "share/state/led-brightness"));
    result.ending.rebootFlag = Trimmed(BoardFile(root_, "share/state/reboot-flag"));
    for (const auto& call : ReadCallLog(start + "/calls")) {
        result.toolCalls.push_back(CommandLine(call));
    }
    result.framePaths = PanelFrames(start);
    result.refreshes = static_cast<int>(result.framePaths.size());
    AfterCutStart(took.count(), ending == "power-cut", result);
    return result;
}

}  // namespace inksim
