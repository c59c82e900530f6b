/*
 * Runs the updater start by start on a backend and records what each one did. RunStarts copies the
 * eMMC's files before a start, lets the backend run it, compares the files with the copies and
 * keeps the frames and versions. StartAgain then decides from the ending whether the board would
 * boot once more. What identifies the run is taken in two steps: the files before the first start,
 * which may change the eMMC, and the updater's build line from the first start's console.
 */
#include "tools/inksim/Starts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include "tools/inksim/Board.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/Png.h"
#include "tools/inksim/Subprocess.h"

namespace inksim {
namespace {

std::string Joined(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
    return line;
}

// The eMMC's files as they are before a start, to count what it changed.
class Snapshot {
  public:
    // Makes copies named emmc, p1, p2 and so on in a folder of its own, which the destructor
    // removes with everything in it. The folder must therefore hold nothing else worth keeping.
    Snapshot(const EmmcFiles& files, const std::string& folder) : m_folder(folder) {
        MakeFolders(folder);
        Take(files.whole, folder + "/emmc");
        for (size_t i = 0; i < files.separatePartitions.size(); ++i) {
            Take(files.separatePartitions[i], folder + "/p" + std::to_string(i + 1));
        }
    }
    ~Snapshot() { RemoveTree(m_folder); }
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    std::string Of(const std::string& file) const {
        // An empty path means that the file did not exist when the snapshot was taken.
        auto it = m_copies.find(file);
        return it == m_copies.end() ? std::string() : it->second;
    }

  private:
    void Take(const std::string& file, const std::string& copy) {
        // A file that is not there is left out, and Of then answers with an empty path.
        if (!Resolves(file)) return;
        CopySparse(file, copy);
        m_copies[file] = copy;
    }
    std::string m_folder;
    std::map<std::string, std::string> m_copies;
};

// The places are worked out from the eMMC as it is after the start, so a partition table the start
// wrote already counts. The snapshot has to be alive still, since its copies are read here.
std::vector<PlaceChange> EveryPlace(const Backend& backend, const Snapshot& before) {
    return CountChanges(EmmcPlacesNow(backend),
                        [&](const std::string& file) { return before.Of(file); });
}

std::vector<PlaceChange> Changed(const std::vector<PlaceChange>& places) {
    std::vector<PlaceChange> changed;
    for (const auto& change : places) {
        if (change.changedBytes > 0) changed.push_back(change);
    }
    return changed;
}

// A quarter of the panel's size each way: 150 x 200 of a 600 x 800 panel.
constexpr int kThumbnailFactor = 4;

// `refresh` is the frame's place within its start, from 1. `consoleOffset` is where it came in the
// transcript, or npos when that is not known.
FramePicture Picture(const fake_eink::Frame& frame, const RgbImage& rgb, int refresh,
                     size_t consoleOffset) {
    FramePicture picture;
    picture.refresh = refresh;
    picture.request = frame.request;
    picture.x = frame.x, picture.y = frame.y, picture.w = frame.w, picture.h = frame.h;
    picture.width = rgb.width, picture.height = rgb.height;
    picture.consoleOffset = consoleOffset;
    picture.png = CompactPng(rgb);
    picture.thumbnailPng = CompactPng(Shrunk(rgb, kThumbnailFactor));
    return picture;
}

std::string FramePng(const std::string& folder, int start, size_t frame) {
    char name[64];
    // Start 2, frame 3 gives "/start2-003.png". Three digits are the least, so frame 1000 just
    // gets a longer name; the longest int and size_t still fit the buffer.
    snprintf(name, sizeof name, "/start%d-%03zu.png", start, frame);
    return folder + name;
}

// The PNG files of --frames, and the pictures of a page.
void KeepFrames(const StartResult& result, const RunSettings& settings, StartRecord& start) {
    for (size_t i = 0; i < result.framePaths.size(); ++i) {
        // With neither files nor pictures wanted, no frame is read at all.
        if (settings.framesDir.empty() && !settings.keepPictures) return;
        const fake_eink::Frame frame = fake_eink::read_frame(result.framePaths[i]);
        if (!settings.framesDir.empty()) {
            std::optional<Rect> outline;
            // The outline of the refreshed area is drawn only into the files; the pictures below
            // are made from the plain panel.
            if (settings.outline) outline = Rect{frame.x, frame.y, frame.w, frame.h};
            start.pngs.push_back(FramePng(settings.framesDir, start.number, i + 1));
            WritePng(start.pngs.back(), ToRgb(frame.panel, outline));
        }
        if (settings.keepPictures) {
            // A backend may give fewer offsets than frames; the frames beyond them get npos.
            const size_t offset = i < result.frameConsoleOffsets.size()
                                      ? result.frameConsoleOffsets[i]
                                      : std::string::npos;
            start.pictures.push_back(
                Picture(frame, ToRgb(frame.panel), static_cast<int>(i) + 1, offset));
        }
    }
}

// Tells whether the first sector holds at least one partition. A missing eMMC file counts as
// having no table.
bool HasPartitionTable(const Backend& backend) {
    const std::string whole = backend.Emmc().whole;
    return Resolves(whole) && !ParseDosTable(ReadRange(whole, 0, inkflash::kSectorSize)).empty();
}

RunIdentity IdentifyBeforeStarts(const Backend& backend, const RunSettings& settings) {
    RunIdentity identity;
    // Without this mark the report leaves the whole identity out, and IdentifyAfterStarts does
    // nothing.
    identity.known = true;
    if (!settings.packageFile.empty()) {
        identity.package = IdentifyFile(settings.packageFile);
        identity.signature = SignatureBeside(settings.packageFile);
    }
    identity.emmc = IdentifyFile(backend.Emmc().whole);
    // The identity describes the eMMC's content as it was before the starts; the path is dropped
    // from the record.
    identity.emmc.path.clear();
    if (!settings.updaterFile.empty()) identity.updater = IdentifyFile(settings.updaterFile);
    return identity;
}

void IdentifyAfterStarts(RunRecord& record) {
    if (!record.identity.known || record.starts.empty()) return;
    // Only the first start's console is searched, even when later starts print a banner too.
    const std::string& console = record.starts.front().result.transcript;
    record.identity.updaterBuild = BannerBuildLine(console);
    if (record.identity.signature) JudgeSignature(*record.identity.signature, console);
}

}  // namespace

// With boots set to 3, a rebooting start 2 is followed by another (2 < 3) and start 3 is not. With
// boots at 0 the reboot flag decides, and kFlagPolicyStartCap stops an updater that keeps asking
// for one more start. A start that neither rebooted nor lost power ends the run, even when fewer
// than `boots` have run.
bool StartAgain(const StartEnding& ending, int startsSoFar, int boots, bool afterCutByFlag) {
    // The power comes back: the board starts as after a reboot.
    if (ending.powerCut) {
        // A power cut does not need a reboot call to be followed by a start. With afterCutByFlag
        // set, though, the flag must have been "1" when the power went, whatever `boots` says.
        if (afterCutByFlag && ending.rebootFlag != "1") return false;
        return startsSoFar < (boots > 0 ? boots : kFlagPolicyStartCap);
    }
    if (!ending.rebooted) return false;
    if (boots > 0) return startsSoFar < boots;
    return ending.rebootFlag == "1" && startsSoFar < kFlagPolicyStartCap;
}

std::vector<Place> EmmcPlacesNow(const Backend& backend) {
    const EmmcFiles files = backend.Emmc();
    // A missing file gives an empty sector, so that nothing is read from a file that is not there.
    const std::string firstSector = Resolves(files.whole) ? ReadRange(files.whole, 0, 512) : "";
    std::vector<Place> places =
        WholeEmmcPlaces(files.whole, backend.EmmcSectors(), ParseDosTable(firstSector));
    for (size_t i = 0; i < files.separatePartitions.size(); ++i) {
        const std::string& file = files.separatePartitions[i];
        // Partition files are numbered from 1 in list order. One that does not exist stays in the
        // list with length 0, so the numbers of the others do not shift.
        const uint64_t length = Resolves(file) ? FileSize(file) : 0;
        places.push_back(
            {PartitionName(static_cast<int>(i) + 1), file, 0, length, "separate file"});
    }
    return places;
}

VersionView ReadVersions(const Backend& backend) {
    VersionView view;
    const int fd = open(backend.Emmc().whole.c_str(), O_RDONLY | O_CLOEXEC);
    // When the eMMC cannot be opened, the view goes back as it was made, with nothing read into
    // it.
    if (fd < 0) return view;
    view.read = inkflash::ReadInfoBlock(fd, backend.EmmcSectors(), view.block);
    close(fd);
    return view;
}

RunRecord RunStarts(Backend& backend, const RunSettings& settings, FILE* console) {
    RunRecord record;
    record.settings = settings;
    record.reader = backend.Describe();
    record.before = ReadVersions(backend);
    record.partitionTableBefore = HasPartitionTable(backend);
    if (settings.identify) record.identity = IdentifyBeforeStarts(backend, settings);
    if (!settings.framesDir.empty()) MakeFolders(settings.framesDir);
    // The clock starts after the identity has been taken, so that work does not count against
    // maxSeconds; the snapshots and comparisons in the loop do.
    const RunClock clock(settings.maxSeconds);
    record.began = std::time(nullptr);
    for (int number = 1;; ++number) {
        // Taken anew for each start, so that changes are counted against the start before and not
        // against the beginning of the run. It ends with the loop's turn, so just one set of
        // copies lies in the scratch folder at a time.
        const Snapshot before(backend.Emmc(),
                              settings.scratchDir + "/before-" + std::to_string(number));
        if (console != nullptr) {
            fprintf(console, "\n=== %s, start %d: updater %s ===\n", settings.title.c_str(), number,
                    Joined(settings.args).c_str());
            // Flushed so that the heading stands above the start's own output, which may reach the
            // console by another way.
            fflush(console);
        }
        StartRecord start;
        start.number = number;
        // Only RunStart lies between the two readings; copying and comparing the eMMC do not count
        // as the start's time.
        const double startBegan = clock.Seconds();
        start.result = backend.RunStart(settings.args);
        start.seconds = clock.Seconds() - startBegan;
        start.places = EveryPlace(backend, before);
        start.changes = Changed(start.places);
        KeepFrames(start.result, settings, start);
        start.versionsAfter = ReadVersions(backend);
        record.starts.push_back(start);
        // Called once the start's record is complete and before the next start is decided, so it
        // also hears of the last one.
        if (settings.afterStart) settings.afterStart(start);
        if (!StartAgain(start.result.ending, number, settings.boots, settings.afterCutByFlag)) {
            break;
        }
        // Asked only when another start would follow: a run that came to its own end is not marked
        // as cut short here, even if the time is up by then.
        if (RunClock::Over()) {
            record.maxTimeEnded = true;
            break;
        }
    }
    record.seconds = clock.Seconds();
    // The limit can also strike within a start, which its ending tells. The loop has always run
    // once, so back() has an element.
    record.maxTimeEnded = record.maxTimeEnded || record.starts.back().result.ending.runTimeOver;
    record.after = ReadVersions(backend);
    IdentifyAfterStarts(record);
    if (!settings.framesDir.empty()) {
        record.finalPng = settings.framesDir + "/final.png";
        // The panel as the last start left it, written even when no start refreshed it.
        WritePng(record.finalPng, ToRgb(backend.Panel()));
    }
    return record;
}

}  // namespace inksim
