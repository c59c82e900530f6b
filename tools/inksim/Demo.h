// `inksim demo`: sample images of all eight kinds, two packages made with
// inkpkg, a blank eMMC, a factory install and then a field update with a new
// boot version through its mid-update reboot and second start; then the
// keyed updater with a signed package and a changed copy of it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/ModuleKinds.h"
#include "tools/inksim/Board.h"
#include "tools/inksim/Readers.h"
#include "tools/inksim/Report.h"
#include "tools/inksim/Starts.h"
#include "tools/inksim/Toolchain.h"

namespace inksim {

struct DemoOptions {
    std::string dir = "inksim-demo";  // images, packages, card, eMMC image, frames
    std::string framesDir;            // default DIR/frames
    bool outline = false;
    BoardOptions board;
    const ReaderType* readers = &SandboxReaders();
    bool smallImages = false;  // a quarter of the larger images' sizes
    double timeoutSeconds = 600;
    double maxSeconds = kDefaultMaxSeconds;  // of each of its runs
    bool keepPictures = false;               // for the HTML page
};

// The bytes of a sample image: a readable first line, then bytes that
// differ for every kind, version and position. The OEM info image carries
// an OEM info record and a serial number where the updater looks for them.
std::string SampleImage(inkflash::ModuleKind kind, int32_t version, size_t size);

struct DemoPackage {
    std::string name;               // on the card
    std::vector<int32_t> versions;  // in module order
};
// Factory package: everything at version 1. Field update: boot, kernel and
// file system at version 2 (new bytes), the rest as in the factory package.
std::vector<DemoPackage> DemoPackages();

// The first name in `dir` that no demo writes, or "": a folder of an
// earlier demo is the demo's to write again; any other file is the user's.
std::string ForeignDemoEntry(const std::string& dir);

// Runs the whole demo; returns the runs for the report (the factory install,
// the field update, and on the updater that trusts the demo key the field
// package signed with it, accepted, then a copy with one byte changed,
// refused), and says in `kept` (where given) what is left of it.
std::vector<RunRecord> RunDemo(const Toolchain& toolchain, const DemoOptions& options,
                               FILE* console, Kept* kept = nullptr);

}  // namespace inksim
