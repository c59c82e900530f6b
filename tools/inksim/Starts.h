// A run: the updater started again and again with the same arguments, the
// way the reader's update environment does after a reboot, with what each
// start changed on the eMMC and showed on the panel.
#pragma once

#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/InfoBlock.h"
#include "tools/inksim/Backend.h"
#include "tools/inksim/EmmcPlaces.h"
#include "tools/inksim/Identity.h"
#include "tools/inksim/PackageContent.h"

namespace inksim {

// Without --boots the update environment takes the reader's reboot flag as
// the sign that an update is half done: it starts the updater again only
// after a reboot with the flag at 1. A finished field update reboots too, and
// with the flag at 0 the reader goes on into its system. This cap ends a run
// whose updater keeps asking for that.
constexpr int kFlagPolicyStartCap = 8;

// Whether another start follows the `startsSoFar`-th, which ended so.
// `boots` 0: by the reboot flag, at most kFlagPolicyStartCap starts; N > 0:
// after every reboot, at most N starts. After a power cut the updater starts
// again on every power-up (the card is in), or with `afterCutByFlag` only
// when the reboot flag is 1: the platform boots its system when it is 0.
bool StartAgain(const StartEnding& ending, int startsSoFar, int boots, bool afterCutByFlag = false);

struct StartRecord;

enum class RunExpectation { Finished, Refused, Failed, NothingWritten };

// Half an hour: a day of starts is never what was meant.
constexpr double kDefaultMaxSeconds = 1800;

struct VersionView {
    bool read = false;  // false: the info block could not be read
    inkflash::InfoBlock block;
};

struct RunSettings {
    std::string title;              // "factory install"
    std::vector<std::string> args;  // the updater's arguments
    int boots = 0;
    std::string framesDir;   // empty: no PNG frames
    bool outline = false;    // outline the refreshed rectangle in each frame
    std::string scratchDir;  // room for the eMMC snapshots
    // Called after each start, before the next one (power cuts look at the
    // eMMC right after the cut).
    std::function<void(const StartRecord&)> afterStart;
    double timeoutSeconds = 0;  // what a start may take, for the report; 0 unknown
    // What the whole run may take (--max-time); a start still running then is
    // ended (sandbox), and no start follows.
    double maxSeconds = kDefaultMaxSeconds;
    // How the run is meant to end (--expect): finished as an update
    // finishes; the keyed updater refusing the package (the demo's changed
    // copy); failed; or nothing written (a package with nothing to update).
    RunExpectation expect = RunExpectation::Finished;
    // What the package holds, where the run has a package file.
    std::optional<PackageContent> packageContent;
    bool afterCutByFlag = false;  // see StartAgain
    // A run that finished without writing a byte fails (--expect-writes).
    bool expectWrites = false;
    // What the run used, as the page names them: the package and the eMMC
    // image on this computer ("" for a blank eMMC that is thrown away).
    std::string packageFile;
    std::string emmcImage;
    // Keep every frame as PNG bytes (a picture and a small one) for a page.
    bool keepPictures = false;
    // The run's report names what it read (RunIdentity): the package, the
    // eMMC as the first start found it, and this updater. Off for the
    // campaign's many runs, which would hash the eMMC each time.
    bool identify = false;
    std::string updaterFile;
    // The board the run is on, and whether it stays when inksim ends.
    std::string boardFolder;
    bool boardKept = false;
};

// What a run read, by sha256 and size (RunSettings::identify).
struct RunIdentity {
    bool known = false;
    FileIdentity package;  // path "" when the run had no package file
    FileIdentity emmc;     // as the first start found it
    FileIdentity updater;
    std::string updaterBuild;                   // the banner's build line; "" none shown
    std::optional<PackageSignature> signature;  // when signature files lie beside the package
};

// One refresh as the page shows it.
struct FramePicture {
    int refresh = 0;  // of its start, from 1
    unsigned long request = 0;
    int x = 0, y = 0, w = 0, h = 0;  // the refreshed rectangle
    int width = 0, height = 0;       // of the panel
    size_t consoleOffset = std::string::npos;
    std::string png, thumbnailPng;
};

struct StartRecord {
    int number = 0;
    double seconds = 0;  // from its beginning to its end
    StartResult result;
    std::vector<PlaceChange> changes;  // the places whose bytes changed
    std::vector<PlaceChange> places;   // every place, changed or not
    std::vector<std::string> pngs;
    std::vector<FramePicture> pictures;  // with RunSettings::keepPictures
    VersionView versionsAfter;
};

struct RunRecord {
    RunSettings settings;
    std::string reader;  // the backend's description
    VersionView before, after;
    bool partitionTableBefore = false;  // the eMMC had one when the run began
    bool maxTimeEnded = false;          // --max-time ended the run
    double seconds = 0;                 // the run's starts, from the first one's beginning
    std::time_t began = 0;              // when the first start began
    std::vector<StartRecord> starts;
    std::string finalPng;
    RunIdentity identity;
};

// `console` gets a heading before each start's transcript (may be null; the
// backend echoes the transcript itself).
RunRecord RunStarts(Backend& backend, const RunSettings& settings, FILE* console);

// The places of the eMMC now, as its partition table lays them out.
std::vector<Place> EmmcPlacesNow(const Backend& backend);
VersionView ReadVersions(const Backend& backend);

}  // namespace inksim
