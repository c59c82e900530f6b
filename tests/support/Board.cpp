/*
 * Builds a simulated board on disk with the make-board script, lets a test read, change and
 * configure it as ordinary files, and runs programs on it through the sandbox. The constructor
 * lays the board out first, and every later step works from its root path. Tool behaviour is set
 * by small files under conf/ in that root, so a setting must be written before the run it should
 * affect. RunInBoard joins the sandbox, an optional emulator and the caller's program into one
 * command line with its own environment.
 */
#include "tests/support/Board.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "host/Error.h"
#include "tests/support/Files.h"

#ifndef INKFLASH_EMULATOR
#define INKFLASH_EMULATOR ""
#endif
#ifndef INKFLASH_FAKE_EINK_PRELOAD
#define INKFLASH_FAKE_EINK_PRELOAD ""
#endif

namespace inkflash::test {
namespace {

constexpr char kEmulatorSeparator = '\037';

// An unset variable and an empty one both give "", so callers need only one test.
std::string Variable(const char* name) {
    const char* dir = std::getenv(name);
    return dir != nullptr && *dir != '\0' ? dir : "";
}

// With the sandbox at /a/b/run, "make-board" gives /a/b/make-board, so the scripts must stay in
// the sandbox's folder.
std::string ScriptBeside(const char* name) {
    return (std::filesystem::path(SandboxPath()).parent_path() / name).string();
}

// substr stops at the end of the text, so a text shorter than the prefix compares unequal and does
// not throw.
bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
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

// A preloaded library ahead of the sanitizer runtime is what the fake driver
// is for; the runtime's check of that order must not stop the program.
void AllowPreloadBeforeSanitizer(std::vector<std::string>& env) {
    const std::string prefix = "ASAN_OPTIONS=";
    std::string options = prefix + "verify_asan_link_order=0";
    // "ASAN_OPTIONS=x=1" becomes "ASAN_OPTIONS=x=1:verify_asan_link_order=0". A bare
    // "ASAN_OPTIONS=" is passed over and leaves the default built above.
    for (const auto& e : env) {
        if (StartsWith(e, prefix) && e.size() > prefix.size()) {
            options = e + ":verify_asan_link_order=0";
        }
    }
    host::SetVariable(env, options);
}

// A host::Error ends the whole test program here, because no test can go on without its board.
host::Board LayOut(std::vector<std::string> makeBoardOptions) {
    host::BoardSetup setup;
    setup.makeBoard = ScriptBeside("make-board");
    setup.releaseBoard = ScriptBeside("release-board");
    setup.options = std::move(makeBoardOptions);
    // Any non-empty value keeps the boards, even "0".
    setup.keep = !Variable("INKFLASH_KEEP_BOARDS").empty();
    setup.process = ProcessOptions();
    // ADD_FAILURE marks the current test as failed without throwing or returning early.
    setup.onGiveBackFailure = [](const std::string& root, const ProcessResult& r) {
        ADD_FAILURE() << "release-board " << root << ": " << r.err;
    };
    try {
        return host::Board(std::move(setup));
    } catch (const host::Error& e) {
        std::fprintf(stderr, "inkflash test support: %s\n", e.what());
        std::abort();
    }
}

}  // namespace

Board::Board(std::vector<std::string> makeBoardOptions)
    : m_board(LayOut(std::move(makeBoardOptions))) {}

// This body runs before m_board is destroyed, so Root() can still be read.
Board::~Board() {
    if (!Variable("INKFLASH_KEEP_BOARDS").empty()) {
        std::fprintf(stderr, "inkflash: board kept at %s\n", Root().c_str());
    }
}

std::string Board::Read(std::string_view devicePath) const {
    return ReadFile(Path(devicePath));
}

std::string Board::ReadRange(std::string_view devicePath, uint64_t offset, size_t length) const {
    // The namespace must be named: inside the class, plain ReadRange finds the member, which hides
    // the free function. WriteAt below needs it for the same reason.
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
    // A name with folders in it, such as "a/b.bin", gets its missing folders first; existing ones
    // are left alone.
    std::filesystem::create_directories(path.parent_path());
    WriteFile(path.string(), bytes);
}

void Board::SetToolStatus(std::string_view tool, int status) const {
    // Status 3 for "mbr" puts the line "3" into conf/mbr.status.
    WriteFile(ToolFile(tool, ".status"), std::to_string(status) + "\n");
}

void Board::SetToolMissing(std::string_view tool, bool missing) const {
    SetToolMarker(tool, ".missing", missing);
}

void Board::LogToolEnvironment(std::string_view tool, bool on) const {
    SetToolMarker(tool, ".env", on);
}

// The marker's presence is the setting, so its content stays empty.
void Board::SetToolMarker(std::string_view tool, const char* suffix, bool present) const {
    std::string marker = ToolFile(tool, suffix);
    if (present) {
        WriteFile(marker, "");
    } else {
        // The result is ignored because a marker that is already gone is the wanted state.
        unlink(marker.c_str());
    }
}

void Board::ResetTool(std::string_view tool) const {
    for (const char* suffix : {".status", ".missing", ".env"}) {
        unlink(ToolFile(tool, suffix).c_str());
    }
}

std::string Board::ToolFile(std::string_view tool, const char* suffix) const {
    return Root() + "/conf/" + std::string(tool) + suffix;
}

// Without an emulator the command reads: sandbox, its options, root, "--", program. With one it
// reads: sandbox, root, "--", emulator, its options, program.
ProcessResult RunInBoard(const Board& board, const std::vector<std::string>& argv,
                         const RunOptions& options) {
    std::vector<std::string> command = {SandboxPath()};
    std::vector<std::string> env = DefaultEnvironment();
    // Applied after the defaults, so that a caller's value for the same name takes effect.
    for (const auto& e : options.env) host::SetVariable(env, e);
    std::vector<std::string> emulator =
        options.targetProgram ? Emulator() : std::vector<std::string>{};
    if (emulator.empty()) {
        if (!options.argv0.empty()) command.insert(command.end(), {"--argv0", options.argv0});
        if (!options.preload.empty()) {
            command.insert(command.end(), {"--env", "LD_PRELOAD=" + options.preload});
            // This must follow the merge of options.env, so that a caller's own ASAN_OPTIONS are
            // extended and not replaced.
            AllowPreloadBeforeSanitizer(env);
        }
        command.insert(command.end(), {board.Root(), "--"});
    } else {
        // The emulator itself is a host program: the preload and argv[0] are
        // the guest's, handed over by the emulator's own options.
        command.insert(command.end(), {board.Root(), "--"});
        // The emulator's options go between it and argv; placed after argv they would reach the
        // guest program as its arguments.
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
    // `options` is a copy, so the caller's setting is unchanged.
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
        // Empty parts are dropped: "a", two separators and "b" give two parts. A part may contain
        // spaces, since only the separator splits.
        if (end > start) parts.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace inkflash::test
