// inksim finds its pieces from its own place: under an installed prefix, or
// in the build tree named by the key file at the build folder's root.
#include <gtest/gtest.h>

#include <string>

#include "tests/tools/ToolTestSupport.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/InksimError.h"
#include "tools/inksim/Layout.h"

namespace {

using inksim::Layout;

// Checks how Layout::ForProgram turns the path of a program into the places of the data folder,
// the updaters, the preload libraries and the tools. Two helpers build either an installed prefix
// or a build tree inside a temporary folder; each test then passes a program path and compares the
// fields of the layout. The helpers make only folders, one sandbox script and the key file, so the
// updaters and libraries that a layout names need not exist. The last test gives a place with
// neither mark and expects an InksimError.
void MakeInstalledPrefix(const std::string& prefix) {
    inksim::MakeFolders(prefix + "/bin");
    inksim::MakeFolders(prefix + "/share/inkflash/sim/sandbox");
    inkflash::test::WriteFile(prefix + "/share/inkflash/sim/sandbox/inkflash-sandbox",
                              "#!/bin/sh\n");
}

// The host entries are full paths, while armhf-build names only a folder from which the armhf
// paths are made. The source and armhf-build folders lie outside the temporary folder, so a value
// taken from the key file cannot be mistaken for one worked out from the program's place.
void MakeBuildTree(const std::string& build) {
    inksim::MakeFolders(build + "/tools/inksim");
    inkflash::test::WriteFile(build + "/inksim-build-tree",
                              "source=/src/inkflash\n"
                              "host-updater=" +
                                  build +
                                  "/src/updater\n"
                                  "host-preload=" +
                                  build +
                                  "/sim/fake_eink/libfake_eink_preload.so\n"
                                  "host-power-preload=" +
                                  build +
                                  "/sim/fault/libpower_model_preload.so\n"
                                  "power-tool=" +
                                  build +
                                  "/sim/fault/power-model\n"
                                  "inkpkg=" +
                                  build +
                                  "/tools/inkpkg/inkpkg\n"
                                  "armhf-build=/src/inkflash/build/armhf\n");
}

TEST(Layout, InstalledProgramFindsEverythingUnderItsPrefix) {
    inkflash::test::TempDir dir;
    const std::string prefix = dir / "opt/ink";
    MakeInstalledPrefix(prefix);
    // No file is made at this path: the layout has to come from the path and the folders around
    // it.
    const Layout layout = Layout::ForProgram(prefix + "/bin/inksim");
    EXPECT_TRUE(layout.installed);
    EXPECT_EQ(layout.dataDir, prefix + "/share/inkflash");
    EXPECT_EQ(layout.hostUpdater, prefix + "/lib/inkflash/host/updater");
    EXPECT_EQ(layout.hostPreload, prefix + "/lib/inkflash/host/libfake_eink_preload.so");
    EXPECT_EQ(layout.armhfUpdater, prefix + "/lib/inkflash/armhf/updater");
    EXPECT_EQ(layout.armhfPreload, prefix + "/lib/inkflash/armhf/libfake_eink_preload.so");
    EXPECT_EQ(layout.hostPowerPreload, prefix + "/lib/inkflash/host/libpower_model_preload.so");
    EXPECT_EQ(layout.armhfPowerPreload, prefix + "/lib/inkflash/armhf/libpower_model_preload.so");
    EXPECT_EQ(layout.powerTool, prefix + "/lib/inkflash/host/power-model");
    EXPECT_EQ(layout.inkpkg, prefix + "/bin/inkpkg");
    // The demo's signed runs: the updaters that trust the demo keys.
    EXPECT_EQ(layout.hostKeyedUpdater, prefix + "/lib/inkflash/host/updater_keyed_demo");
    EXPECT_EQ(layout.armhfKeyedUpdater, prefix + "/lib/inkflash/armhf/updater_keyed_demo");
}

// Rows: where the program lies below the build folder (inksim itself, a
// test binary, a program at the root).
class BuildTreeLayout : public ::testing::TestWithParam<std::string> {};

TEST_P(BuildTreeLayout, ProgramOfTheBuildReadsTheKeyFileAboveIt) {
    inkflash::test::TempDir dir;
    const std::string build = dir / "build";
    MakeBuildTree(build);
    // For "." this is the build folder itself, and the program's path below becomes
    // build/./program.
    inksim::MakeFolders(build + "/" + GetParam());
    const Layout layout = Layout::ForProgram(build + "/" + GetParam() + "/program");
    EXPECT_FALSE(layout.installed);
    EXPECT_EQ(layout.dataDir, "/src/inkflash");
    EXPECT_EQ(layout.hostUpdater, build + "/src/updater");
    EXPECT_EQ(layout.hostPreload, build + "/sim/fake_eink/libfake_eink_preload.so");
    EXPECT_EQ(layout.inkpkg, build + "/tools/inkpkg/inkpkg");
    // The armhf-build folder plus the same relative path as in the host's build:
    // /src/inkflash/build/armhf and /src/updater.
    EXPECT_EQ(layout.armhfUpdater, "/src/inkflash/build/armhf/src/updater");
    EXPECT_EQ(layout.armhfPreload,
              "/src/inkflash/build/armhf/sim/fake_eink/libfake_eink_preload.so");
    EXPECT_EQ(layout.hostPowerPreload, build + "/sim/fault/libpower_model_preload.so");
    EXPECT_EQ(layout.armhfPowerPreload,
              "/src/inkflash/build/armhf/sim/fault/libpower_model_preload.so");
    EXPECT_EQ(layout.powerTool, build + "/sim/fault/power-model");
    // Only a part of the hint is compared, so its other words may change without breaking this
    // test.
    EXPECT_NE(layout.hostHint.find("cmake --build " + build), std::string::npos) << layout.hostHint;
}

// The key file lies two folders above the program in the first two rows and beside it in the last.
INSTANTIATE_TEST_SUITE_P(Places, BuildTreeLayout,
                         ::testing::Values("tools/inksim", "tests/tools", "."));

// A prefix installed into a folder of the build tree is an installation.
TEST(Layout, InstalledPrefixInsideABuildTreeIsTheInstallation) {
    inkflash::test::TempDir dir;
    MakeBuildTree(dir / "build");
    MakeInstalledPrefix(dir / "build/stage");
    // Both marks can be found from here: share/inkflash beside bin, and the key file in a folder
    // further up. The prefix has to win.
    const Layout layout = Layout::ForProgram(dir / "build/stage/bin/inksim");
    EXPECT_TRUE(layout.installed);
    EXPECT_EQ(layout.dataDir, dir / "build/stage/share/inkflash");
}

TEST(Layout, ProgramOutsideBothIsRefusedWithWhatWasLookedFor) {
    inkflash::test::TempDir dir;
    inksim::MakeFolders(dir / "bin");
    try {
        Layout::ForProgram(dir / "bin/inksim");
        // Reached only if ForProgram did not throw.
        FAIL() << "no layout expected";
    } catch (const inksim::InksimError& error) {
        // The message has to name both marks, so that the user learns what either kind of place
        // would have needed.
        const std::string what = error.what();
        EXPECT_NE(what.find("share/inkflash"), std::string::npos) << what;
        EXPECT_NE(what.find("inksim-build-tree"), std::string::npos) << what;
    }
}

}  // namespace
