#include "Board.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "Files.h"

#ifndef INKFLASH_EMULATOR
#define INKFLASH_EMULATOR ""
#endif
#ifndef INKFLASH_FAKE_EINK_PRELOAD
#define INKFLASH_FAKE_EINK_PRELOAD ""
#endif

namespace inkflash::test {
namespace {

constexpr char kEmulatorSeparator = '\037';

std::string Variable(const char* name) {
    const char* dir = std::getenv(name);
    return dir != nullptr && *dir != '\0' ? dir : "";
}

std::string MakeTempFolder() {
    std::string base = Variable("TMPDIR");
    if (base.empty()) base = "/tmp";
    std::string pattern = base + "/inkflash-board.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) Die("mkdtemp " + pattern);
    return pattern;
}

std::string ScriptBeside(const char* name) {
    return (std::filesystem::path(SandboxPath()).parent_path() / name).string();
}

void RunOrDie(const std::vector<std::string>& argv) {
    ProcessResult r = RunProcess(argv);
    if (r.exitStatus != 0) {
        std::fprintf(stderr, "inkflash test support: %s: %s\n%s%s", argv[0].c_str(),
                     r.Describe().c_str(), r.out.c_str(), r.err.c_str());
        std::abort();
    }
}

std::vector<std::string> SplitAtNul(const std::string& bytes) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\0', start);
        if (end == std::string::npos) end = bytes.size();
        parts.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) Die("opendir " + folder);
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::vector<std::string> DefaultEnvironment() {
    std::vector<std::string> env = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    for (const char* name : {"TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        std::string value = Variable(name);
        if (!value.empty()) env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

void SetVariable(std::vector<std::string>& env, const std::string& assignment) {
    std::string name = assignment.substr(0, assignment.find('=') + 1);
    auto same = [&](const std::string& e) { return StartsWith(e, name); };
    env.erase(std::remove_if(env.begin(), env.end(), same), env.end());
    env.push_back(assignment);
}

// A preloaded library ahead of the sanitizer runtime is what the fake driver
// is for; the runtime's check of that order must not stop the program.
void AllowPreloadBeforeSanitizer(std::vector<std::string>& env) {
    const std::string prefix = "ASAN_OPTIONS=";
    std::string options = prefix + "verify_asan_link_order=0";
    for (const auto& e : env) {
        if (StartsWith(e, prefix) && e.size() > prefix.size()) {
            options = e + ":verify_asan_link_order=0";
        }
    }
    SetVariable(env, options);
}

}  // namespace

std::optional<std::string> Call::Env(std::string_view name) const {
    if (!env) return std::nullopt;
    std::string prefix = std::string(name) + "=";
    for (const auto& entry : *env) {
        if (StartsWith(entry, prefix)) return entry.substr(prefix.size());
    }
    return std::nullopt;
}

Board::Board(std::vector<std::string> makeBoardOptions) : root_(MakeTempFolder()) {
    std::vector<std::string> argv = {ScriptBeside("make-board"), root_};
    argv.insert(argv.end(), makeBoardOptions.begin(), makeBoardOptions.end());
    RunOrDie(argv);
}

Board::~Board() {
    if (IsLoopBoard()) {
        ProcessResult r = RunProcess({ScriptBeside("release-board"), root_});
        if (r.exitStatus != 0) ADD_FAILURE() << "release-board " << root_ << ": " << r.err;
    }
    if (!Variable("INKFLASH_KEEP_BOARDS").empty()) {
        std::fprintf(stderr, "inkflash: board kept at %s\n", root_.c_str());
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

bool Board::IsLoopBoard() const {
    return Exists(root_ + "/conf/loop-device");
}

std::string Board::Path(std::string_view devicePath) const {
    for (std::string_view tree : {"/dev/", "/sys/", "/mnt/"}) {
        if (StartsWith(devicePath, tree)) return root_ + std::string(devicePath);
    }
    while (StartsWith(devicePath, "/")) devicePath.remove_prefix(1);
    return root_ + "/" + std::string(devicePath);
}

std::string Board::CardPath(std::string_view name) const {
    return root_ + "/mnt/updatesd/" + std::string(name);
}

std::string Board::Read(std::string_view devicePath) const {
    return ReadFile(Path(devicePath));
}

std::string Board::ReadRange(std::string_view devicePath, uint64_t offset, size_t length) const {
    return test::ReadRange(Path(devicePath), offset, length);
}

void Board::Write(std::string_view devicePath, std::string_view bytes) const {
    WriteFile(Path(devicePath), bytes);
}

void Board::WriteAt(std::string_view devicePath, uint64_t offset, std::string_view bytes) const {
    test::WriteAt(Path(devicePath), offset, bytes);
}

void Board::WriteCardFile(std::string_view name, std::string_view bytes) const {
    std::filesystem::path path = CardPath(name);
    std::filesystem::create_directories(path.parent_path());
    WriteFile(path.string(), bytes);
}

std::vector<Call> Board::Calls() const {
    std::string folder = root_ + "/log/calls";
    std::vector<Call> calls;
    for (const auto& name : FolderEntries(folder)) {
        if (EndsWith(name, ".env")) continue;
        size_t dash = name.find('-');
        if (dash == std::string::npos) continue;
        Call call;
        call.seq = std::atoi(name.substr(0, dash).c_str());
        call.tool = name.substr(dash + 1);
        call.args = SplitAtNul(ReadFile(folder + "/" + name));
        std::string envPath = folder + "/" + name + ".env";
        if (Exists(envPath)) call.env = SplitAtNul(ReadFile(envPath));
        calls.push_back(std::move(call));
    }
    std::sort(calls.begin(), calls.end(),
              [](const Call& a, const Call& b) { return a.seq < b.seq; });
    return calls;
}

void Board::SetToolStatus(std::string_view tool, int status) const {
    WriteFile(root_ + "/conf/" + std::string(tool) + ".status", std::to_string(status) + "\n");
}

void Board::SetToolMissing(std::string_view tool, bool missing) const {
    SetToolMarker(tool, ".missing", missing);
}

void Board::LogToolEnvironment(std::string_view tool, bool on) const {
    SetToolMarker(tool, ".env", on);
}

void Board::SetToolMarker(std::string_view tool, const char* suffix, bool present) const {
    std::string marker = root_ + "/conf/" + std::string(tool) + suffix;
    if (present) {
        WriteFile(marker, "");
    } else {
        unlink(marker.c_str());
    }
}

void Board::ResetTool(std::string_view tool) const {
    for (const char* suffix : {".status", ".missing", ".env"}) {
        unlink((root_ + "/conf/" + std::string(tool) + suffix).c_str());
    }
}

ProcessResult RunInBoard(const Board& board, const std::vector<std::string>& argv,
                         const RunOptions& options) {
    std::vector<std::string> command = {SandboxPath()};
    std::vector<std::string> env = DefaultEnvironment();
    for (const auto& e : options.env) SetVariable(env, e);
    std::vector<std::string> emulator =
        options.targetProgram ? Emulator() : std::vector<std::string>{};
    if (emulator.empty()) {
        if (!options.argv0.empty()) command.insert(command.end(), {"--argv0", options.argv0});
        if (!options.preload.empty()) {
            command.insert(command.end(), {"--env", "LD_PRELOAD=" + options.preload});
            AllowPreloadBeforeSanitizer(env);
        }
        command.insert(command.end(), {board.Root(), "--"});
    } else {
        // The emulator itself is a host program: the preload and argv[0] are
        // the guest's, handed over by the emulator's own options.
        command.insert(command.end(), {board.Root(), "--"});
        command.insert(command.end(), emulator.begin(), emulator.end());
        if (!options.argv0.empty()) command.insert(command.end(), {"-0", options.argv0});
        if (!options.preload.empty()) {
            command.insert(command.end(), {"-E", "LD_PRELOAD=" + options.preload});
        }
    }
    command.insert(command.end(), argv.begin(), argv.end());
    ProcessOptions process;
    process.environment = env;
    process.timeoutSeconds = options.timeoutSeconds;
    return RunProcess(command, process);
}

ProcessResult RunShellInBoard(const Board& board, const std::string& script, RunOptions options) {
    options.targetProgram = false;
    return RunInBoard(board, {"/bin/bash", "-c", script}, options);
}

std::string UpdaterPath() {
    return INKFLASH_UPDATER;
}
std::string KeyedUpdaterPath() {
    return INKFLASH_KEYED_UPDATER;
}
std::string FakeEinkPreloadPath() {
    return INKFLASH_FAKE_EINK_PRELOAD;
}
std::string SandboxPath() {
    return INKFLASH_SANDBOX;
}
std::string SourceDir() {
    return INKFLASH_SOURCE_DIR;
}

std::vector<std::string> Emulator() {
    std::vector<std::string> parts;
    std::string list = INKFLASH_EMULATOR;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(kEmulatorSeparator, start);
        if (end == std::string::npos) end = list.size();
        if (end > start) parts.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace inkflash::test
