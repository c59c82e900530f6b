// The real updater on a simulated reader: packages built with the package
// writer, the version record it finds, what it leaves on the devices, the
// console transcript and the text on the panel.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/BoardPaths.h"
#include "common/ModuleKinds.h"
#include "tests/common/PackageBuilder.h"
#include "tests/common/PerKind.h"
#include "tests/support/Board.h"

namespace inkflash::test {

// One start of the updater in a child of the test, as the board starts it
// ("updater 0 /mnt/updatesd/update.img"), inside this test's sandbox: rules
// of the fault injector reach it across the fork. `beforeMain` runs in the
// child first. The exit status is 128 + the signal for a killed child.
struct ChildStart {
    int status = -1;
    std::string console;
};
ChildStart StartUpdaterInChild(const std::function<void()>& beforeMain = {});

// The boards of these tests: the default eMMC of 64 MiB.
constexpr uint32_t kSectors = 131072;
constexpr const char* kPackageName = "update.img";
inline const std::string kPackageOnCard = std::string(kCardFolder) + kPackageName;

// A package of `sections` (WritePackageFile) on the card as kPackageName.
void WritePackage(const Board& board, const std::vector<Section>& sections);

using Versions = PerKind<int32_t>;

// The 64-byte version record as the device holds it.
std::string VersionRecordBytes(const Versions& versions);
// Puts a version record (with its "boot" tag) where the updater looks for it.
void WriteBuiltinVersions(const Board& board, const Versions& versions);
// The eight versions of a 64-byte record, and of the record on the board's eMMC.
Versions DecodeVersions(const std::string& record);
Versions ReadVersions(const Board& board);
// Where the version record lies on the eMMC of these boards.
uint64_t VersionRecordPlace();

// In-process runs inside this test's sandbox, on its own kWholeEmmc: a fresh
// eMMC of kSectors whose stored versions are all 1, and the versions its
// record holds now.
void LayOutSandboxEmmc();
Versions SandboxVersions();
// The updater's globals as a new process has them (after an in-process Update).
void ForgetUpdaterGlobals();

// The whole eMMC and the file-system partition (empty when the board has none).
struct Devices {
    std::string emmc;
    std::string p2;
};
Devices ReadDevices(const Board& board);
// What writing the section's image does to the devices.
void PlaceImage(Devices& devices, const Section& section);
void PlaceVersionRecord(Devices& devices, const Versions& versions);
// Byte for byte; the first difference and its offset on failure.
::testing::AssertionResult SameBytes(std::string_view what, const std::string& actual,
                                     const std::string& expected);
::testing::AssertionResult SameDevices(const Devices& actual, const Devices& expected);

// The updater with the fake e-ink driver preloaded, started as "updater".
ProcessResult RunUpdater(const Board& board, const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {});
// The same with another build of the device program (KeyedUpdaterPath(), for
// one), and `preload` (when given) preloaded after the fake driver.
ProcessResult RunUpdaterBuild(const Board& board, const std::string& program,
                              const std::vector<std::string>& args,
                              const std::vector<std::string>& env = {},
                              const std::string& preload = "");

// The console output with the run-specific parts replaced: the build stamp,
// and the version line of the host's mkdosfs.
std::string Transcript(const ProcessResult& result);

// The panel as the driver last refreshed it, read back cell by cell with the
// console font: one line per row of cells, trailing blanks and rows dropped,
// the build stamp scrubbed. Empty when nothing was ever refreshed.
std::string PanelText(const Board& board);
// The same from the driver's files at these paths (in the device sandbox,
// the device's own paths).
std::string PanelTextAt(const std::string& panelPath, const std::string& configPath);

// How a run ended.
struct Ending {
    int exitStatus;
    std::vector<std::string> tools;  // the stand-ins called, in order
    std::string led;
    std::string rebootFlag;
};

// Checks the ending, and compares the console transcript and the panel text
// with the golden files NAME.console and NAME.panel of this directory.
void ExpectEnding(const Board& board, const ProcessResult& result, const std::string& name,
                  const Ending& ending);

// The stand-ins called, in order ("reboot", "mbr", "update-wf").
std::vector<std::string> ToolsCalled(const Board& board);
std::string LedLevel(const Board& board);
std::string RebootFlag(const Board& board);

}  // namespace inkflash::test
