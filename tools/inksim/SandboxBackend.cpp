#include "SandboxBackend.h"

#include <algorithm>
#include <chrono>

#include "Files.h"
#include "Subprocess.h"
#include "common/BoardPaths.h"
#include "display/eink_requests.h"

namespace inksim {
namespace {

bool Plain(const std::string& arg) {
    return !arg.empty() && std::all_of(arg.begin(), arg.end(), [](unsigned char c) {
        return isalnum(c) ||
               std::string("/._-=:,+%@").find(static_cast<char>(c)) != std::string::npos;
    });
}

std::string Quoted(const std::string& arg) {
    std::string quoted = "'";
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

int CountReboots(const std::vector<ToolCall>& calls) {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                          [](const ToolCall& c) { return c.tool == "reboot"; }));
}

}  // namespace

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
    : toolchain_(toolchain),
      board_(toolchain, board),
      echo_(echo),
      timeoutSeconds_(timeoutSeconds) {}

std::string SandboxBackend::Describe() const {
    return "device sandbox, " + board_.Describe() + "; updater " + toolchain_.updater + " (" +
           ArchName(toolchain_.arch) + (toolchain_.arch == Arch::Armhf ? ", under qemu-arm" : "") +
           ")";
}

int SandboxBackend::RefreshesSoFar() const {
    const std::string path = board_.Path(fake_eink::kRequestsPath);
    if (!Exists(path)) return 0;
    const auto requests = fake_eink::parse_requests(ReadFile(path));
    return static_cast<int>(std::count_if(requests.begin(), requests.end(), IsRefresh));
}

std::vector<std::string> SandboxBackend::NewFrames() {
    const std::string folder = board_.Path(fake_eink::kFramesDir);
    std::vector<std::string> names = FolderEntries(folder);
    // Numbered with four places at least, so a longer name is a later frame.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() < b.size();
    });
    std::vector<std::string> paths;
    for (size_t i = framesSeen_; i < names.size(); ++i) paths.push_back(folder + "/" + names[i]);
    framesSeen_ = names.size();
    return paths;
}

StartResult SandboxBackend::RunStart(const std::vector<std::string>& args) {
    const size_t callsBefore = board_.Calls().size();
    const int refreshesBefore = RefreshesSoFar();
    SubprocessOptions options;
    options.echo = echo_;
    options.timeoutSeconds = StartTimeLimit();
    const auto began = std::chrono::steady_clock::now();
    const SubprocessResult run =
        RunSubprocess(StartToolchain().SandboxCommand(board_.Root(), args), options);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;

    StartResult result;
    result.transcript = run.output;
    result.ending.exitStatus = run.exitStatus;
    result.ending.signalled = run.signalled;
    result.ending.signal = run.signal;
    result.ending.timedOut = run.timedOut;
    AfterModelledStart(took.count(), result);
    board_.Flush();
    const std::vector<ToolCall> calls = board_.Calls();
    const std::vector<ToolCall> ours(calls.begin() + std::min(callsBefore, calls.size()),
                                     calls.end());
    result.ending.rebooted = CountReboots(ours) > 0;
    for (const auto& call : ours) result.toolCalls.push_back(CommandLine(call));
    result.ending.ledLevel = board_.ReadAttribute(inkflash::kLedBrightnessAttribute);
    result.ending.rebootFlag = board_.ReadAttribute(inkflash::kRebootFlagAttribute);
    result.refreshes = RefreshesSoFar() - refreshesBefore;
    result.framePaths = NewFrames();
    return result;
}

fake_eink::Image SandboxBackend::Panel() const {
    const fake_eink::Config config = fake_eink::read_config(board_.Path(fake_eink::kConfigPath));
    const std::string panel = board_.Path(fake_eink::kPanelPath);
    if (!Exists(panel)) {
        // Never refreshed: the paper as it came.
        return fake_eink::image_of(inkflash::host::PanelModel(static_cast<int>(config.width),
                                                              static_cast<int>(config.height), 2));
    }
    return fake_eink::read_image(panel, config.width, config.height);
}

EmmcFiles SandboxBackend::Emmc() const {
    return board_.Emmc();
}

}  // namespace inksim
