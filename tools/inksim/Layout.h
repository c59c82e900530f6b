// Where inksim's run-time pieces lie, found from the place of the running
// program: under the prefix it was installed to (PREFIX/bin beside
// PREFIX/lib/inkflash and PREFIX/share/inkflash), or in the build tree it was
// built in (a key file at the build folder's root names the pieces). Nothing
// of either place is compiled into the program.
#pragma once

#include <string>

namespace inksim {

struct Layout {
    bool installed = false;
    // Holds sim/sandbox, sim/standins, sim/board and src/display/eink.h: the
    // source tree, or PREFIX/share/inkflash, which mirrors those parts of it.
    std::string dataDir;
    std::string hostUpdater, hostPreload;
    std::string armhfUpdater, armhfPreload;
    // The updaters that trust the demo keys, for the demo's signed runs (the
    // demo leaves those runs out where they are missing).
    std::string hostKeyedUpdater, armhfKeyedUpdater;
    // The power model (sim/fault): its preload per architecture, and the host tool.
    std::string hostPowerPreload, armhfPowerPreload, powerTool;
    std::string inkpkg;
    // How to come by the host or armhf pieces when they are missing.
    std::string hostHint, armhfHint;

    // The layout of the program at `programPath`; throws InksimError when it
    // lies neither in an installed prefix nor in a build tree.
    static Layout ForProgram(const std::string& programPath);
    // That of the running program (/proc/self/exe), found once.
    static const Layout& Running();
};

// The file at a build folder's root that tells a program of that build
// where the pieces are: lines of KEY=VALUE.
inline constexpr const char* kBuildTreeKeyFile = "inksim-build-tree";
// Below PREFIX: inksim's data, and the programs it runs but users do not.
inline constexpr const char* kInstalledDataDir = "share/inkflash";
inline constexpr const char* kInstalledLibDir = "lib/inkflash";

}  // namespace inksim
