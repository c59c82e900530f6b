#include "SandboxBackend.h"

#include <algorithm>
#include <chrono>

#include "Files.h"
#include "InksimError.h"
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
    : m_toolchain(toolchain),
      m_board(toolchain, board),
      m_echo(echo),
      m_timeoutSeconds(timeoutSeconds) {}

std::string SandboxBackend::Describe() const {
    return "device sandbox, " + m_board.Describe() + "; updater " + m_toolchain.updater + " (" +
           ArchName(m_toolchain.arch) +
           (m_toolchain.arch == Arch::Armhf ? ", under qemu-arm" : "") + ")";
}

int SandboxBackend::RefreshesSoFar() const {
    const std::string path = m_board.Path(fake_eink::kRequestsPath);
    if (!Exists(path)) return 0;
    const auto requests = fake_eink::parse_requests(ReadFile(path));
    return static_cast<int>(std::count_if(requests.begin(), requests.end(), IsRefresh));
}

std::vector<std::string> SandboxBackend::NewFrames() {
    const std::string folder = m_board.Path(fake_eink::kFramesDir);
    std::vector<std::string> names = FolderEntries(folder);
    // Numbered with four places at least, so a longer name is a later frame.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() < b.size();
    });
    std::vector<std::string> paths;
    for (size_t i = m_framesSeen; i < names.size(); ++i) paths.push_back(folder + "/" + names[i]);
    m_framesSeen = names.size();
    return paths;
}

StartResult SandboxBackend::RunStart(const std::vector<std::string>& args) {
    const size_t callsBefore = m_board.Calls().size();
    const int refreshesBefore = RefreshesSoFar();
    SubprocessOptions options;
    options.echo = m_echo;
    options.timeoutSeconds = StartTimeLimit();
    MarkStart();
    const auto began = std::chrono::steady_clock::now();
    const SubprocessResult run =
        RunSubprocess(StartToolchain().SandboxCommand(m_board.Root(), args), options);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;

    StartResult result;
    result.transcript = run.output;
    result.ending.exitStatus = run.exitStatus;
    result.ending.signalled = run.signalled;
    result.ending.signal = run.signal;
    result.ending.timedOut = run.timedOut;
    AfterModelledStart(took.count(), result);
    const std::string fault = m_board.PartitionNodeFault();
    if (!fault.empty()) throw SandboxFault(m_board.Root(), "sandbox fault: " + fault);
    m_board.Flush();
    const std::vector<ToolCall> calls = m_board.Calls();
    const std::vector<ToolCall> ours(calls.begin() + std::min(callsBefore, calls.size()),
                                     calls.end());
    result.ending.rebooted = CountReboots(ours) > 0;
    for (const auto& call : ours) result.toolCalls.push_back(CommandLine(call));
    result.ending.ledLevel = m_board.ReadAttribute(inkflash::kLedBrightnessAttribute);
    result.ending.rebootFlag = m_board.ReadAttribute(inkflash::kRebootFlagAttribute);
    result.refreshes = RefreshesSoFar() - refreshesBefore;
    result.framePaths = NewFrames();
    return result;
}

fake_eink::Image SandboxBackend::Panel() const {
    const fake_eink::Config config = fake_eink::read_config(m_board.Path(fake_eink::kConfigPath));
    const std::string panel = m_board.Path(fake_eink::kPanelPath);
    if (!Exists(panel)) {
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
