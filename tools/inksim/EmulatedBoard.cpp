/*
 * Runs the updater on an ARM board emulated by qemu, driving the build, make-board and run scripts
 * as subprocesses and exchanging state with them through files in a board folder. The constructor
 * prepares that folder; RunStart then runs one start and collects its ending, console, tool calls
 * and panel frames from the start's own folder. The eMMC is either the plain image or a base with
 * an overlay of writes, which ShowOverlay turns back into a plain image for whoever reads it. The
 * start number, the frame number and the panel's picture carry over between starts, so the results
 * depend on the order of the starts.
 */
#include "tools/inksim/EmulatedBoard.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/ModuleKinds.h"
#include "tools/inksim/ArgumentChecks.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/InksimError.h"
#include "tools/inksim/Journal.h"
#include "tools/inksim/SandboxBackend.h"
#include "tools/inksim/Subprocess.h"

namespace inksim {
namespace {

namespace power = inkflash::fault::power;

// The panel of board.dtsi; the geometry each start reports wins.
constexpr int kPanelWidth = 608, kPanelHeight = 800;
// PanelFrames refuses another depth, because the panel model is built for kPanelBpp / 8, that is 2
// bytes a pixel.
constexpr unsigned kPanelBpp = 16;

std::string Value(const std::map<std::string, std::string>& values, const std::string& key) {
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
}

// A file the start did not get round to writing reads as empty, so a start that was cut short
// still yields a result.
std::string BoardFile(const std::string& start, const char* name) {
    const std::string path = start + "/" + name;
    return Resolves(path) ? ReadFile(path) : "";
}

// Copies what the start writes to its transcript to `echo` while it runs, so
// that the console shows as it comes on a board that takes seconds a start.
class TranscriptEcho {
  public:
    TranscriptEcho(FILE* echo, std::string path) : m_echo(echo), m_path(std::move(path)) {
        // The thread begins in the constructor's body, when m_shown and m_stop already have their
        // first values.
        if (m_echo != nullptr) m_thread = std::thread([this] { Follow(); });
    }
    ~TranscriptEcho() {
        if (m_echo == nullptr) return;
        // The join has to come before the last CopyNew: m_shown has no lock and must be used by
        // one thread at a time. Follow may be asleep, so this can wait about 200 ms.
        m_stop = true;
        m_thread.join();
        CopyNew();  // what came after the last look
    }
    TranscriptEcho(const TranscriptEcho&) = delete;
    TranscriptEcho& operator=(const TranscriptEcho&) = delete;

  private:
    void Follow() {
        while (!m_stop) {
            CopyNew();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    void CopyNew() {
        // The file is opened afresh at each look, since it may not exist yet when the thread
        // begins. With 120 bytes shown and 150 in the file, the seek skips 120 and the last 30 are
        // copied.
        std::ifstream in(m_path, std::ios::binary);
        if (!in) return;
        in.seekg(static_cast<std::streamoff>(m_shown));
        std::ostringstream fresh;
        fresh << in.rdbuf();
        const std::string bytes = fresh.str();
        if (bytes.empty()) return;
        (void)fwrite(bytes.data(), 1, bytes.size(), m_echo);  // the echo is only a view
        fflush(m_echo);
        m_shown += bytes.size();
    }
    FILE* m_echo;
    std::string m_path;
    size_t m_shown = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct IndexLine {
    std::string frame;  // NNNN
    unsigned long request = 0;
    std::vector<long long> args;
};

// A line holds a frame number, a request and its arguments, all separated by blanks: "0003 5 0 0
// 608 800" gives frame "0003", request 5 and four arguments. The frame stays text because it names
// the .raw file, leading zeros included. A line without the first two fields is skipped, and a
// missing index gives no lines.
std::vector<IndexLine> ReadFrameIndex(const std::string& path) {
    std::vector<IndexLine> lines;
    std::istringstream in(Resolves(path) ? ReadFile(path) : "");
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

const BackendCapabilities EmulatedBoardBackend::kCapabilities = [] {
    BackendCapabilities can;
    can.id = "board";
    can.title = "the emulated board";
    can.cutStyle = CutStyle::ByTime;
    can.defaultCount = 3;
    can.kernelLog = true;
    can.blockLog = true;
    // Its campaigns replay the block server's journal; --rerun cuts by time.
    can.recordsWrites = true;
    can.statesOnly = "prefix";
    can.servesOverlays = true;
    // The emulated SD card writes about 2 MB/s; 32 MiB leaves the partitions
    // 11 MiB beside the reserved area.
    can.blankEmmcBytes = 32ull << 20;
    // The blank size set above is 2 to the power of 25 bytes, so it meets this limit itself.
    can.powerOfTwoEmmcBy = "the emulated board's SD controller";
    can.slowEmmc = true;
    can.slowStarts = true;
    return can;
}();

EmulatedBoardBackend::EmulatedBoardBackend(const Toolchain& toolchain, const BoardOptions& board,
                                           FILE* echo, double timeoutSeconds)
    : m_toolchain(toolchain),
      m_keep(board.keep),
      m_kernelLog(board.kernelLog),
      m_blockLog(board.blockLog),
      m_echo(echo),
      m_timeoutSeconds(timeoutSeconds),
      m_panel(kPanelWidth, kPanelHeight, kPanelBpp / 8) {
    const uint64_t bytes = board.emmcBytes;
    // The size is checked ahead of the first file written and the first script run, so a refused
    // size leaves nothing to clear away.
    CheckEmmcBytes("the board's eMMC", bytes, kCapabilities);
    m_sectors = bytes / inkflash::kSectorSize;
    // The run script appends each start's journal: the run's begins empty.
    if (!m_blockLog.empty()) WriteFile(m_blockLog, "");
    // The one step: cached after the first time, a few hundredths of a second.
    const std::string built =
        Trimmed(RunChecked({m_toolchain.emulatedBoard + "/build", "--quiet"}));
    // The last line that the build prints is the folder holding board.env. With a single line
    // rfind finds no newline and returns npos; adding 1 wraps to 0, so the whole text is taken.
    m_built = ReadKeyValues(built.substr(built.rfind('\n') + 1) + "/board.env");
    const bool temporary = board.folder.empty();
    m_root = AbsolutePath(temporary ? TempFolder() : board.folder);
    if (!temporary) {
        MakeFolders(m_root);
        // This throw stands outside the try below on purpose of order: the handler there removes
        // m_root, which here would be a folder with someone's files in it.
        if (!FolderEntries(m_root).empty()) throw InksimError(m_root, "board folder is not empty");
    }
    std::vector<std::string> command{m_toolchain.emulatedBoard + "/make-board", m_root,
                                     "--emmc-size", std::to_string(bytes)};
    if (!board.card.empty()) command.insert(command.end(), {"--card", board.card});
    try {
        RunChecked(command);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the half-made
        // folder has to be removed here.
        if (!m_keep) RemoveTree(m_root);
        throw;
    }
}

EmulatedBoardBackend::~EmulatedBoardBackend() {
    try {
        if (!m_keep) RemoveTree(m_root);
    } catch (...) {
        // A folder left behind is all that can go wrong on the way out.
    }
}

std::string EmulatedBoardBackend::Describe() const {
    return "emulated board (qemu-system-arm vexpress-a9, " + Value(m_built, "KERNEL_PACKAGE") +
           " " + Value(m_built, "KERNEL_VERSION") + "), /dev/mmcblk0 the SD card over " + m_root +
           "/emmc.img; updater " + m_toolchain.updater + " (armhf)";
}

std::string EmulatedBoardBackend::Layout() const {
    return "emulated board in " + m_root + ": a real ARM kernel (" +
           Value(m_built, "KERNEL_PACKAGE") + ") under qemu-system-arm; /dev/mmcblk0 is the SD " +
           "card over " + m_root + "/emmc.img and /dev/mmcblk0p1, /dev/mmcblk0p2 its " +
           "partitions; the panel is the PL111 framebuffer, 608 x 800";
}

void EmulatedBoardBackend::PutOnCard(const std::string& file, const std::string& name) const {
    CopySparse(file, m_root + "/share/card/" + name);
}

// A journal the user asked for is used as it is, having been emptied in the constructor; otherwise
// one is begun in the scratch folder. Both flags take effect in RunStart, so this must be called
// before the starts that are to be recorded.
bool EmulatedBoardBackend::RecordWrites(bool reads) {
    if (m_blockLog.empty()) {
        MakeFolders(ScratchDir());
        m_blockLog = ScratchDir() + "/block-journal";
        WriteFile(m_blockLog, "");
    }
    m_recording = true;
    m_recordReads = reads;
    return true;
}

int64_t EmulatedBoardBackend::PowerEvents() const {
    // -1 says that nothing is being recorded, as distinct from 0 events in a journal. A block log
    // given in the options does not count as recording until RecordWrites is called.
    if (!m_recording) return -1;
    return static_cast<int64_t>(ReadJournal(m_blockLog).events.size());
}

// The overlay is copied, so starts work on the copy and not on the caller's file. The base is
// merely named: it must stay in place and unchanged while in use, because the starts and
// ShowOverlay read it again. The size is checked first, so a base that does not fit leaves the
// present state alone.
void EmulatedBoardBackend::LoadOverlay(const std::string& base, const std::string& overlay) {
    if (FileSize(base) != m_sectors * inkflash::kSectorSize) {
        throw InksimError(base, "holds " + std::to_string(FileSize(base)) +
                                    " bytes; the board's eMMC has " +
                                    std::to_string(m_sectors * inkflash::kSectorSize));
    }
    MakeFolders(ScratchDir());
    m_base = AbsolutePath(base);
    m_overlay = ScratchDir() + "/overlay";
    CopySparse(overlay, m_overlay);
    ShowOverlay();
}

void EmulatedBoardBackend::ShowOverlay() const {
    const std::string image = Emmc().whole;
    // Beginning from the base again drops whatever the image held before. The writes then go on
    // top in the order of the index, so where two cover the same bytes the later one stays.
    CopySparse(m_base, image);
    const auto bytes = std::make_shared<const power::RecordBytes>(m_overlay);
    for (const power::IndexedEntry& entry : power::IndexRecord(m_overlay)) {
        if (entry.head.kind != 'W') continue;
        inkflash::host::WriteAt(image, static_cast<uint64_t>(entry.head.position),
                                bytes->Read(entry.bytesAt, static_cast<size_t>(entry.length)));
    }
}

// RunStart reads the same file back and trims the newline, so the flag in a result compares equal
// to the value given here.
void EmulatedBoardBackend::SetRebootFlag(const std::string& value) {
    WriteFile(m_root + "/share/state/reboot-flag", value + "\n");
}

void EmulatedBoardBackend::LoadImage(const std::string& image) {
    // Ends the use of an overlay. With m_base still set, the next start would run on the old base,
    // and ShowOverlay would then copy that base over the image loaded here.
    m_base.clear();
    if (FileSize(image) != m_sectors * inkflash::kSectorSize) {
        throw InksimError(image, "holds " + std::to_string(FileSize(image)) +
                                     " bytes; the board's eMMC has " +
                                     std::to_string(m_sectors * inkflash::kSectorSize));
    }
    CopySparse(image, Emmc().whole);
}

void EmulatedBoardBackend::SaveImage(const std::string& image) const {
    CopySparse(Emmc().whole, image, CopyStops::Never);
}

// Start 7 is kept as start-07.log; a start that left no console log still gets an empty file, so
// the numbering has no holes.
void EmulatedBoardBackend::KeepKernelLog(const std::string& start, int number) const {
    char name[32];
    snprintf(name, sizeof name, "/start-%02d.log", number);
    MakeFolders(m_kernelLog);
    WriteFile(m_kernelLog + name, BoardFile(start, "console.log"));
}

// Start 3 has the folder starts/03. RunStart works this out before the run script is called, so
// m_starts has to keep step with the script's own numbering.
std::string EmulatedBoardBackend::StartFolder(int number) const {
    char name[32];
    snprintf(name, sizeof name, "/starts/%02d", number);
    return m_root + name;
}

// The program's standard output, then its standard error: the board keeps
// them apart (the updater itself writes only its usage to standard error).
std::string EmulatedBoardBackend::Console(const std::string& start) const {
    const std::string errors = BoardFile(start, "stderr");
    if (m_echo != nullptr && !errors.empty()) {
        (void)fwrite(errors.data(), 1, errors.size(), m_echo);  // the echo is only a view
        fflush(m_echo);
    }
    return BoardFile(start, "transcript") + errors;
}

// Replays the start's refreshes on m_panel and writes one file for each line of the index, holding
// the whole panel as it looks after that request. The model outlives the start, as electronic
// paper keeps its picture without power, so a partial refresh early in one start is drawn over
// what the last one left.
std::vector<std::string> EmulatedBoardBackend::PanelFrames(const std::string& start) {
    std::istringstream geometry(BoardFile(start, "geometry"));
    int width = 0, height = 0;
    unsigned bpp = 0;
    size_t stride = 0;
    if (!(geometry >> width >> height >> bpp >> stride)) return {};  // it never got that far
    if (bpp != kPanelBpp || width <= 0 || height <= 0) {
        throw InksimError(start + "/geometry", "the board's framebuffer is not 16 bpp");
    }
    // A new geometry replaces the model, and the old picture with it.
    if (m_panel.Width() != width || m_panel.Height() != height) {
        m_panel = inkflash::host::PanelModel(width, height, kPanelBpp / 8);
    }
    MakeFolders(m_root + "/panel-frames");
    std::vector<std::string> paths;
    for (const IndexLine& line : ReadFrameIndex(start + "/frames/index")) {
        fake_eink::Frame frame;
        frame.request = line.request;
        frame.bpp = bpp;
        // A request that has no refresh area leaves the panel as it was, yet its frame is still
        // written, so it counts among the refreshes.
        if (const auto area = inkflash::host::RefreshRect(line.request, line.args, width, height)) {
            frame.x = static_cast<int>(area->x), frame.y = static_cast<int>(area->y);
            frame.w = static_cast<int>(area->w), frame.h = static_cast<int>(area->h);
            const std::string pixels = BoardFile(start, ("frames/" + line.frame + ".raw").c_str());
            m_panel.Refresh(*area, reinterpret_cast<const unsigned char*>(pixels.data()),
                            pixels.size(), stride);
        }
        frame.panel = fake_eink::image_of(m_panel);
        char name[32];
        // The number runs on across starts: if the first start wrote 0000 to 0011, the second
        // begins at 0012 and overwrites nothing.
        snprintf(name, sizeof name, "/panel-frames/%04d", m_framesKept++);
        paths.push_back(m_root + name);
        WriteFile(paths.back(), fake_eink::format_frame(frame));
    }
    return paths;
}

StartResult EmulatedBoardBackend::RunStart(const std::vector<std::string>& args) {
    const int number = ++m_starts;
    const std::string start = StartFolder(number);
    // A limit of 0 or less means that the power is not cut in this start.
    const double cutAfter = StartTimeLimit();
    std::vector<std::string> command{m_toolchain.emulatedBoard + "/run",
                                     m_root,
                                     "--refresh-frames",
                                     "--as",
                                     Toolchain::kProgramName,
                                     "--timeout",
                                     std::to_string(static_cast<long>(m_timeoutSeconds))};
    if (!m_kernelLog.empty()) command.push_back("--kernel-log");
    if (!m_blockLog.empty()) command.insert(command.end(), {"--block-log", m_blockLog});
    if (m_recording && !m_recordReads) command.push_back("--no-block-reads");
    // With a base set, the start gets the base and the overlay, and the plain image is brought up
    // to date by ShowOverlay afterwards.
    if (!m_base.empty()) command.insert(command.end(), {"--base", m_base, "--overlay", m_overlay});
    if (cutAfter > 0) command.insert(command.end(), {"--power-cut", std::to_string(cutAfter)});
    // Ends the script's own options, so that the updater's arguments are not taken for them.
    command.push_back("--");
    command.push_back(m_toolchain.updater);
    command.insert(command.end(), args.begin(), args.end());
    SubprocessOptions options;
    // With a limit of 600 seconds the script gets 600 and the subprocess 660. The script thus has
    // a minute to stop the board and write "timeout" as the ending before it is stopped itself.
    options.timeoutSeconds = m_timeoutSeconds + 60;  // run's own limit comes first
    SubprocessResult run;
    const auto began = std::chrono::steady_clock::now();
    {
        // The inner block ends the echo before Console runs, so the last of the transcript is
        // shown ahead of the standard error text.
        const TranscriptEcho echo(m_echo, start + "/transcript");
        run = RunSubprocess(command, options);
    }
    // Done before the ending is checked, so the kernel log of a broken start is kept too.
    if (!m_kernelLog.empty()) KeepKernelLog(start, number);
    if (!m_base.empty()) ShowOverlay();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    const std::string ending = Trimmed(BoardFile(start, "ending"));
    // A missing ending file reads as empty and fails here as well. A timeout or a power cut is a
    // result to report, not a broken start.
    if (ending != "reboot" && ending != "exit" && ending != "timeout" && ending != "power-cut") {
        throw InksimError("emulated board", "start " + std::to_string(number) + " broke (" +
                                                run.Describe() + "):\n" + run.output);
    }
    StartResult result;
    result.transcript = Console(start);
    const std::string status = Trimmed(BoardFile(start, "status"));
    // -1 stands for a start that left no exit status.
    result.ending.exitStatus = status.empty() ? -1 : std::atoi(status.c_str());
    result.ending.timedOut = ending == "timeout";
    result.ending.rebooted = ending == "reboot";
    // The LED and the reboot flag are read from the board's folder, not the start's, so a value
    // may date from an earlier start.
    result.ending.ledLevel = Trimmed(BoardFile(m_root, "share/state/led-brightness"));
    result.ending.rebootFlag = Trimmed(BoardFile(m_root, "share/state/reboot-flag"));
    for (const auto& call : ReadCallLog(start + "/calls")) {
        result.toolCalls.push_back(CommandLine(call));
    }
    result.framePaths = PanelFrames(start);
    result.refreshes = static_cast<int>(result.framePaths.size());
    AfterCutStart(took.count(), ending == "power-cut", result);
    return result;
}

}  // namespace inksim
