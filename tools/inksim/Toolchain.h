// Where inksim finds what it runs: the sandbox scripts, the updater and the
// fake e-ink driver for the chosen architecture, and inkpkg. Defaults come
// from the layout inksim runs in (Layout.h); every one can be given instead.
#pragma once

#include <string>
#include <vector>

namespace inksim {

enum class Arch { Host, Armhf };

struct Toolchain {
    Arch arch = Arch::Host;
    std::string updater;  // the device program
    // The device program built to trust the demo keys (sim/demo-keys), for
    // the demo's signed runs.
    std::string keyedUpdater;
    std::string demoKey;  // sim/demo-keys/demo.key: signs the demo's package
    std::string preload;  // the fake e-ink driver built for the same architecture
    std::string sysroot = "/usr/arm-linux-gnueabihf";  // armhf: qemu-arm -L
    std::string emulator = "qemu-arm";
    std::string sandbox;       // sim/sandbox/inkflash-sandbox
    std::string makeBoard;     // sim/sandbox/make-board
    std::string releaseBoard;  // sim/sandbox/release-board
    std::string inkpkg;
    std::string emulatedBoard;  // sim/board: build, make-board, run
    // The power model (sim/fault): preloaded ahead of the fake driver when a
    // run cuts power; the host's preload for the commands the updater starts;
    // the host tool that loses the cache when the power comes back.
    std::string powerPreload;
    std::string hostPowerPreload;
    std::string powerTool;
    // NAME=VALUE for the device program alone.
    std::vector<std::string> environment;

    // The name the updater is started under, its argument 0.
    static constexpr const char* kProgramName = "updater";

    // The defaults for `arch`; fields left empty by the caller are filled.
    static Toolchain Defaults(Arch arch);
    // Throws InksimError naming a piece that is missing, with the build
    // command that makes it.
    void Check() const;
    // The same for the emulated board, which runs the armhf updater alone.
    void CheckForBoard() const;
    // The command line of the device program inside the sandbox, behind the
    // sandbox's "BOARD --" (for the host, the sandbox's own --env options
    // come before BOARD: see SandboxCommand).
    std::vector<std::string> SandboxCommand(const std::string& board,
                                            const std::vector<std::string>& updaterArgs) const;
};

std::string ArchName(Arch arch);
// How to build the pieces of `arch` that this inksim runs by default.
std::string BuildHint(Arch arch);

}  // namespace inksim
