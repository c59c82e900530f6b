/*
 * Runs the updater on a board folder and gathers what each start left behind. The constructor puts
 * a random token into the fake driver's config. The console marks that carry it are taken out
 * twice: by MarkFilter from the live echo, and by ConsoleWithoutMarks from the transcript, where
 * they become frame offsets. Tool calls, refreshes and frames pile up on the board across starts,
 * so RunStart reports only what came on top of the earlier ones. Starts therefore have to run one
 * after another on the same object.
 */
#include "tools/inksim/SandboxBackend.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

#include "common/BoardPaths.h"
#include "display/eink_requests.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/InksimError.h"
#include "tools/inksim/Subprocess.h"

namespace inksim {
namespace {

// An empty argument is not plain, so that it shows up as '' in the command line instead of
// vanishing.
bool Plain(const std::string& arg) {
    return !arg.empty() && std::all_of(arg.begin(), arg.end(), [](unsigned char c) {
        return isalnum(c) ||
               std::string("/._-=:,+%@").find(static_cast<char>(c)) != std::string::npos;
    });
}

std::string Quoted(const std::string& arg) {
    std::string quoted = "'";
    // A single quote cannot stand inside single quotes in a shell, so it closes them, adds an
    // escaped quote and opens them again: it's becomes 'it'\''s'.
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

int CountReboots(const std::vector<ToolCall>& calls) {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                          [](const ToolCall& c) { return c.tool == "reboot"; }));
}

// Unguessable, so that no name a package prints can pass for a mark.
std::string RandomToken() {
    std::random_device random;
    // Two numbers of eight hex digits each and the closing zero: 8 + 8 + 1 = 17.
    char token[17];
    snprintf(token, sizeof token, "%08x%08x", random(), random());
    return token;
}

// The echo of a start's console without the fake driver's marks.
class MarkFilter {
  public:
    MarkFilter(FILE* echo, const std::string& token) : m_echo(echo), m_marks(token) {
        if (echo == nullptr) return;
        // The stream hands what is written to it to Write, with this object as its cookie. The
        // object must therefore stay where it is while the stream is open, which is why copying is
        // deleted. With a null echo no stream is made and File() is null too.
        m_file = fopencookie(this, "w", {nullptr, &MarkFilter::Write, nullptr, nullptr});
        // Unbuffered, so that console text reaches the filter as it comes and not in blocks.
        if (m_file != nullptr) setvbuf(m_file, nullptr, _IONBF, 0);
    }
    // The stream is closed first, so that nothing more can be fed; then finish() gives out what
    // the filter still held back, such as the beginning of a mark that never became one.
    ~MarkFilter() {
        if (m_file != nullptr) fclose(m_file);
        if (m_echo != nullptr) Put(m_marks.finish());
    }
    MarkFilter(const MarkFilter&) = delete;
    MarkFilter& operator=(const MarkFilter&) = delete;
    // Where the start's console goes instead of the echo.
    FILE* File() const { return m_file != nullptr ? m_file : m_echo; }

  private:
    static ssize_t Write(void* self, const char* bytes, size_t size) {
        auto* filter = static_cast<MarkFilter*>(self);
        filter->Put(filter->m_marks.feed(std::string_view(bytes, size)));
        // Reports the whole size as taken even when text is held back or a mark is dropped; a
        // smaller number would look like a failed write to the stream.
        return static_cast<ssize_t>(size);
    }
    void Put(const std::string& text) {
        (void)fwrite(text.data(), 1, text.size(), m_echo);
        fflush(m_echo);
    }
    FILE* m_echo;
    fake_eink::ConsoleMarks m_marks;
    FILE* m_file = nullptr;
};

// Takes the digits at the start of the file's name: a name beginning with 0012 gives 12. Base 10
// is spelled out so that leading zeros do not make the number octal.
unsigned FrameNumber(const std::string& path) {
    return static_cast<unsigned>(
        std::strtoul(path.substr(path.rfind('/') + 1).c_str(), nullptr, 10));
}

}  // namespace

const BackendCapabilities SandboxBackend::kCapabilities = [] {
    BackendCapabilities can;
    can.id = "sandbox";
    can.title = "the device sandbox";
    can.cutStyle = CutStyle::AtDeviceWrites;
    can.defaultEvery = 1;
    can.recordsWrites = true;
    can.runsHostBuild = true;
    can.fileBackedDevices = true;
    // 64 MiB: 64 * 1048576 = 67108864 bytes.
    can.blankEmmcBytes = 64ull << 20;
    return can;
}();

bool IsRefresh(const fake_eink::Request& request) {
    return eink_is_refresh(request.number);
}

std::string CommandLine(const ToolCall& call) {
    std::string line = call.tool;
    for (const auto& arg : call.args) line += " " + (Plain(arg) ? arg : Quoted(arg));
    return line;
}

SandboxBackend::SandboxBackend(const Toolchain& toolchain, const BoardOptions& board, FILE* echo,
                               double timeoutSeconds)
    : m_toolchain(toolchain),
      m_board(toolchain, board),
      m_echo(echo),
      m_timeoutSeconds(timeoutSeconds),
      m_consoleMark(RandomToken()) {
    // m_board has laid out the folder by now, so the config exists and the mark is added to what
    // it holds. This has to happen before the first start, whose driver reads the token from
    // there.
    const std::string config = m_board.Path(fake_eink::kConfigPath);
    WriteFile(config, ReadFile(config) + "console_mark=" + m_consoleMark + "\n");
}

// The transcript as the program printed it, and where each frame came in it.
std::string SandboxBackend::ConsoleWithoutMarks(const std::string& raw, StartResult& result) const {
    fake_eink::ConsoleMarks marks(m_consoleMark);
    std::string console = marks.feed(raw) + marks.finish();
    std::map<unsigned, size_t> offsets;
    for (const auto& mark : marks.marks()) offsets[mark.frame] = mark.offset;
    // Adds one offset for each path, in the same order, so that an index fits both lists. A frame
    // without a mark gets npos, which keeps the later ones in step.
    for (const auto& path : result.framePaths) {
        const auto it = offsets.find(FrameNumber(path));
        result.frameConsoleOffsets.push_back(it == offsets.end() ? std::string::npos : it->second);
    }
    return console;
}

std::string SandboxBackend::Describe() const {
    return "device sandbox, " + m_board.Describe() + "; updater " + m_toolchain.updater + " (" +
           ArchName(m_toolchain.arch) +
           (m_toolchain.arch == Arch::Armhf ? ", under qemu-arm" : "") + ")";
}

// Counts over the whole request log, so RunStart subtracts the count from before. There is no log
// until the driver has written one, which counts as 0.
int SandboxBackend::RefreshesSoFar() const {
    const std::string path = m_board.Path(fake_eink::kRequestsPath);
    if (!Resolves(path)) return 0;
    const auto requests = fake_eink::parse_requests(ReadFile(path));
    return static_cast<int>(std::count_if(requests.begin(), requests.end(), IsRefresh));
}

std::vector<std::string> SandboxBackend::NewFrames() {
    const std::string folder = m_board.Path(fake_eink::kFramesDir);
    std::vector<std::string> names = FolderEntries(folder);
    // Numbered with four places at least, so a longer name is a later frame.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // Names of equal length keep the order FolderEntries gave them, hence the stable sort. By
        // text alone 10000 would come before 9999; by length it comes after.
        return a.size() < b.size();
    });
    std::vector<std::string> paths;
    // Skips the frames that earlier calls returned. Each call moves m_framesSeen on, so a second
    // call after the same start returns nothing.
    for (size_t i = m_framesSeen; i < names.size(); ++i) paths.push_back(folder + "/" + names[i]);
    m_framesSeen = names.size();
    return paths;
}

StartResult SandboxBackend::RunStart(const std::vector<std::string>& args) {
    // With 5 calls logged before the start and 8 after it, the last 3 are this start's own.
    const size_t callsBefore = m_board.Calls().size();
    const int refreshesBefore = RefreshesSoFar();
    SubprocessOptions options;
    options.timeoutSeconds = StartTimeLimit();
    MarkStart();
    options.endsWithTheRun = true;
    const auto began = std::chrono::steady_clock::now();
    SubprocessResult run;
    {
        // The block ends the filter's life right after the process, so that its held-back text is
        // on the echo before anything else is printed.
        const MarkFilter echo(m_echo, m_consoleMark);
        options.echo = echo.File();
        run = RunSubprocess(StartToolchain().SandboxCommand(m_board.Root(), args), options);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;

    StartResult result;
    result.ending.exitStatus = run.exitStatus;
    result.ending.signalled = run.signalled;
    result.ending.signal = run.signal;
    result.ending.timedOut = run.timedOut;
    result.ending.runTimeOver = run.runTimeOver;
    AfterModelledStart(took.count(), result);
    // A fault of the sandbox itself is thrown rather than returned, so that it is not taken for a
    // result of the updater.
    const std::string fault = m_board.PartitionNodeFault();
    if (!fault.empty()) throw SandboxFault(m_board.Root(), "sandbox fault: " + fault);
    m_board.Flush();
    const std::vector<ToolCall> calls = m_board.Calls();
    // The smaller of the two counts keeps the iterator within the list should the log be shorter
    // than before; the start then has no calls.
    const std::vector<ToolCall> ours(calls.begin() + std::min(callsBefore, calls.size()),
                                     calls.end());
    result.ending.rebooted = CountReboots(ours) > 0;
    TakeRebootEnding(result.ending);
    for (const auto& call : ours) result.toolCalls.push_back(CommandLine(call));
    result.ending.ledLevel = m_board.ReadAttribute(inkflash::kLedBrightnessAttribute);
    result.ending.rebootFlag = m_board.ReadAttribute(inkflash::kRebootFlagAttribute);
    result.refreshes = RefreshesSoFar() - refreshesBefore;
    result.framePaths = NewFrames();
    // Has to come after NewFrames: the offsets are looked up for the paths in result.framePaths.
    result.transcript = ConsoleWithoutMarks(run.output, result);
    return result;
}

fake_eink::Image SandboxBackend::Panel() const {
    // The panel's size comes from the board's config, as read_image is told the width and height.
    const fake_eink::Config config = fake_eink::read_config(m_board.Path(fake_eink::kConfigPath));
    const std::string panel = m_board.Path(fake_eink::kPanelPath);
    if (!Resolves(panel)) {
        // Never refreshed: the paper as it came.
        return fake_eink::image_of(inkflash::host::PanelModel(static_cast<int>(config.width),
                                                              static_cast<int>(config.height), 2));
    }
    return fake_eink::read_image(panel, config.width, config.height);
}

EmmcFiles SandboxBackend::Emmc() const {
    return m_board.Emmc();
}

}  // namespace inksim
