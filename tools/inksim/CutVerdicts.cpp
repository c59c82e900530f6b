/*
 * Judges what a board's eMMC holds after a cut or at a run's end, against the package, the plan
 * and the uncut run. PackageSections tells where each image lies in the package, and ImageStates
 * compares those bytes with the eMMC and with a copy taken before the run. BrokenRecord and
 * ShortOfThePlan then set the version record against these image states, which must be in the same
 * order as the sections. EndDifference compares a finished board with the folder that SaveEnd
 * wrote for the uncut run. Most checks return their findings as text, where an empty result means
 * nothing was found.
 */
#include "tools/inksim/CutVerdicts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "common/BoardPaths.h"
#include "package/PackageFormat.h"
#include "tools/inksim/EmmcPlaces.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/Report.h"
#include "tools/inksim/Subprocess.h"

namespace inksim {
namespace {

using inkflash::ModuleKindInfo;

// Keeps one section per module kind: a later section of the same kind replaces the earlier one.
// Read returns them in the order of the kinds, not of the package, and leaves out kinds that were
// not seen.
class LastSections : public inkflash::PackageVisitor {
  public:
    void OnSection(const inkflash::PackageSection& s) override {
        m_taken[static_cast<int>(s.kind->kind)] = s;
        m_seen[static_cast<int>(s.kind->kind)] = true;
    }
    std::vector<Section> Read(const std::string& path) const {
        std::vector<Section> sections;
        for (int k = 0; k < inkflash::kModuleKindCount; ++k) {
            if (!m_seen[k]) continue;
            const auto& s = m_taken[k];
            sections.push_back({s.kind, s.version, path, static_cast<uint64_t>(s.dataPosition),
                                static_cast<uint64_t>(s.size)});
        }
        return sections;
    }

  private:
    inkflash::PackageSection m_taken[inkflash::kModuleKindCount] = {};
    bool m_seen[inkflash::kModuleKindCount] = {};
};

std::vector<DosPartition> TableOf(const EmmcFiles& files) {
    return ParseDosTable(Resolves(files.whole) ? ReadRange(files.whole, 0, 512) : "");
}

// A kind with an offset from the end is placed on the whole device by its sector count; the others
// start where partition 2 does. If that partition cannot be found, the result has an empty file
// name, which ImageStates checks for.
Located PlaceOfImage(const ModuleKindInfo& kind, const EmmcFiles& files, uint64_t sectors) {
    if (kind.offsetFromEnd != 0) {
        return {files.whole, inkflash::PlaceFromEnd(sectors, kind.offsetFromEnd)};
    }
    return PartitionStart(files, 2);
}

bool Names(const VersionView& view, const Section& s) {
    return view.read && view.block.hasInfo &&
           view.block.versions[static_cast<int>(s.kind->kind)] == s.version;
}

// Partition 2 of the eMMC the run began with, as the planner sees a device:
// from its table in a field update, where the partitioning puts it in a
// factory install.
inkpkg::DeviceLayout StartingLayout(const Backend& backend, const EmmcCopy& before, bool factory) {
    const uint64_t sectors = backend.EmmcSectors();
    const std::string whole = before.Of(backend.Emmc().whole);
    // Read from the copy made before the run, since the run itself may have rewritten the table. A
    // factory install passes an empty table and leaves the layout to the partitioning.
    const std::string table = factory || whole.empty() ? "" : ReadRange(whole, 0, 512);
    return inkpkg::DeviceLayoutOf(sectors, sectors * inkflash::kSectorSize, table, factory);
}

using Range = ByteRange;

bool Ignored(uint64_t at, const std::vector<Range>& ignored) {
    for (const auto& r : ignored) {
        // The end is exclusive: a range from 67 to 71 covers bytes 67, 68, 69 and 70.
        if (at >= r.from && at < r.to) return true;
    }
    return false;
}

std::string PlaceName(const Backend& backend, const std::string& file, uint64_t at) {
    for (const auto& p : EmmcPlacesNow(backend)) {
        if (p.file == file && at >= p.offset && at < p.offset + p.length) return p.name;
    }
    return "?";
}

}  // namespace

// The sections hold the package's path and positions rather than its bytes, so the package must
// stay in place, unchanged, for as long as images are compared with it.
std::vector<Section> PackageSections(const std::string& package) {
    FILE* stream = fopen(package.c_str(), "rb");
    if (stream == nullptr) throw InksimError(package, SystemReason());
    LastSections visitor;
    inkflash::WalkPackage(stream, visitor);
    fclose(stream);
    return visitor.Read(package);
}

Located PartitionStart(const EmmcFiles& files, int number) {
    // Partition numbers start at 1. A partition with a file of its own begins at byte 0 of it;
    // otherwise the table gives the start, so sector 2048 becomes byte 1048576 of the whole
    // device. An empty Located means there is no such partition.
    if (static_cast<int>(files.separatePartitions.size()) >= number) {
        return {files.separatePartitions[static_cast<size_t>(number - 1)], 0};
    }
    for (const auto& p : TableOf(files)) {
        if (p.number == number) return {files.whole, p.start * inkflash::kSectorSize};
    }
    return {};
}

namespace {

bool Blank(const std::string& bytes) {
    return bytes.find_first_not_of('\0') == std::string::npos;
}

// ImageStateOf, a MiB at a time.
ImageOutcome ImageStateAt(const Located& at, const Section& s, const std::string& copy) {
    constexpr uint64_t kPiece = 1 << 20;
    // Each flag holds as long as every piece so far agrees, and the && skips the package read once
    // a piece has differed. A section of 2.5 MiB is compared in pieces of 1, 1 and 0.5 MiB.
    bool whole = true, same = true, blank = true;
    for (uint64_t done = 0; done < s.size || done == 0; done += kPiece) {
        ThrowIfStopping();
        const size_t n = static_cast<size_t>(std::min(kPiece, s.size - done));
        const std::string now = ReadRange(at.file, at.offset + done, n);
        const std::string before = copy.empty() ? "" : ReadRange(copy, at.offset + done, n);
        whole = whole && now == ReadRange(s.package, s.position + done, n);
        same = same && now == before;
        blank = blank && Blank(now) && Blank(before);
        // With all three flags down the image is torn whatever follows, so the rest need not be
        // read.
        if (!whole && !same && !blank) break;
        if (s.size == 0) break;
    }
    // Whole is tested first: an image that was already in place before the run matches both the
    // package and the copy, and counts as whole.
    return whole           ? ImageOutcome::Whole
           : same || blank ? ImageOutcome::Untouched
                           : ImageOutcome::Torn;
}

}  // namespace

std::vector<ImageState> ImageStates(const std::vector<Section>& sections, const Backend& backend,
                                    const EmmcCopy& before) {
    std::vector<ImageState> states;
    const EmmcFiles files = backend.Emmc();
    for (const Section& s : sections) {
        const Located at = PlaceOfImage(*s.kind, files, backend.EmmcSectors());
        ImageOutcome state = ImageOutcome::Untouched;
        // A section with no place on this eMMC stays untouched. Otherwise the copy is read at the
        // same offset as the file it was taken from.
        if (!at.file.empty()) state = ImageStateAt(at, s, before.Of(at.file));
        states.push_back({s.kind->tag, state});
    }
    return states;
}

std::vector<std::string> BrokenRecord(const std::vector<Section>& sections,
                                      const VersionView& before, const VersionView& now,
                                      const std::vector<ImageState>& states) {
    std::vector<std::string> broken;
    for (size_t i = 0; i < sections.size(); ++i) {
        const Section& s = sections[i];
        // Blames only a record that came to name the version during the run. If it held 5 before
        // and names 6 now while image 6 is torn, that is broken; if it named 6 already, or still
        // names 5, it is not.
        if (Names(before, s) || !Names(now, s) || states[i].state == ImageOutcome::Whole) continue;
        broken.push_back("the version record names " + std::string(s.kind->tag) + " " +
                         std::to_string(s.version) + ", whose image is " +
                         OutcomeName(states[i].state));
    }
    return broken;
}

std::vector<std::string> ShortOfThePlan(const std::vector<inkpkg::StartPlan>& plan,
                                        const std::vector<Section>& sections,
                                        const VersionView& now,
                                        const std::vector<ImageState>& states) {
    // Collected over all planned starts before anything is judged, since a later step may
    // overwrite the image an earlier one wrote.
    std::set<const ModuleKindInfo*> written, overwritten;
    for (const auto& start : plan) {
        for (const auto& step : start.steps) {
            if (step.action != inkpkg::Action::Write) continue;
            written.insert(step.kind);
            overwritten.insert(step.overwrites.begin(), step.overwrites.end());
        }
    }
    std::vector<std::string> findings;
    for (size_t i = 0; i < sections.size(); ++i) {
        const ModuleKindInfo* kind = sections[i].kind;
        if (written.count(kind) == 0) continue;
        // The plan has at least one start here, because a kind gets into `written` only from a
        // step of one. The last start's versions are those the finished run should leave.
        const int32_t version = plan.back().versionsAfter[static_cast<int>(kind->kind)];
        const std::string name = std::string(kind->tag) + " " + std::to_string(version);
        if (!now.read || !now.block.hasInfo ||
            now.block.versions[static_cast<int>(kind->kind)] != version) {
            findings.push_back(
                "the run ended short of the package: the version record does not "
                "name " +
                name);
        }
        // An image that some step of the plan overwrites cannot be expected to be whole at the
        // end, so for such a kind only the version record is checked.
        if (overwritten.count(kind) == 0 && states[i].state != ImageOutcome::Whole) {
            findings.push_back("the run ended short of the package: the image of " + name + " is " +
                               OutcomeName(states[i].state));
        }
    }
    return findings;
}

std::vector<inkpkg::StartPlan> PlanOf(const CutSetup& setup, const Backend& backend,
                                      const EmmcCopy& before, const VersionView& recordBefore) {
    // Built from the record and the table as they were before the run, so the plan is the same
    // even when the eMMC has changed since.
    const inkpkg::PackageLayout layout = inkpkg::ReadLayout(setup.package);
    return inkpkg::PlanStarts(setup.factory ? 1 : 0, layout, recordBefore.block,
                              StartingLayout(backend, before, setup.factory));
}

std::string LastConsoleLine(const std::string& transcript) {
    std::istringstream in(transcript);
    std::string last;
    for (std::string line; std::getline(in, line);) {
        // The sandbox's shell tells of the program it saw killed: not the console's.
        if (line.find("inkflash-sandbox: line ") != std::string::npos) break;
        // Trailing blanks and carriage returns are cut off, and a line of nothing else leaves the
        // previous one standing: "Writing \r" followed by an empty line gives "Writing".
        const size_t end = line.find_last_not_of(" \t\r");
        if (end != std::string::npos) last = line.substr(0, end + 1);
    }
    return last;
}

std::vector<ByteRange> FatVolumeId(const std::string& file, uint64_t partitionStart) {
    const std::string boot = ReadRange(file, partitionStart, 512);
    // The type text ends at byte 90 (82 + 8), so a shorter sector can't be examined and nothing is
    // ignored.
    if (boot.size() < 90) return {};
    // FAT32 keeps its four-byte volume ID at byte 67, FAT12 and FAT16 at byte 39. For a FAT32
    // partition starting at 1048576 the range is 1048643 to 1048647, end exclusive.
    const uint64_t at = boot.compare(82, 8, "FAT32   ") == 0 ? 67 : 39;
    return {{partitionStart + at, partitionStart + at + 4}};
}

int64_t FirstDifference(const std::string& a, const std::string& b,
                        const std::vector<ByteRange>& ignored) {
    // The longer file sets the length, and the shorter or missing one is padded with zeros below,
    // so files that differ just by trailing zeros compare equal.
    const uint64_t size = std::max(Resolves(a) ? FileSize(a) : 0, Resolves(b) ? FileSize(b) : 0);
    constexpr size_t kChunk = 1 << 20;
    for (uint64_t at = 0; at < size; at += kChunk) {
        ThrowIfStopping();
        std::string x = Resolves(a) ? ReadRange(a, at, kChunk) : "";
        std::string y = Resolves(b) ? ReadRange(b, at, kChunk) : "";
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - at));
        x.resize(n, '\0');
        y.resize(n, '\0');
        // Equal chunks are passed over whole. In the others the bytes are searched one by one, and
        // if each difference is ignored the search goes on with the next chunk.
        if (x == y) continue;
        for (size_t i = 0; i < n; ++i) {
            if (x[i] != y[i] && !Ignored(at + i, ignored)) return static_cast<int64_t>(at + i);
        }
    }
    return -1;
}

const char* OutcomeName(ImageOutcome outcome) {
    switch (outcome) {
        case ImageOutcome::Whole:
            return "whole";
        case ImageOutcome::Torn:
            return "torn";
        case ImageOutcome::Untouched:
            return "untouched";
    }
    return "?";
}

ImageOutcome ParseOutcome(const std::string& name, const std::string& where) {
    // Compares with OutcomeName's own words, so that what one writes the other reads back.
    for (ImageOutcome o : {ImageOutcome::Whole, ImageOutcome::Torn, ImageOutcome::Untouched}) {
        if (name == OutcomeName(o)) return o;
    }
    throw InksimError(where, "'" + name + "' is not whole, torn or untouched");
}

ImageOutcome ImageStateOf(const std::string& now, const std::string& image,
                          const std::string& before) {
    // Comes before the comparison with `before`, so an image that was there from the start is
    // whole, not untouched.
    if (now == image) return ImageOutcome::Whole;
    const auto blank = [](const std::string& bytes) {
        return bytes.find_first_not_of('\0') == std::string::npos;
    };
    // A short or missing copy of a blank eMMC reads as zeros.
    if (now == before || (blank(now) && blank(before))) return ImageOutcome::Untouched;
    return ImageOutcome::Torn;
}

void SaveEnd(const Backend& backend, const std::string& rebootFlag, const std::string& folder) {
    EmmcCopy copy;
    // EndDifference reads this folder back as "emmc", "p1", "p2" and "reboot-flag"; a name changed
    // here has to change there too.
    copy.Take(backend.Emmc(), folder);
    WriteFile(folder + "/reboot-flag", rebootFlag + "\n");
}

std::string EndDifference(const Backend& backend, const std::string& rebootFlag,
                          const std::string& reference, bool factory) {
    const EmmcFiles files = backend.Emmc();
    std::vector<std::pair<std::string, std::string>> pairs{{files.whole, reference + "/emmc"}};
    for (size_t i = 0; i < files.separatePartitions.size(); ++i) {
        pairs.push_back({files.separatePartitions[i], reference + "/p" + std::to_string(i + 1)});
    }
    const Located p1 = PartitionStart(files, 1);
    for (const auto& pair : pairs) {
        std::vector<Range> ignored;
        // The volume ID differs between two runs that make the file system anew, so a factory
        // install must not be blamed for it. In a field update those bytes are compared like the
        // others.
        if (factory && pair.first == p1.file) ignored = FatVolumeId(p1.file, p1.offset);
        const int64_t at = FirstDifference(pair.first, pair.second, ignored);
        if (at >= 0) {
            return "the eMMC differs from the uncut run's from byte " + std::to_string(at) + " (" +
                   PlaceName(backend, pair.first, static_cast<uint64_t>(at)) + ")";
        }
    }
    // Reached only when the eMMC's contents agree, so a difference there hides one in the flag.
    // Trimming takes off the newline that SaveEnd added.
    const std::string flag = Trimmed(ReadFile(reference + "/reboot-flag"));
    if (flag != rebootFlag) return "reboot flag " + rebootFlag + ", the uncut run's " + flag;
    return "";
}

// A factory install leaves a clean FAT on the first partition.
std::string FatFinding(const Backend& backend, const std::string& scratch) {
    const EmmcFiles files = backend.Emmc();
    const auto table = TableOf(files);
    const Located p1 = PartitionStart(files, 1);
    if (p1.file.empty()) return "no first partition";
    // Right for a partition with a file of its own. On a whole eMMC this would run on to the
    // device's end, so the table's length replaces it below.
    uint64_t length = FileSize(p1.file) - p1.offset;
    for (const auto& p : table) {
        if (p.number == 1 && files.separatePartitions.empty()) length = p.sectors * 512;
    }
    const std::string copy = scratch + "/p1.fat";
    {
        // The inner block closes the stream, and so flushes it, before fsck.fat opens the copy.
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        constexpr size_t kChunk = 1 << 20;
        for (uint64_t at = 0; at < length; at += kChunk) {
            ThrowIfStopping();
            out << ReadRange(p1.file, p1.offset + at,
                             static_cast<size_t>(std::min<uint64_t>(kChunk, length - at)));
        }
    }
    const SubprocessResult fsck = RunSubprocess({"fsck.fat", "-n", copy});
    // Removed before the result is looked at, so the copy is gone whether the check passed or not.
    unlink(copy.c_str());
    if (fsck.Succeeded()) return "";
    return "fsck.fat -n of partition 1: " + fsck.Describe() + ": " + LastConsoleLine(fsck.output);
}

std::string ImagesText(const std::vector<ImageState>& states) {
    std::string text;
    for (const auto& s : states) {
        text += (text.empty() ? "" : ", ") + s.kind + " " + OutcomeName(s.state);
    }
    return text.empty() ? "(none)" : text;
}

VersionView VersionsOf(const std::string& file, uint64_t sectors) {
    VersionView view;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // The view goes back as it was constructed; Names looks at `read` before it uses the block.
    if (fd < 0) return view;
    view.read = inkflash::ReadInfoBlock(fd, sectors, view.block);
    close(fd);
    return view;
}

void TellRightAfterTheCut(const std::vector<Section>& sections, const VersionView& recordBefore,
                          const VersionView& now, std::vector<ImageState> images,
                          CutOutcome& outcome) {
    outcome.happened = true;
    outcome.recordAfterCut = now;
    // The images are moved into the outcome first, so the check below must read them from there
    // and no longer from the parameter.
    outcome.imagesAfterCut = std::move(images);
    for (const auto& broken : BrokenRecord(sections, recordBefore, now, outcome.imagesAfterCut)) {
        outcome.violations.push_back(kRightAfterTheCut + broken);
    }
}

void CheckRightAfterTheCut(const Backend& backend, const std::vector<Section>& sections,
                           const EmmcCopy& before, const VersionView& recordBefore,
                           CutOutcome& outcome) {
    // Reads the record and the images as they are now, so it has to run before another start
    // writes to the eMMC; `before` and `recordBefore` must date from before the cut run.
    TellRightAfterTheCut(sections, recordBefore, ReadVersions(backend),
                         ImageStates(sections, backend, before), outcome);
}

}  // namespace inksim
