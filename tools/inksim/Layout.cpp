/*
 * Works out where the updaters, preloads and helper tools lie, from the place of a program file.
 * ForProgram tries an installed prefix first and then a build tree, and throws if neither fits;
 * Running does this for the current process and keeps the answer. The paths are composed, not
 * checked one by one, and the hints say how to obtain a file that is absent.
 */
#include "tools/inksim/Layout.h"

#include <unistd.h>

#include <climits>
#include <map>

#include "tools/inksim/Files.h"
#include "tools/inksim/InksimError.h"

namespace inksim {
namespace {

// Works on the text alone. "/usr/bin" gives "/usr", "/bin" gives "/", a bare "inksim" gives ".",
// and "/" gives itself, which is why a loop that climbs with it needs its own stop.
std::string Parent(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Join(const std::string& dir, const std::string& name) {
    // The root already ends in a slash; without this case the result would begin with "//".
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// PREFIX/bin/PROGRAM with PREFIX/share/inkflash beside it.
bool FindInstalled(const std::string& programDir, Layout& layout) {
    const std::string prefix = Parent(programDir);
    const std::string data = Join(prefix, kInstalledDataDir);
    // Decides before `layout` is changed, so a false result leaves it untouched for FindBuildTree,
    // which fills the same object.
    if (!Resolves(data + "/sim/sandbox/inkflash-sandbox")) return false;
    const std::string lib = Join(prefix, kInstalledLibDir);
    layout.installed = true;
    layout.dataDir = data;
    layout.hostUpdater = lib + "/host/updater";
    layout.hostPreload = lib + "/host/libfake_eink_preload.so";
    layout.armhfUpdater = lib + "/armhf/updater";
    layout.armhfPreload = lib + "/armhf/libfake_eink_preload.so";
    layout.hostKeyedUpdater = lib + "/host/updater_keyed_demo";
    layout.armhfKeyedUpdater = lib + "/armhf/updater_keyed_demo";
    layout.hostPowerPreload = lib + "/host/libpower_model_preload.so";
    layout.armhfPowerPreload = lib + "/armhf/libpower_model_preload.so";
    layout.powerTool = lib + "/host/power-model";
    layout.inkpkg = Join(programDir, "inkpkg");
    layout.hostHint = "this installation lacks it; install inkflash's host tools again";
    layout.armhfHint =
        "this installation has no armhf build; install a package built with scripts/package "
        "(it brings the armhf updater), or give --updater and --preload";
    return true;
}

// The nearest folder at or above the program's that holds the key file: a
// program of the build lies a few levels below the build folder's root.
bool FindBuildTree(const std::string& programDir, Layout& layout) {
    // Climbs one folder at a time and relies on an absolute path: from "/b/tools/inksim" it tries
    // that, "/b/tools", "/b" and "/". A relative path would end at "." and never reach the stop
    // below.
    for (std::string dir = programDir;; dir = Parent(dir)) {
        const std::string keyFile = Join(dir, kBuildTreeKeyFile);
        if (Resolves(keyFile)) {
            auto keys = ReadKeyValues(keyFile);
            const std::string armhf = keys["armhf-build"];
            layout.dataDir = keys["source"];
            layout.hostUpdater = keys["host-updater"];
            layout.hostPreload = keys["host-preload"];
            layout.hostKeyedUpdater = keys["host-keyed-updater"];
            layout.armhfKeyedUpdater = armhf + "/src/updater_keyed_demo";
            layout.inkpkg = keys["inkpkg"];
            layout.armhfUpdater = armhf + "/src/updater";
            layout.armhfPreload = armhf + "/sim/fake_eink/libfake_eink_preload.so";
            layout.hostPowerPreload = keys["host-power-preload"];
            layout.armhfPowerPreload = armhf + "/sim/fault/libpower_model_preload.so";
            layout.powerTool = keys["power-tool"];
            layout.hostHint = "build it with: cmake --build " + dir;
            layout.armhfHint =
                "build it with: cmake --preset armhf && cmake --build --preset armhf";
            return true;
        }
        // Tested after the key file, so the root folder itself is searched too.
        if (dir == "/") return false;
    }
}

std::string RunningProgram() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) throw InksimError("/proc/self/exe", SystemReason());
    // readlink adds no terminating zero, so the string is built from the returned length.
    return std::string(path, static_cast<size_t>(length));
}

}  // namespace

Layout Layout::ForProgram(const std::string& programPath) {
    const std::string programDir = Parent(AbsolutePath(programPath));
    Layout layout;
    // The order matters: a program that fits both is taken as installed, and the build tree is not
    // looked at.
    if (FindInstalled(programDir, layout) || FindBuildTree(programDir, layout)) return layout;
    throw InksimError(programPath, "lies neither in an installed prefix (no " +
                                       std::string(kInstalledDataDir) +
                                       " beside its folder) nor in a build tree (no " +
                                       kBuildTreeKeyFile + " above it)");
}

const Layout& Layout::Running() {
    // Worked out at the first call and kept for the life of the process. If ForProgram throws,
    // nothing is kept and the next call tries again.
    static const Layout layout = ForProgram(RunningProgram());
    return layout;
}

}  // namespace inksim
