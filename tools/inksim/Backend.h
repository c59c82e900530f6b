// One start of the updater on a simulated reader. A backend owns the reader
// (its eMMC, board attributes and panel) across starts; inksim asks it for
// one start at a time and looks at what the start left behind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fake_eink/fake_eink_log.h"
#include "tools/inksim/PowerCut.h"

namespace inksim {

// How a start ended, and what it left on the board's edges.
struct StartEnding {
    int exitStatus = -1;  // -1 when the updater did not exit
    bool signalled = false;
    int signal = 0;
    bool timedOut = false;
    bool rebooted = false;       // the start asked the board to reboot
    bool endedByReboot = false;  // and the reboot ended it: the updater did not exit
    std::string ledLevel;        // the LED attribute after the start
    std::string rebootFlag;      // the reboot flag attribute after the start
    bool powerCut = false;       // the power failed during the start
    bool runTimeOver = false;    // killed when the whole run's --max-time ran out
};

struct StartResult {
    StartEnding ending;
    std::string transcript;  // the console: stdout and stderr as interleaved
    int refreshes = 0;       // refresh requests that reached the panel's driver
    // Platform tools the start called, as command lines ("mbr -f ... -w").
    std::vector<std::string> toolCalls;
    // The fake driver's frame files of this start, oldest first.
    std::vector<std::string> framePaths;
    // For each frame, the transcript's length when it was kept; npos where
    // the backend cannot tell (the emulated board keeps its console apart).
    std::vector<size_t> frameConsoleOffsets;
    PowerCutSeen powerCut;
    // Writes that no flush had made durable when the start ended, lost with
    // the eMMC's cache at the reboot; -1 where the backend does not model it.
    int64_t writesLostAtEnd = -1;
    // Device writes the power model refused because it cannot journal them
    // ("unmodelled write by mkdosfs: pwritev on /dev/mmcblk0p1, refused").
    std::vector<std::string> unmodelledWrites;
};

struct EmmcFiles;

// Where a backend's power cuts fall, and so the unit of `cuts --every`.
enum class CutStyle {
    AtDeviceWrites,  // at the N-th device write or flush of a run (and by time as well)
    ByTime,          // at a moment of a run, in seconds
};

// What a backend can do, known before one is laid out: the command line's
// checks, the campaign and the reports ask this, never which backend it is.
struct BackendCapabilities {
    std::string id;     // the reports' JSON name ("sandbox")
    std::string title;  // the text reports' and the errors' ("the device sandbox")
    CutStyle cutStyle = CutStyle::AtDeviceWrites;
    // A campaign without --every or --count: a cut at every K-th point, or
    // this many at random points.
    int defaultEvery = 0;
    int defaultCount = 0;
    // Keeps a record of a run's writes (RecordWrites), for crash states to
    // be built from the uncut run.
    bool recordsWrites = false;
    bool runsHostBuild = false;  // the host build as well as armhf
    // As root its devices are loop devices over the image unless told
    // otherwise; else regular files, each partition in a file beside it.
    bool fileBackedDevices = false;
    bool kernelLog = false;  // a kernel of its own, whose whole console can be kept
    // A block layer, whose requests can be journalled; its record of writes
    // is that journal, below the updater: it sees every write of the run.
    bool blockLog = false;
    // The only crash states its record leaves ("prefix": a card without a
    // cache); "": any the campaign asks for.
    std::string statesOnly;
    // Serves the eMMC as a read-only base with an overlay (LoadOverlay).
    bool servesOverlays = false;
    uint64_t blankEmmcBytes = 0;
    // What takes only a power of two of bytes for the eMMC; "": any size.
    std::string powerOfTwoEmmcBy;
    // Writes the eMMC slowly: the demo's larger sample images a quarter as large.
    bool slowEmmc = false;
    // A start is a boot of some 20 s: the demo keeps to its first runs.
    bool slowStarts = false;
};

// What a backend that runs nothing can do (a crash state's files, a script).
inline const BackendCapabilities& NoCapabilities() {
    static const BackendCapabilities none;
    return none;
}

class Backend {
  public:
    virtual ~Backend() = default;
    virtual const BackendCapabilities& Capabilities() const = 0;
    // What the reader is, for the report.
    virtual std::string Describe() const = 0;
    // Runs the updater once with `args` and returns when that start is over.
    virtual StartResult RunStart(const std::vector<std::string>& args) = 0;
    // The panel as it shows now.
    virtual fake_eink::Image Panel() const = 0;
    // The eMMC's files, written through to them (for snapshots and reading).
    virtual EmmcFiles Emmc() const = 0;
    virtual uint64_t EmmcSectors() const = 0;
    // From the next start on: the eMMC's cache is modelled where the backend
    // can, and the power fails as `plan` says (Kind::None: never). Throws
    // InksimError for a cut that the backend cannot make.
    virtual void ArmPowerCut(const PowerCutPlan& plan);
    // Device writes and flushes so far, counted since ArmPowerCut; -1: not counted.
    virtual int64_t PowerEvents() const { return -1; }
    // Before ArmPowerCut: keep a record of every device write (its bytes) and
    // flush of the run, and of the reboot flag, for crash states to be built
    // from (`reads`: the device reads too). False where the backend cannot.
    virtual bool RecordWrites(bool /*reads*/) { return false; }
    // The record's file ("" when none is kept).
    virtual std::string WriteRecord() const { return ""; }
};

// A simulated reader that inksim lays out for a run and gives back after it:
// a backend with an update card and an eMMC that can come from an image file
// and go back to one.
class Reader : public Backend {
  public:
    // Where the reader's devices are, said before the first start.
    virtual std::string Layout() const = 0;
    // The board folder, removed at the end unless kept.
    virtual std::string Folder() const = 0;
    // Folder of the reader's own, for inksim's snapshots of the eMMC.
    virtual std::string ScratchDir() const = 0;
    virtual void PutOnCard(const std::string& file, const std::string& name) const = 0;
    // The eMMC becomes a copy of `image` (of the eMMC's size) before any start.
    virtual void LoadImage(const std::string& image) = 0;
    // The eMMC as it is now into `image`.
    virtual void SaveImage(const std::string& image) const = 0;
    // In place of LoadImage: the eMMC is `base` (never written) with
    // `overlay` over it, a file of writes in the record's format; the
    // reader's own writes go to its copy of the overlay.
    virtual void LoadOverlay(const std::string& base, const std::string& overlay);
    // The reboot flag's attribute before any start (a crash state's).
    virtual void SetRebootFlag(const std::string& value);
};

}  // namespace inksim
