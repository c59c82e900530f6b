/*
 * Picks the programs and libraries for one architecture, checks that they are there and builds the
 * command line that starts the updater in the sandbox. Defaults fills a Toolchain from the running
 * Layout, and a caller may then replace fields. Check or CheckForBoard tests the paths as they
 * stand at that moment, so either belongs after such changes. SandboxCommand tests nothing itself.
 */
#include "tools/inksim/Toolchain.h"

#include <unistd.h>

#include "tools/inksim/Files.h"
#include "tools/inksim/InksimError.h"
#include "tools/inksim/Layout.h"

namespace inksim {
namespace {

// argv[0] as the updater prints it in its banner, whatever path it lies at.
constexpr const char* kProgramName = Toolchain::kProgramName;

bool Executable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}
bool Readable(const std::string& path) {
    return access(path.c_str(), R_OK) == 0;
}

// A 32-bit little-endian ELF file for ARM (e_machine 40).
bool IsArmProgram(const std::string& path) {
    // Twenty bytes reach just past e_machine, which lies at offsets 18 and 19. The size test comes
    // first, so a shorter file gives false before any byte is indexed. Bytes 4 and 5 are the ELF
    // class (1: 32-bit) and byte order (1: little-endian). The magic is split in two literals
    // because the E would otherwise be read as another hex digit of the escape.
    const std::string head = ReadRange(path, 0, 20);
    return head.size() == 20 &&
           head.compare(0, 4,
                        "\x7f"
                        "ELF") == 0 &&
           head[4] == 1 && head[5] == 1 && static_cast<unsigned char>(head[18]) == 40 &&
           head[19] == 0;
}

}  // namespace

std::string BuildHint(Arch arch) {
    const Layout& layout = Layout::Running();
    return arch == Arch::Armhf ? layout.armhfHint : layout.hostHint;
}

std::string ArchName(Arch arch) {
    return arch == Arch::Armhf ? "armhf" : "host";
}

Toolchain Toolchain::Defaults(Arch arch) {
    const Layout& layout = Layout::Running();
    Toolchain t;
    t.arch = arch;
    t.updater = arch == Arch::Armhf ? layout.armhfUpdater : layout.hostUpdater;
    t.keyedUpdater = arch == Arch::Armhf ? layout.armhfKeyedUpdater : layout.hostKeyedUpdater;
    t.demoKey = layout.dataDir + "/sim/demo-keys/demo.key";
    t.preload = arch == Arch::Armhf ? layout.armhfPreload : layout.hostPreload;
    t.powerPreload = arch == Arch::Armhf ? layout.armhfPowerPreload : layout.hostPowerPreload;
    // Set for both architectures, since under qemu-arm the commands the updater starts are host
    // programs. For Arch::Host it equals powerPreload.
    t.hostPowerPreload = layout.hostPowerPreload;
    t.powerTool = layout.powerTool;
    t.sandbox = layout.dataDir + "/sim/sandbox/inkflash-sandbox";
    t.makeBoard = layout.dataDir + "/sim/sandbox/make-board";
    t.releaseBoard = layout.dataDir + "/sim/sandbox/release-board";
    t.inkpkg = layout.inkpkg;
    t.emulatedBoard = layout.dataDir + "/sim/board";
    return t;
}

void Toolchain::Check() const {
    if (!Executable(updater)) throw InksimError(updater, "no updater here; " + BuildHint(arch));
    // The dynamic loader only has to read the library, so the execute permission is not asked for.
    if (!Readable(preload)) {
        throw InksimError(preload, "no fake e-ink driver here; " + BuildHint(arch));
    }
    for (const auto* script : {&sandbox, &makeBoard, &releaseBoard}) {
        if (!Executable(*script)) throw InksimError(*script, "missing or not executable");
    }
}

void Toolchain::CheckForBoard() const {
    if (!Executable(updater)) throw InksimError(updater, "no updater here; " + BuildHint(arch));
    // Tested after Executable, so a missing updater gets the build hint instead of being called a
    // program of the wrong kind.
    if (!IsArmProgram(updater)) {
        throw InksimError(updater,
                          "is not an armhf program; the emulated board runs the armhf "
                          "build (" +
                              BuildHint(Arch::Armhf) + ")");
    }
    for (const char* script : {"/build", "/make-board", "/run"}) {
        if (!Executable(emulatedBoard + script)) {
            throw InksimError(emulatedBoard + script, "missing or not executable");
        }
    }
}

// For the host with environment {"A=1"} this gives: sandbox, --argv0 updater, --env
// LD_PRELOAD=..., --env ASAN_OPTIONS=..., --env A=1, BOARD, --, the updater's path, its arguments.
// For armhf the same settings stand after the "--", as options of the emulator, and must come
// before the updater's path.
std::vector<std::string> Toolchain::SandboxCommand(
    const std::string& board, const std::vector<std::string>& updaterArgs) const {
    std::vector<std::string> command{sandbox};
    if (arch == Arch::Host) {
        // A sanitized updater would refuse a library loaded before its runtime.
        command.insert(command.end(), {"--argv0", kProgramName, "--env", "LD_PRELOAD=" + preload,
                                       "--env", "ASAN_OPTIONS=verify_asan_link_order=0"});
        for (const auto& e : environment) command.insert(command.end(), {"--env", e});
        command.insert(command.end(), {board, "--", updater});
    } else {
        // qemu-arm is a host program: the guest's preload and argv[0] go
        // through its own options, and its children (the shell of system())
        // are host programs again.
        command.insert(command.end(), {board, "--", emulator, "-L", sysroot, "-0", kProgramName,
                                       "-E", "LD_PRELOAD=" + preload});
        for (const auto& e : environment) command.insert(command.end(), {"-E", e});
        command.push_back(updater);
    }
    command.insert(command.end(), updaterArgs.begin(), updaterArgs.end());
    return command;
}

}  // namespace inksim
