#include "tools/inksim/Campaign.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/BoardPaths.h"
#include "common/ModuleKinds.h"
#include "package/PackageFormat.h"
#include "tools/inkpkg/Plan.h"
#include "tools/inksim/CrashStates.h"
#include "tools/inksim/CutKeep.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/InksimError.h"
#include "tools/inksim/Progress.h"
#include "tools/inksim/Report.h"
#include "tools/inksim/ReportJson.h"
#include "tools/inksim/Subprocess.h"

namespace inksim {
namespace {

using inkflash::ModuleKindInfo;

double SecondsSince(std::chrono::steady_clock::time_point began) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// The section of each kind that the updater takes: the last whole one.
struct Section {
    const ModuleKindInfo* kind;
    int32_t version;
    std::string bytes;
};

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
            sections.push_back({s.kind, s.version,
                                ReadRange(path, static_cast<uint64_t>(s.dataPosition),
                                          static_cast<size_t>(s.size))});
        }
        return sections;
    }

  private:
    inkflash::PackageSection m_taken[inkflash::kModuleKindCount] = {};
    bool m_seen[inkflash::kModuleKindCount] = {};
};

std::vector<Section> PackageSections(const std::string& package) {
    FILE* stream = fopen(package.c_str(), "rb");
    if (stream == nullptr) throw InksimError(package, SystemReason());
    LastSections visitor;
    inkflash::WalkPackage(stream, visitor);
    fclose(stream);
    return visitor.Read(package);
}

// Where a kind's image lies among the eMMC's files; empty file: nowhere yet
// (no partition table names the second partition).
struct Located {
    std::string file;
    uint64_t offset = 0;
};

std::vector<DosPartition> TableOf(const EmmcFiles& files) {
    return ParseDosTable(Resolves(files.whole) ? ReadRange(files.whole, 0, 512) : "");
}

Located PartitionStart(const EmmcFiles& files, int number) {
    if (static_cast<int>(files.separatePartitions.size()) >= number) {
        return {files.separatePartitions[static_cast<size_t>(number - 1)], 0};
    }
    for (const auto& p : TableOf(files)) {
        if (p.number == number) return {files.whole, p.start * inkflash::kSectorSize};
    }
    return {};
}

Located PlaceOfImage(const ModuleKindInfo& kind, const EmmcFiles& files, uint64_t sectors) {
    if (kind.offsetFromEnd != 0) {
        return {files.whole, inkflash::PlaceFromEnd(sectors, kind.offsetFromEnd)};
    }
    return PartitionStart(files, 2);
}

// The eMMC's files copied aside, under the names "emmc", "p1", "p2".
class EmmcCopy {
  public:
    EmmcCopy() = default;
    void Take(const EmmcFiles& files, const std::string& folder) {
        MakeFolders(folder);
        m_names.clear();
        Keep(files.whole, folder + "/emmc");
        for (size_t i = 0; i < files.separatePartitions.size(); ++i) {
            Keep(files.separatePartitions[i], folder + "/p" + std::to_string(i + 1));
        }
    }
    // Copies taken before, in `folder`, for these files of another board.
    void Adopt(const EmmcFiles& files, const std::string& folder) {
        m_names.clear();
        if (Resolves(folder + "/emmc")) m_names.push_back({files.whole, folder + "/emmc"});
        for (size_t i = 0; i < files.separatePartitions.size(); ++i) {
            const std::string copy = folder + "/p" + std::to_string(i + 1);
            if (Resolves(copy)) m_names.push_back({files.separatePartitions[i], copy});
        }
    }
    // The copy of `file`; empty when it was not there.
    std::string Of(const std::string& file) const {
        for (const auto& n : m_names) {
            if (n.first == file) return n.second;
        }
        return "";
    }

  private:
    void Keep(const std::string& file, const std::string& copy) {
        if (!Resolves(file)) return;
        CopySparse(file, copy);
        m_names.push_back({file, copy});
    }
    std::vector<std::pair<std::string, std::string>> m_names;
};

std::vector<ImageState> ImageStates(const std::vector<Section>& sections, const Backend& backend,
                                    const EmmcCopy& before) {
    std::vector<ImageState> states;
    const EmmcFiles files = backend.Emmc();
    for (const Section& s : sections) {
        const Located at = PlaceOfImage(*s.kind, files, backend.EmmcSectors());
        std::string state = "untouched";
        if (!at.file.empty()) {
            const std::string copy = before.Of(at.file);
            state = ImageStateOf(ReadRange(at.file, at.offset, s.bytes.size()), s.bytes,
                                 copy.empty() ? "" : ReadRange(copy, at.offset, s.bytes.size()));
        }
        states.push_back({s.kind->tag, state});
    }
    return states;
}

bool Names(const VersionView& view, const Section& s) {
    return view.read && view.block.hasInfo &&
           view.block.versions[static_cast<int>(s.kind->kind)] == s.version;
}

// The record may name a version of the package only for an image wholly on
// the eMMC, unless it named that version before the run began.
std::vector<std::string> BrokenRecord(const std::vector<Section>& sections,
                                      const VersionView& before, const VersionView& now,
                                      const std::vector<ImageState>& states) {
    std::vector<std::string> broken;
    for (size_t i = 0; i < sections.size(); ++i) {
        const Section& s = sections[i];
        if (Names(before, s) || !Names(now, s) || states[i].state == "whole") continue;
        broken.push_back("the version record names " + std::string(s.kind->tag) + " " +
                         std::to_string(s.version) + ", whose image is " + states[i].state);
    }
    return broken;
}

// Partition 2 of the eMMC the run began with, as the planner sees a device:
// from its table in a field update, where the partitioning puts it in a
// factory install.
inkpkg::DeviceLayout StartingLayout(const Backend& backend, const EmmcCopy& before, bool factory) {
    inkpkg::DeviceLayout device;
    device.sectors = backend.EmmcSectors();
    device.bytes = device.sectors * inkflash::kSectorSize;
    if (factory) {
        device.partition2Assumed = true;
        device.partition2Bytes =
            inkpkg::StandinPartition2Sectors(device.sectors) * inkflash::kSectorSize;
        device.hasPartition2 = device.partition2Bytes != 0;
        return device;
    }
    const std::string whole = before.Of(backend.Emmc().whole);
    for (const auto& p : ParseDosTable(whole.empty() ? "" : ReadRange(whole, 0, 512))) {
        if (p.number != 2) continue;
        device.hasPartition2 = true;
        device.partition2Bytes = p.sectors * inkflash::kSectorSize;
    }
    return device;
}

// Where the run must end, whatever the uncut run did: every kind that the
// update rules write over the starts the package takes is named in the
// record at the version they leave, and whole at its place unless a later
// image of the plan overwrites that place.
std::vector<std::string> ShortOfThePlan(const std::vector<inkpkg::StartPlan>& plan,
                                        const std::vector<Section>& sections,
                                        const VersionView& now,
                                        const std::vector<ImageState>& states) {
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
        const int32_t version = plan.back().versionsAfter[static_cast<int>(kind->kind)];
        const std::string name = std::string(kind->tag) + " " + std::to_string(version);
        if (!now.read || !now.block.hasInfo ||
            now.block.versions[static_cast<int>(kind->kind)] != version) {
            findings.push_back(
                "the run ended short of the package: the version record does not "
                "name " +
                name);
        }
        if (overwritten.count(kind) == 0 && states[i].state != "whole") {
            findings.push_back("the run ended short of the package: the image of " + name + " is " +
                               states[i].state);
        }
    }
    return findings;
}

std::vector<inkpkg::StartPlan> PlanOf(const CutSetup& setup, const Backend& backend,
                                      const EmmcCopy& before, const VersionView& recordBefore) {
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
        const size_t end = line.find_last_not_of(" \t\r");
        if (end != std::string::npos) last = line.substr(0, end + 1);
    }
    return last;
}

// ---- End states ----

using Range = ByteRange;

std::vector<Range> VolumeId(const std::string& file, uint64_t partitionStart) {
    const std::string boot = ReadRange(file, partitionStart, 512);
    if (boot.size() < 90) return {};
    const uint64_t at = boot.compare(82, 8, "FAT32   ") == 0 ? 67 : 39;
    return {{partitionStart + at, partitionStart + at + 4}};
}

bool Ignored(uint64_t at, const std::vector<Range>& ignored) {
    for (const auto& r : ignored) {
        if (at >= r.from && at < r.to) return true;
    }
    return false;
}

}  // namespace

int64_t FirstDifference(const std::string& a, const std::string& b,
                        const std::vector<ByteRange>& ignored) {
    const uint64_t size = std::max(Resolves(a) ? FileSize(a) : 0, Resolves(b) ? FileSize(b) : 0);
    constexpr size_t kChunk = 1 << 20;
    for (uint64_t at = 0; at < size; at += kChunk) {
        std::string x = Resolves(a) ? ReadRange(a, at, kChunk) : "";
        std::string y = Resolves(b) ? ReadRange(b, at, kChunk) : "";
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - at));
        x.resize(n, '\0');
        y.resize(n, '\0');
        if (x == y) continue;
        for (size_t i = 0; i < n; ++i) {
            if (x[i] != y[i] && !Ignored(at + i, ignored)) return static_cast<int64_t>(at + i);
        }
    }
    return -1;
}

std::vector<ByteRange> FatVolumeId(const std::string& file, uint64_t partitionStart) {
    return VolumeId(file, partitionStart);
}

std::string ImageStateOf(const std::string& now, const std::string& image,
                         const std::string& before) {
    if (now == image) return "whole";
    const auto blank = [](const std::string& bytes) {
        return bytes.find_first_not_of('\0') == std::string::npos;
    };
    // A short or missing copy of a blank eMMC reads as zeros.
    if (now == before || (blank(now) && blank(before))) return "untouched";
    return "torn";
}

namespace {

std::string PlaceName(const Backend& backend, const std::string& file, uint64_t at) {
    for (const auto& p : EmmcPlacesNow(backend)) {
        if (p.file == file && at >= p.offset && at < p.offset + p.length) return p.name;
    }
    return "?";
}

void SaveEnd(const Backend& backend, const std::string& rebootFlag, const std::string& folder) {
    EmmcCopy copy;
    copy.Take(backend.Emmc(), folder);
    WriteFile(folder + "/reboot-flag", rebootFlag + "\n");
}

// Empty when the end equals the reference's.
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
        if (factory && pair.first == p1.file) ignored = VolumeId(p1.file, p1.offset);
        const int64_t at = FirstDifference(pair.first, pair.second, ignored);
        if (at >= 0) {
            return "the eMMC differs from the uncut run's from byte " + std::to_string(at) + " (" +
                   PlaceName(backend, pair.first, static_cast<uint64_t>(at)) + ")";
        }
    }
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
    uint64_t length = FileSize(p1.file) - p1.offset;
    for (const auto& p : table) {
        if (p.number == 1 && files.separatePartitions.empty()) length = p.sectors * 512;
    }
    const std::string copy = scratch + "/p1.fat";
    {
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        constexpr size_t kChunk = 1 << 20;
        for (uint64_t at = 0; at < length; at += kChunk) {
            out << ReadRange(p1.file, p1.offset + at,
                             static_cast<size_t>(std::min<uint64_t>(kChunk, length - at)));
        }
    }
    const SubprocessResult fsck = RunSubprocess({"fsck.fat", "-n", copy});
    unlink(copy.c_str());
    if (fsck.Succeeded()) return "";
    return "fsck.fat -n of partition 1: " + fsck.Describe() + ": " + LastConsoleLine(fsck.output);
}

}  // namespace

std::string ImagesText(const std::vector<ImageState>& states) {
    std::string text;
    for (const auto& s : states) text += (text.empty() ? "" : ", ") + s.kind + " " + s.state;
    return text.empty() ? "(none)" : text;
}

namespace {

std::string StoryLine(const StartRecord& start, const VersionView& record,
                      const std::vector<ImageState>& states) {
    return "start " + std::to_string(start.number) + ": " + FormatEnding(start.result.ending) +
           "; record " + FormatVersions(record) + "; images " + ImagesText(states);
}

bool Finished(const StartEnding& last) {
    return !last.powerCut && !last.timedOut && !last.signalled &&
           !(last.rebooted && last.rebootFlag == "1");
}

RunSettings SettingsFor(const CutSetup& setup, const std::string& title) {
    RunSettings settings;
    settings.title = title;
    const std::string name = setup.package.substr(setup.package.rfind('/') + 1);
    settings.args = {setup.factory ? "1" : "0", inkflash::kCardFolder + name};
    settings.boots = setup.boots;
    settings.maxSeconds = setup.maxSeconds;
    return settings;
}

BoardOptions FreshBoard(BoardOptions board) {
    board.folder.clear();
    board.keep = false;
    board.frames = false;
    return board;
}

// Where a run begins: the campaign's eMMC, or a crash state's.
struct StartPoint {
    std::string image;          // empty: the setup's eMMC
    std::string rebootFlag;     // a crash state's flag; empty: as laid out
    bool afterCut = false;      // the power came back after a cut
    std::string label;          // the crash state's
    Journal* record = nullptr;  // gets the run's record, reads included
};

CutOutcome RunFrom(const CutSetup& setup, const Reference& reference, const PowerCutPlan& plan,
                   RunSettings settings, FILE* echo, RunRecord* record, const std::string& saveTo,
                   const StartPoint& from);

// A run on a board of its own; a sandbox fault runs it once more on a fresh
// board, and a second one is the outcome's, not a violation.
CutOutcome RunOnFreshBoard(const CutSetup& setup, const Reference& reference,
                           const PowerCutPlan& plan, const std::string& title,
                           const StartPoint& from = {}, const CutKeeping* keeping = nullptr,
                           const std::string& keptAs = "") {
    CutSetup each = setup;
    each.board = FreshBoard(setup.board);
    std::string fault;
    for (int attempt = 0; attempt < 2; ++attempt) {
        CutSetup run = each;
        RunSettings settings = SettingsFor(setup, title);
        if (keeping != nullptr) PrepareKeeping(*keeping, keptAs, run, settings);
        try {
            CutOutcome outcome =
                RunFrom(run, reference, plan, settings, nullptr, nullptr, "", from);
            if (keeping != nullptr) SettleKeeping(*keeping, settings, outcome);
            // A crash state the updater never started on made no frames.
            if (!outcome.keptFrames.empty() && !Resolves(outcome.keptFrames)) {
                outcome.keptFrames.clear();
            }
            return outcome;
        } catch (const SandboxFault& e) {
            fault = e.what();
        }
    }
    CutOutcome outcome;
    outcome.plan = plan;
    outcome.sandboxFault = fault;
    return outcome;
}

}  // namespace

Replay::Replay() : journal(std::make_unique<Journal>()) {}
Replay::~Replay() = default;

std::string StatesChoice::Describe() const {
    if (mode == StatesMode::Lost) return "lost";
    if (mode == StatesMode::Random) return "random:" + std::to_string(random);
    return "bounded";
}

StatesChoice ParseStates(const std::string& text) {
    StatesChoice choice;
    if (text == "lost") {
        choice.mode = StatesMode::Lost;
        return choice;
    }
    if (text == "bounded") return choice;
    if (text.rfind("random:", 0) == 0) {
        char* end = nullptr;
        const long n = std::strtol(text.c_str() + 7, &end, 10);
        if (*end == '\0' && n >= 1 && n <= 100000) {
            choice.mode = StatesMode::Random;
            choice.random = static_cast<int>(n);
            return choice;
        }
    }
    throw UsageError("--states", "'" + text + "' is not lost, bounded or random:N (N from 1)");
}

Reference RunReference(const CutSetup& setup, const std::string& folder,
                       const CutKeeping& keeping) {
    Reference reference;
    reference.folder = folder;
    if (setup.kind == ReaderKind::Sandbox) reference.replay = std::make_shared<Replay>();
    reference.outcome =
        RunOnFreshBoard(setup, reference, PowerCutPlan{}, "uncut run", {}, &keeping, "uncut");
    if (!reference.outcome.sandboxFault.empty()) {
        throw SandboxFault("the uncut run", reference.outcome.sandboxFault);
    }
    return reference;
}

namespace {

VersionView VersionsOf(const std::string& file, uint64_t sectors) {
    VersionView view;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return view;
    view.read = inkflash::ReadInfoBlock(fd, sectors, view.block);
    close(fd);
    return view;
}

// Where the modelled nodes lie, from the uncut run's end.
DeviceMap MapOf(const Backend& backend, const std::string& endFolder, bool factory) {
    DeviceMap map;
    const EmmcFiles files = backend.Emmc();
    map.separatePartitions = !files.separatePartitions.empty();
    map.emmcBytes = backend.EmmcSectors() * inkflash::kSectorSize;
    const std::string whole = endFolder + "/emmc";
    for (const auto& p : ParseDosTable(Resolves(whole) ? ReadRange(whole, 0, 512) : "")) {
        if (p.number >= 1 && p.number <= 2) {
            map.partitionStart[p.number - 1] = p.start * inkflash::kSectorSize;
        }
    }
    if (factory) {
        const std::string role = map.separatePartitions ? "p1" : "emmc";
        const uint64_t at = map.separatePartitions ? 0 : map.partitionStart[0];
        for (const auto& r : VolumeId(endFolder + "/" + role, at)) map.ignored.push_back({role, r});
    }
    return map;
}

void KeepRecord(const Reader& reader, const CutSetup& setup, const Reference& reference) {
    if (reader.WriteRecord().empty() || !reference.replay) return;
    CopySparse(reader.WriteRecord(), reference.folder + "/journal");
    *reference.replay->journal = ReadJournal(reference.folder + "/journal");
    reference.replay->builder = std::make_unique<StateBuilder>(
        *reference.replay->journal, MapOf(reader, reference.folder, setup.factory),
        reference.folder + "/start");
}

constexpr const char* kRightAfterTheCut = "right after the cut: ";

// The record and the images right after a cut, and what the record claims
// of them.
void CheckRightAfterTheCut(const Backend& backend, const std::vector<Section>& sections,
                           const EmmcCopy& before, const VersionView& recordBefore,
                           CutOutcome& outcome) {
    const VersionView now = ReadVersions(backend);
    outcome.happened = true;
    outcome.recordAfterCut = now;
    outcome.imagesAfterCut = ImageStates(sections, backend, before);
    for (const auto& broken : BrokenRecord(sections, recordBefore, now, outcome.imagesAfterCut)) {
        outcome.violations.push_back(kRightAfterTheCut + broken);
    }
}

// A crash state's eMMC files, looked at without a board.
class StateFiles : public Backend {
  public:
    StateFiles(std::string image, bool separatePartitions, uint64_t sectors)
        : m_image(std::move(image)), m_separate(separatePartitions), m_sectors(sectors) {}
    std::string Describe() const override { return "crash state " + m_image; }
    StartResult RunStart(const std::vector<std::string>& /*args*/) override {
        throw InksimError(m_image, "a crash state's files do not start");
    }
    fake_eink::Image Panel() const override { return {}; }
    EmmcFiles Emmc() const override {
        EmmcFiles files{m_image, {}};
        if (m_separate) files.separatePartitions = {m_image + ".p1", m_image + ".p2"};
        return files;
    }
    uint64_t EmmcSectors() const override { return m_sectors; }

  private:
    std::string m_image;
    bool m_separate;
    uint64_t m_sectors;
};

CutOutcome RunFrom(const CutSetup& setup, const Reference& reference, const PowerCutPlan& plan,
                   RunSettings settings, FILE* echo, RunRecord* record, const std::string& saveTo,
                   const StartPoint& from) {
    const auto began = std::chrono::steady_clock::now();
    BoardOptions board = setup.board;
    const std::string image = from.image.empty() ? setup.emmc : from.image;
    const bool existing = !image.empty() && Resolves(image);
    if (existing) board.emmcBytes = FileSize(image);
    const std::unique_ptr<Reader> reader =
        OpenReader(setup.kind, setup.toolchain, board, echo, setup.timeoutSeconds);
    CutOutcome outcome;
    outcome.boardFolder = reader->Folder();
    if (existing) reader->LoadImage(image);
    if (!from.rebootFlag.empty()) reader->SetRebootFlag(from.rebootFlag);
    PutPackageOnCard(*reader, setup.package,
                     settings.args[1].substr(settings.args[1].rfind('/') + 1));
    const bool isReference = plan.kind == PowerCutPlan::Kind::None && !from.afterCut;
    // The uncut run's writes build the crash states; a recovery's reads
    // (and writes) decide which other states it stands for.
    if ((isReference && reference.replay) || from.record != nullptr) {
        reader->RecordWrites(from.record != nullptr);
    }
    reader->ArmPowerCut(plan);

    const std::vector<Section> sections = PackageSections(setup.package);
    // Every run is judged against the eMMC the campaign began with.
    EmmcCopy before;
    if (isReference) {
        before.Take(reader->Emmc(), reference.folder + "/start");
    } else {
        before.Adopt(reader->Emmc(), reference.folder + "/start");
    }
    const VersionView recordBefore =
        VersionsOf(reference.folder + "/start/emmc", reader->EmmcSectors());

    outcome.plan = plan;
    auto lookRightAfterTheCut = [&](const std::string& flag) {
        CheckRightAfterTheCut(*reader, sections, before, recordBefore, outcome);
        if (reference.replay && reference.replay->builder) {
            outcome.stateHash = reference.replay->builder->HashOf(reader->Emmc(), flag);
        }
    };
    if (from.afterCut) lookRightAfterTheCut(from.rebootFlag);
    settings.scratchDir = reader->ScratchDir();
    settings.afterCutByFlag = setup.afterCut == AfterCut::Flag;
    settings.afterStart = [&](const StartRecord& start) {
        outcome.startStory.push_back(
            StoryLine(start, ReadVersions(*reader), ImageStates(sections, *reader, before)));
        if (start.result.powerCut.happened) {
            lookRightAfterTheCut(start.result.ending.rebootFlag);
            outcome.cutStart = start.number;
            outcome.what = start.result.powerCut.what;
            outcome.writesLost = start.result.powerCut.writesLost;
            outcome.doing = LastConsoleLine(start.result.transcript);
        } else {
            const VersionView now = ReadVersions(*reader);
            for (const auto& broken : BrokenRecord(sections, recordBefore, now,
                                                   ImageStates(sections, *reader, before))) {
                outcome.violations.push_back("after start " + std::to_string(start.number) + ": " +
                                             broken);
            }
        }
        for (const auto& unmodelled : start.result.unmodelledWrites) {
            outcome.violations.push_back("start " + std::to_string(start.number) + ": " +
                                         unmodelled);
        }
        if (start.result.writesLostAtEnd > 0) {
            outcome.violations.push_back(
                "start " + std::to_string(start.number) + " ended with " +
                std::to_string(start.result.writesLostAtEnd) +
                " writes that no flush had made durable; the reboot lost them");
        }
    };
    const bool startAgain =
        !from.afterCut || setup.afterCut == AfterCut::Start || from.rebootFlag == "1";
    const auto startsBegan = std::chrono::steady_clock::now();
    RunRecord run;
    if (startAgain) run = RunStarts(*reader, settings, echo);
    outcome.startSeconds = SecondsSince(startsBegan);
    outcome.starts = static_cast<int>(run.starts.size());
    outcome.powerEvents = reader->PowerEvents();
    if (record != nullptr) *record = run;

    const std::string lastFlag =
        run.starts.empty() ? from.rebootFlag : run.starts.back().result.ending.rebootFlag;
    // A crash state the policy does not start the updater on is where the reader ends.
    outcome.finished = run.starts.empty() || Finished(run.starts.back().result.ending);
    outcome.startsToRecover = from.afterCut      ? outcome.starts
                              : outcome.happened ? outcome.starts - outcome.cutStart
                                                 : 0;
    if (!outcome.finished) {
        outcome.violations.push_back("the run did not end as an update ends within " +
                                     std::to_string(run.starts.size()) + " starts");
    }
    for (const auto& finding :
         ShortOfThePlan(PlanOf(setup, *reader, before, recordBefore), sections,
                        ReadVersions(*reader), ImageStates(sections, *reader, before))) {
        outcome.violations.push_back(finding);
    }
    if (setup.factory) {
        const std::string fat = FatFinding(*reader, reader->ScratchDir());
        if (!fat.empty()) outcome.violations.push_back(fat);
    }
    if (isReference) {
        SaveEnd(*reader, lastFlag, reference.folder);
        KeepRecord(*reader, setup, reference);
        outcome.endAsUncut = true;
    } else {
        outcome.endDifference = EndDifference(*reader, lastFlag, reference.folder, setup.factory);
        outcome.endAsUncut = outcome.endDifference.empty();
        if (!outcome.endAsUncut) outcome.violations.push_back(outcome.endDifference);
    }
    if (from.record != nullptr && !reader->WriteRecord().empty()) {
        *from.record = ReadJournal(reader->WriteRecord(), true);
    }
    if (!saveTo.empty()) reader->SaveImage(saveTo);
    outcome.seconds = SecondsSince(began);
    return outcome;
}

}  // namespace

CutOutcome RunCut(const CutSetup& setup, const Reference& reference, const PowerCutPlan& plan,
                  RunSettings settings, FILE* echo, RunRecord* record, const std::string& saveTo) {
    return RunFrom(setup, reference, plan, std::move(settings), echo, record, saveTo, {});
}

namespace {

std::string RecordText(const VersionView& view) {
    if (!view.read) return "not readable";
    if (!view.block.hasInfo) return "absent";
    std::string text;
    for (const auto& kind : inkflash::kModuleKinds) {
        text += (text.empty() ? "" : " ") + std::string(kind.tag) + " " +
                std::to_string(view.block.versions[static_cast<int>(kind.kind)]);
    }
    return text;
}

std::string Padded(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string Fixed(double value, int decimals) {
    char text[32];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// "1 cut", "14 cuts".
std::string Count(size_t n, const std::string& noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string CutsColumn(const CutOutcome& c) {
    return c.happened ? c.plan.Describe() : c.plan.Describe() + " (never came)";
}

}  // namespace

std::string FormatCutReport(const CutOutcome& c, const Reference& reference) {
    std::ostringstream out;
    out << "power cut: " << c.plan.Describe();
    if (!c.happened) {
        out << ": the run ended before it\n";
    } else {
        out << ", during start " << c.cutStart << ": " << c.what << "\n";
        out << "  console:     " << (c.doing.empty() ? "(nothing yet)" : c.doing) << "\n";
        if (c.writesLost >= 0) out << "  cache lost:  " << c.writesLost << " unflushed writes\n";
        out << "  record:      " << FormatVersions(c.recordAfterCut) << "\n";
        out << "  images:      " << ImagesText(c.imagesAfterCut) << "\n";
        out << "  recovery:    " << Count(static_cast<size_t>(c.startsToRecover), "more start")
            << " (" << (c.finished ? "the run ended as an update ends" : "the run did not end")
            << ")\n";
    }
    out << "end state: "
        << (c.endAsUncut ? "as the uncut run's (" +
                               Count(static_cast<size_t>(reference.outcome.starts), "start") +
                               "): eMMC bytes, version record and reboot flag"
                         : c.endDifference)
        << "\n";
    for (const auto& v : c.violations) out << "VIOLATION: " << v << "\n";
    return out.str();
}

std::vector<PowerCutPlan> CampaignCuts(ReaderKind kind, const Reference& reference,
                                       const CampaignOptions& options) {
    std::vector<PowerCutPlan> cuts;
    std::mt19937 random(options.seed);
    if (kind == ReaderKind::Sandbox) {
        const int64_t events = reference.outcome.powerEvents;
        std::set<int64_t> points;
        if (options.count > 0) {
            std::uniform_int_distribution<int64_t> point(1, std::max<int64_t>(events, 1));
            while (static_cast<int64_t>(points.size()) < std::min<int64_t>(options.count, events)) {
                points.insert(point(random));
            }
        } else {
            for (int64_t n = options.every; n <= events; n += options.every) points.insert(n);
        }
        for (int64_t n : points) cuts.push_back({PowerCutPlan::Kind::Write, n, 0});
        return cuts;
    }
    // Time cuts over the uncut run's span, to a tenth of a second.
    const double span = reference.outcome.startSeconds;
    std::set<int64_t> tenths;
    if (options.count > 0) {
        std::uniform_real_distribution<double> point(0.5, std::max(span, 1.0));
        for (int i = 0; i < options.count; ++i) tenths.insert(std::llround(point(random) * 10));
    } else {
        for (double t = options.every; t < span; t += options.every)
            tenths.insert(std::llround(t * 10));
    }
    for (int64_t t : tenths) cuts.push_back({PowerCutPlan::Kind::Time, 0, double(t) / 10});
    return cuts;
}

bool CampaignResult::Clean() const {
    if (!reference.outcome.Clean()) return false;
    for (const auto& c : cuts) {
        if (!c.Clean()) return false;
    }
    for (const auto& s : duringRecovery) {
        if (!s.recovery.Clean()) return false;
    }
    return true;
}

namespace {

// `work(i)` for i below `count`, on `jobs` threads; the first exception ends
// the rest and is thrown again. A progress line goes to standard error when
// it is a terminal.
void SideBySide(size_t count, int jobs, const std::function<bool(size_t)>& work) {
    std::atomic<size_t> next{0};
    std::mutex progress;
    std::exception_ptr failure;
    CutProgress meter(stderr, count, isatty(STDERR_FILENO) != 0);
    auto worker = [&] {
        for (size_t i; (i = next++) < count;) {
            bool clean = true;
            try {
                clean = work(i);
            } catch (...) {
                const std::lock_guard<std::mutex> lock(progress);
                if (!failure) failure = std::current_exception();
                next = count;
                return;
            }
            const std::lock_guard<std::mutex> lock(progress);
            meter.CutDone(clean);
        }
    };
    std::vector<std::thread> workers;
    for (int j = 0; j < jobs; ++j) workers.emplace_back(worker);
    for (auto& w : workers) w.join();
    meter.Finish();
    if (failure) std::rethrow_exception(failure);
}

int JobsFor(const CampaignOptions& options, size_t work) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<int>(std::min<size_t>(
        options.jobs > 0 ? static_cast<size_t>(options.jobs) : cores, std::max<size_t>(1, work)));
}

// Two crash states with the same writes on the medium and the same flag are one.
std::string Signature(const CrashState& state, const Journal& journal) {
    std::vector<std::pair<size_t, size_t>> applied;
    for (size_t d : state.durable) applied.push_back({d, journal.events[d].bytes.size()});
    for (const auto& k : state.kept) applied.push_back({k.event, k.bytes});
    std::sort(applied.begin(), applied.end());
    std::string text = state.rebootFlag + "|";
    for (const auto& a : applied)
        text += std::to_string(a.first) + ":" + std::to_string(a.second) + ",";
    return text;
}

// What a cut's report shows: its "lost" state's recovery, and every finding
// of every state it leads to.
void FillCutFromStates(CutOutcome& cut, const std::vector<StateOutcome>& distinct,
                       const std::vector<size_t>& states) {
    const CutOutcome& lost = distinct[states.front()].recovery;
    const CutOutcome::LeadsTo first = cut.crashStates.front();
    cut.recordAfterCut = lost.recordAfterCut;
    cut.imagesAfterCut = lost.imagesAfterCut;
    cut.startsToRecover = lost.startsToRecover;
    cut.finished = lost.finished;
    cut.endAsUncut = lost.endAsUncut;
    cut.endDifference = lost.endDifference;
    cut.starts = lost.starts;
    cut.stateHash = distinct[states.front()].hash;
    for (size_t i = 0; i < states.size(); ++i) {
        const StateOutcome& s = distinct[states[i]];
        for (const auto& v : s.recovery.violations) {
            cut.violations.push_back(s.label + " (" + cut.crashStates[i].kind + ": " +
                                     cut.crashStates[i].persisted + "): " + v);
        }
        if (!s.recovery.sandboxFault.empty()) cut.sandboxFault = s.recovery.sandboxFault;
        cut.seconds += s.recovery.seconds / std::max(1, s.cuts);
    }
    (void)first;
}

// The device writes and flushes of a recovery's first start, numbered from 1.
std::shared_ptr<const Journal> FirstStartWrites(const Journal& record) {
    auto writes = std::make_shared<Journal>();
    for (const auto& e : record.events) {
        if (e.start != 1 || e.isRead) continue;
        writes->events.push_back(e);
        writes->events.back().number = static_cast<int64_t>(writes->events.size());
    }
    if (!record.flagAtStart.empty()) writes->flagAtStart = {record.flagAtStart.front()};
    return writes;
}

// Recoveries already run, by their first start: a crash state on which that
// start's every read returns the same bytes, and whose device after the
// start's writes is the same, recovers the same way from there on.
class Memo {
  public:
    void Keep(const StateBuilder& builder, const CrashState& state, const Journal& record,
              const CutOutcome& recovery, std::shared_ptr<const Journal> writes) {
        if (recovery.starts < 1 || !recovery.sandboxFault.empty()) return;
        Entry entry;
        entry.rebootFlag = state.rebootFlag;
        for (const auto& e : record.events) {
            if (e.start == 1) entry.firstStart.push_back(e);
        }
        StateBuilder::PageMap pages = builder.StatePages(state);
        // A start that does not replay over its own state (a read the record
        // missed) is no measure for others.
        if (!builder.Replays(entry.firstStart, pages)) return;
        entry.after = builder.HashOfPages(pages);
        entry.recovery = recovery;
        entry.writes = std::move(writes);
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(std::make_shared<const Entry>(std::move(entry)));
    }

    // The recovery of `state` from one already run; false when none fits.
    bool Recall(const StateBuilder& builder, const CrashState& state, CutOutcome& recovery,
                std::shared_ptr<const Journal>& writes) const {
        for (size_t i = 0;; ++i) {
            std::shared_ptr<const Entry> entry;
            {
                const std::lock_guard<std::mutex> lock(m_mutex);
                if (i >= m_entries.size()) break;
                entry = m_entries[i];
            }
            if (entry->rebootFlag != state.rebootFlag) continue;
            StateBuilder::PageMap pages = builder.StatePages(state);
            if (!builder.Replays(entry->firstStart, pages)) continue;
            if (builder.HashOfPages(pages) != entry->after) continue;
            recovery = entry->recovery;
            recovery.violations.erase(
                std::remove_if(
                    recovery.violations.begin(), recovery.violations.end(),
                    [](const std::string& v) { return v.rfind(kRightAfterTheCut, 0) == 0; }),
                recovery.violations.end());
            recovery.memoised = true;
            // No board of its own was laid out, so none is kept.
            recovery.boardFolder.clear();
            recovery.keptBoard.clear();
            recovery.keptFrames.clear();
            writes = entry->writes;
            return true;
        }
        return false;
    }

  private:
    struct Entry {
        std::string rebootFlag;
        std::vector<JournalEvent> firstStart;
        std::string after;
        CutOutcome recovery;
        std::shared_ptr<const Journal> writes;
    };
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<const Entry>> m_entries;
};

// A reader with a failing battery loses power again: a cut at every device
// write and flush of each distinct state's first recovery start, its crash
// states built from that start's record onto the state, at most
// --max-states of them, each recovered.
void CutDuringRecovery(const CutSetup& setup, const CampaignOptions& options,
                       const std::vector<CrashState>& first, const std::string& scratch,
                       CampaignResult& result) {
    const StateBuilder& builder = *result.reference.replay->builder;
    std::vector<std::unique_ptr<StateBuilder>> builders;
    std::vector<std::pair<size_t, CrashState>> states;  // builder, state
    std::set<std::string> seen;
    std::mt19937 random(options.seed + 1);
    for (size_t d = 0; d < result.distinct.size() && !result.maxStatesReached; ++d) {
        const StateOutcome& parent = result.distinct[d];
        if (!parent.firstStart || parent.firstStart->events.empty()) continue;
        const std::string base = scratch + "/base-" + parent.label;
        MakeFolders(base);
        builder.Write(first[d], base + "/emmc");
        for (const std::string role : {"p1", "p2"}) {
            if (Resolves(base + "/emmc." + role)) {
                CopySparse(base + "/emmc." + role, base + "/" + role);
                RemoveTree(base + "/emmc." + role);
            }
        }
        builders.push_back(std::make_unique<StateBuilder>(*parent.firstStart, builder.Map(), base));
        const StateBuilder& here = *builders.back();
        const auto events = static_cast<int64_t>(parent.firstStart->events.size());
        for (int64_t cut = 1; cut <= events && !result.maxStatesReached; ++cut) {
            for (const CrashState& state :
                 StatesAtCut(*parent.firstStart, cut, options.states, random)) {
                const std::string hash = here.Hash(state);
                if (!seen.insert(parent.hash + hash).second) continue;
                if (states.size() >= options.maxStates) {
                    result.maxStatesReached = true;
                    break;
                }
                StateOutcome outcome;
                outcome.label = parent.label + "." + std::to_string(states.size() + 1);
                outcome.hash = hash;
                outcome.firstCut = cut;
                outcome.kind = state.kind;
                outcome.persisted = state.Persisted(*parent.firstStart);
                outcome.cuts = 1;
                outcome.rebootFlag = state.rebootFlag;
                outcome.parent = parent.label;
                outcome.replayLabel = outcome.label;
                result.duringRecovery.push_back(outcome);
                states.push_back({builders.size() - 1, state});
            }
        }
    }
    SideBySide(states.size(), result.jobs, [&](size_t i) {
        StateOutcome& state = result.duringRecovery[i];
        const std::string folder = scratch + "/" + state.label;
        MakeFolders(folder);
        builders[states[i].first]->Write(states[i].second, folder + "/emmc.img");
        StartPoint from;
        from.image = folder + "/emmc.img";
        from.rebootFlag = states[i].second.rebootFlag;
        from.afterCut = true;
        from.label = state.label;
        state.recovery = RunOnFreshBoard(setup, result.reference, PowerCutPlan{},
                                         "recovery of " + state.label, from);
        RemoveTree(folder);
        return state.recovery.Clean();
    });
    result.recoveries += static_cast<int>(states.size());
}

void ReplayCuts(const CutSetup& setup, const CampaignOptions& options,
                const std::vector<PowerCutPlan>& plans, const std::string& scratch,
                CampaignResult& result) {
    const Journal& journal = *result.reference.replay->journal;
    const StateBuilder& builder = *result.reference.replay->builder;
    std::mt19937 random(options.seed);
    std::map<std::string, size_t> bySignature, byHash;
    std::vector<CrashState> first;
    std::vector<std::vector<size_t>> statesOfCut(plans.size());
    result.cuts.resize(plans.size());
    for (size_t i = 0; i < plans.size(); ++i) {
        CutOutcome& cut = result.cuts[i];
        cut.plan = plans[i];
        const std::vector<CrashState> states =
            StatesAtCut(journal, plans[i].write, options.states, random);
        if (states.empty()) continue;
        const JournalEvent& at = journal.events[static_cast<size_t>(plans[i].write - 1)];
        cut.happened = true;
        cut.what = DescribeEvent(at);
        cut.cutStart = at.start;
        cut.writesLost = static_cast<int64_t>(states.front().unflushed);
        for (const CrashState& state : states) {
            ++result.crashStates;
            const std::string signature = Signature(state, journal);
            auto known = bySignature.find(signature);
            size_t index = 0;
            if (known != bySignature.end()) {
                index = known->second;
            } else {
                const std::string hash = builder.Hash(state);
                auto same = byHash.find(hash);
                if (same != byHash.end()) {
                    index = same->second;
                } else {
                    index = result.distinct.size();
                    StateOutcome outcome;
                    outcome.label = "S" + std::to_string(index + 1);
                    outcome.hash = hash;
                    outcome.firstCut = plans[i].write;
                    outcome.kind = state.kind;
                    outcome.persisted = state.Persisted(journal);
                    outcome.rebootFlag = state.rebootFlag;
                    outcome.replayLabel = outcome.label;
                    result.distinct.push_back(outcome);
                    first.push_back(state);
                    byHash[hash] = index;
                }
                bySignature[signature] = index;
            }
            ++result.distinct[index].cuts;
            statesOfCut[i].push_back(index);
            cut.crashStates.push_back(
                {result.distinct[index].label, state.kind, state.Persisted(journal)});
        }
    }
    if (!options.replayState.empty()) {
        for (size_t d = 0; d < result.distinct.size(); ++d) {
            const StateOutcome& s = result.distinct[d];
            if (s.label != options.replayState && s.hash != options.replayState) continue;
            builder.Write(first[d], options.emmcOut);
            result.replayWritten = s.label + " (" + s.hash + "): the cut at write " +
                                   std::to_string(s.firstCut) + ", " + s.kind + ": " + s.persisted +
                                   "; reboot flag " + s.rebootFlag;
            return;
        }
        throw UsageError("--replay", "no crash state " + options.replayState + " in this campaign");
    }
    result.jobs = JobsFor(options, result.distinct.size());
    fputs(CutsIntro(plans.size(), result.cutsInAll,
                    options.shard.Whole() ? "" : options.shard.Describe(), result.jobs,
                    result.reference.outcome.seconds)
              .c_str(),
          stderr);
    fprintf(stderr,
            "inksim cuts: %zu cuts, %lld crash states (%s), %zu distinct to recover, %d boards "
            "side by side\n",
            plans.size(), static_cast<long long>(result.crashStates),
            options.states.Describe().c_str(), result.distinct.size(), result.jobs);
    Memo memo;
    std::atomic<int> memoised{0};
    const std::vector<Section> sections = PackageSections(setup.package);
    // The "lost" states first: the others mostly differ from them only in
    // writes that their recovery overwrites unread, and can take their runs.
    std::vector<size_t> order;
    for (int phase = 0; phase < 2; ++phase) {
        for (size_t d = 0; d < result.distinct.size(); ++d) {
            if ((result.distinct[d].kind == "lost") == (phase == 0)) order.push_back(d);
        }
    }
    const size_t lostStates =
        static_cast<size_t>(std::count_if(result.distinct.begin(), result.distinct.end(),
                                          [](const StateOutcome& d) { return d.kind == "lost"; }));
    auto recover = [&](size_t d) {
        StateOutcome& state = result.distinct[d];
        const std::string folder = scratch + "/" + state.label;
        MakeFolders(folder);
        builder.Write(first[d], folder + "/emmc.img");
        if (options.memo && memo.Recall(builder, first[d], state.recovery, state.firstStart)) {
            // What the cut left is this state's own; the rest is the start's.
            const StateFiles files(folder + "/emmc.img", builder.SeparatePartitions(),
                                   builder.Sectors());
            EmmcCopy before;
            before.Adopt(files.Emmc(), result.reference.folder + "/start");
            CheckRightAfterTheCut(
                files, sections, before,
                VersionsOf(result.reference.folder + "/start/emmc", builder.Sectors()),
                state.recovery);
            state.recovery.stateHash = state.hash;
            state.recovery.boardFolder.clear();
            ++memoised;
        } else {
            Journal record;
            StartPoint from;
            from.image = folder + "/emmc.img";
            from.rebootFlag = first[d].rebootFlag;
            from.afterCut = true;
            from.label = state.label;
            from.record = options.memo || options.depth >= 2 ? &record : nullptr;
            state.recovery =
                RunOnFreshBoard(setup, result.reference, PowerCutPlan{},
                                "recovery of " + from.label, from, &options.keeping, from.label);
            state.firstStart = FirstStartWrites(record);
            if (options.memo) {
                memo.Keep(builder, first[d], record, state.recovery, state.firstStart);
            }
        }
        RemoveTree(folder);
        return state.recovery.Clean();
    };
    for (int phase = 0; phase < 2; ++phase) {
        const size_t from = phase == 0 ? 0 : lostStates;
        const size_t count = phase == 0 ? lostStates : order.size() - lostStates;
        SideBySide(count, result.jobs, [&](size_t i) { return recover(order[from + i]); });
    }
    result.memoised = memoised;
    result.recoveries = static_cast<int>(result.distinct.size()) - result.memoised;
    if (options.depth >= 2) CutDuringRecovery(setup, options, first, scratch, result);
    for (size_t i = 0; i < plans.size(); ++i) {
        if (!statesOfCut[i].empty())
            FillCutFromStates(result.cuts[i], result.distinct, statesOfCut[i]);
    }
}

void RerunCuts(const CutSetup& setup, const CampaignOptions& options,
               const std::vector<PowerCutPlan>& plans, CampaignResult& result) {
    result.cuts.resize(plans.size());
    result.jobs = JobsFor(options, plans.size());
    fputs(CutsIntro(plans.size(), result.cutsInAll,
                    options.shard.Whole() ? "" : options.shard.Describe(), result.jobs,
                    result.reference.outcome.seconds)
              .c_str(),
          stderr);
    SideBySide(plans.size(), result.jobs, [&](size_t i) {
        result.cuts[i] =
            RunOnFreshBoard(setup, result.reference, plans[i], "cut " + plans[i].Describe(), {},
                            &options.keeping, CutFolderName(plans[i]));
        return result.cuts[i].Clean();
    });
    for (const auto& c : result.cuts) result.crashStates += c.happened ? 1 : 0;
    result.recoveries = static_cast<int>(plans.size());
}

}  // namespace

CampaignResult RunCampaign(const CutSetup& setup, const CampaignOptions& options) {
    const auto began = std::chrono::steady_clock::now();
    CampaignResult result;
    result.began = std::time(nullptr);
    const std::string scratch = TempFolder();
    struct Cleanup {
        std::string folder;
        ~Cleanup() {
            try {
                RemoveTree(folder);
            } catch (...) {
            }
        }
    } cleanup{scratch};
    // The cuts are counted on the uncut run: until it ends, this is all to say.
    fputs("inksim cuts: the uncut run first, to count the cuts\n", stderr);
    result.reference = RunReference(setup, scratch + "/uncut", options.keeping);
    const std::vector<PowerCutPlan> all = CampaignCuts(setup.kind, result.reference, options);
    const std::vector<PowerCutPlan> plans = ShardOf(all, options.shard);
    result.cutsInAll = all.size();
    result.shard = options.shard;
    result.states = options.states;
    result.depth = options.depth;
    result.replayed =
        !options.rerun && result.reference.replay && result.reference.replay->builder != nullptr;
    if (!result.replayed && !options.replayState.empty()) {
        throw UsageError("--replay",
                         "crash states are built from the record of the sandbox's "
                         "uncut run, not with --rerun or on the emulated board");
    }
    if (result.replayed) {
        ReplayCuts(setup, options, plans, scratch, result);
    } else {
        result.states = StatesChoice{StatesMode::Lost, 0};
        RerunCuts(setup, options, plans, result);
    }
    result.seconds = SecondsSince(began);
    return result;
}

namespace {

// A merged campaign's state is replayed in the shard that found it: "--shard 2/4 ".
std::string ShardOption(int shard, size_t shards) {
    return shard > 0 ? "--shard " + Shard{shard, static_cast<int>(shards)}.Describe() + " " : "";
}

// The distinct crash states with findings, and the figures of the exploration.
std::string CrashStatesSummary(const CampaignResult& result) {
    std::ostringstream out;
    for (const auto& s : result.duringRecovery) {
        if (s.recovery.Clean()) continue;
        out << "crash state " << s.label << " (" << s.hash << "): the first recovery start of "
            << s.parent << " cut at its write " << s.firstCut << ", " << s.kind << ": "
            << s.persisted << "; reboot flag " << s.rebootFlag << "\n";
        for (const auto& v : s.recovery.violations) out << "  VIOLATION: " << v << "\n";
    }
    if (!result.duringRecovery.empty() || result.maxStatesReached) {
        out << "cuts during recovery (--depth 2): " << result.duringRecovery.size()
            << " distinct crash states, each recovered"
            << (result.maxStatesReached ? "; the exploration stopped at --max-states" : "") << "\n";
    }
    for (const auto& s : result.distinct) {
        if (s.recovery.Clean()) continue;
        out << "crash state " << s.label << " (" << s.hash << "): from the cut at write "
            << s.firstCut << ", " << s.kind << ": " << s.persisted << "; reboot flag "
            << s.rebootFlag << "; " << Count(static_cast<size_t>(s.cuts), "cut")
            << (s.cuts == 1 ? " leads" : " lead") << " to it; replay it with "
            << ShardOption(s.shard, result.shardCommands.size()) << "--replay " << s.replayLabel
            << " --emmc-out IMAGE\n";
    }
    out << "crash states (" << result.states.Describe()
        << (result.replayed ? ", replayed" : ", rerun") << "): " << result.crashStates << " over "
        << Count(result.cuts.size(), "cut") << ", "
        << (result.replayed ? result.distinct.size() : static_cast<size_t>(result.crashStates))
        << " distinct, " << result.recoveries
        << (result.recoveries == 1 ? " recovery" : " recoveries") << " run, " << result.memoised
        << " taken from one already run; " << Fixed(result.seconds, 1) << " s\n";
    return out.str();
}

}  // namespace

std::string FormatCampaign(const CutSetup& setup, const CampaignResult& result) {
    std::ostringstream out;
    const CutOutcome& uncut = result.reference.outcome;
    out << "=== inksim cuts: " << (setup.factory ? "factory install" : "field update") << " of "
        << setup.package << ", on "
        << (setup.kind == ReaderKind::Sandbox ? "the device sandbox" : "the emulated board")
        << " ===\n";
    out << "uncut run: " << Count(static_cast<size_t>(uncut.starts), "start") << ", "
        << Fixed(uncut.startSeconds, 1) << " s";
    if (uncut.powerEvents >= 0) out << ", " << uncut.powerEvents << " device writes and flushes";
    out << "\n";
    for (const auto& v : uncut.violations) out << "VIOLATION in the uncut run: " << v << "\n";
    if (!uncut.keptBoard.empty()) out << "the uncut run's board kept: " << uncut.keptBoard << "\n";
    if (!uncut.keptFrames.empty()) out << "the uncut run's frames: " << uncut.keptFrames << "\n";

    size_t cutWidth = 4, doingWidth = 7;
    for (const auto& c : result.cuts) {
        cutWidth = std::max(cutWidth, CutsColumn(c).size());
        doingWidth = std::max(doingWidth, std::min<size_t>(c.doing.size(), 40));
    }
    out << Padded("cut", cutWidth) << "  start  " << Padded("console", doingWidth)
        << "  lost  recover  end         images right after the cut\n";
    int recovered = 0, withFindings = 0, mostStarts = 0, sumStarts = 0, came = 0;
    for (const auto& c : result.cuts) {
        const std::string doing = c.doing.size() > 40 ? c.doing.substr(0, 37) + "..." : c.doing;
        out << Padded(CutsColumn(c), cutWidth) << "  "
            << Padded(c.happened ? std::to_string(c.cutStart) : "-", 5) << "  "
            << Padded(doing, doingWidth) << "  "
            << Padded(c.writesLost >= 0 ? std::to_string(c.writesLost) : "-", 4) << "  "
            << Padded(c.happened ? std::to_string(c.startsToRecover) : "-", 7) << "  "
            << Padded(c.endAsUncut ? "as uncut" : "DIFFERS", 10) << "  "
            << (c.happened ? ImagesText(c.imagesAfterCut) : "") << "\n";
        if (c.happened) {
            out << Padded("", cutWidth) << "  at: " << c.what << "\n"
                << Padded("", cutWidth) << "  record: " << RecordText(c.recordAfterCut) << "\n";
        }
        if (!c.crashStates.empty()) {
            std::string states;
            for (const auto& s : c.crashStates) {
                states += (states.empty() ? "" : ", ") + s.state + " " + s.kind;
            }
            out << Padded("", cutWidth) << "  crash states: " << states << "\n";
        }
        for (const auto& v : c.violations)
            out << Padded("", cutWidth) << "  VIOLATION: " << v << "\n";
        if (!c.sandboxFault.empty())
            out << Padded("", cutWidth) << "  SANDBOX FAULT (twice): " << c.sandboxFault << "\n";
        if (!c.keptBoard.empty())
            out << Padded("", cutWidth) << "  board kept: " << c.keptBoard << "\n";
        if (!c.keptFrames.empty())
            out << Padded("", cutWidth) << "  frames: " << c.keptFrames << "\n";
        if (c.Clean())
            ++recovered;
        else
            ++withFindings;
        if (c.happened) {
            ++came;
            sumStarts += c.startsToRecover;
            mostStarts = std::max(mostStarts, c.startsToRecover);
        }
    }
    out << Count(result.cuts.size(), "cut") << ": " << recovered
        << " ended as the uncut run with the record "
        << "true at every step, " << withFindings << " with violations; starts to recover: mean "
        << Fixed(came > 0 ? double(sumStarts) / came : 0, 2) << ", at most " << mostStarts << "; "
        << Fixed(result.seconds, 1) << " s on " << result.jobs << " board"
        << (result.jobs == 1 ? "" : "s side by side") << "\n";
    out << CrashStatesSummary(result);
    out << (result.Clean() ? "no violation\n" : "VIOLATIONS FOUND\n");
    return out.str();
}

namespace {

tools::Json RecordJson(const VersionView& view) {
    tools::Json j;
    j["readable"] = view.read;
    j["present"] = view.read && view.block.hasInfo;
    tools::Json versions = tools::Json::object();
    for (const auto& kind : inkflash::kModuleKinds) {
        versions[kind.tag] = view.block.versions[static_cast<int>(kind.kind)];
    }
    j["versions"] = versions;
    return j;
}

tools::Json OutcomeJson(const CutOutcome& c) {
    tools::Json j;
    j["cut"] = c.plan.Describe();
    j["kind"] = c.plan.kind == PowerCutPlan::Kind::Write  ? "write"
                : c.plan.kind == PowerCutPlan::Kind::Time ? "time"
                                                          : "none";
    if (c.plan.kind == PowerCutPlan::Kind::Write) j["atWrite"] = c.plan.write;
    if (c.plan.kind == PowerCutPlan::Kind::Time) j["atSeconds"] = c.plan.seconds;
    j["happened"] = c.happened;
    if (c.happened) {
        j["start"] = c.cutStart;
        j["what"] = c.what;
        j["console"] = c.doing;
        if (c.writesLost >= 0) j["writesLost"] = c.writesLost;
        j["recordAfterCut"] = RecordJson(c.recordAfterCut);
        tools::Json images = tools::Json::object();
        for (const auto& s : c.imagesAfterCut) images[s.kind] = s.state;
        j["imagesAfterCut"] = images;
        j["startsToRecover"] = c.startsToRecover;
    }
    j["starts"] = c.starts;
    j["finished"] = c.finished;
    j["endAsUncut"] = c.endAsUncut;
    if (!c.endDifference.empty()) j["endDifference"] = c.endDifference;
    j["violations"] = c.violations;
    if (!c.sandboxFault.empty()) j["sandboxFault"] = c.sandboxFault;
    if (!c.stateHash.empty()) j["stateHash"] = c.stateHash;
    if (c.memoised) j["memoised"] = true;
    if (!c.crashStates.empty()) {
        j["crashStates"] = tools::Json::array();
        for (const auto& s : c.crashStates) {
            j["crashStates"].push_back(
                {{"state", s.state}, {"kind", s.kind}, {"persisted", s.persisted}});
        }
    }
    if (!c.keptBoard.empty()) j["keptBoard"] = c.keptBoard;
    if (!c.keptFrames.empty()) j["keptFrames"] = c.keptFrames;
    j["seconds"] = c.seconds;
    return j;
}

}  // namespace

tools::Json CutOutcomeJson(const CutOutcome& outcome) {
    return OutcomeJson(outcome);
}

std::string CampaignJson(const CutSetup& setup, const CampaignResult& result) {
    tools::Json j;
    j["formatVersion"] = kJsonFormatVersion;
    j["package"] = setup.package;
    j["factory"] = setup.factory;
    j["backend"] = setup.kind == ReaderKind::Sandbox ? "sandbox" : "board";
    j["clean"] = result.Clean();
    j["seconds"] = result.seconds;
    j["jobs"] = result.jobs;
    j["began"] = IsoTime(result.began);
    j["shard"] = {{"index", result.shard.index}, {"count", result.shard.count}};
    j["cutsInAll"] = result.cutsInAll;
    tools::Json uncut = OutcomeJson(result.reference.outcome);
    if (result.reference.outcome.powerEvents >= 0) {
        uncut["powerEvents"] = result.reference.outcome.powerEvents;
    }
    uncut["startSeconds"] = result.reference.outcome.startSeconds;
    j["uncut"] = uncut;
    j["cuts"] = tools::Json::array();
    for (const auto& c : result.cuts) j["cuts"].push_back(OutcomeJson(c));
    j["states"] = result.states.Describe();
    j["replayed"] = result.replayed;
    j["crashStateCount"] = result.crashStates;
    j["distinctStateCount"] =
        result.replayed ? static_cast<int64_t>(result.distinct.size()) : result.crashStates;
    j["recoveries"] = result.recoveries;
    j["memoised"] = result.memoised;
    j["maxStatesReached"] = result.maxStatesReached;
    j["depth"] = result.depth;
    j["command"] = result.command;
    j["statesDuringRecovery"] = tools::Json::array();
    for (const auto& d : result.duringRecovery) {
        tools::Json state = {
            {"state", d.label},          {"hash", d.hash}, {"parent", d.parent},
            {"atWrite", d.firstCut},     {"kind", d.kind}, {"persisted", d.persisted},
            {"rebootFlag", d.rebootFlag}};
        state["recovery"] = OutcomeJson(d.recovery);
        j["statesDuringRecovery"].push_back(state);
    }
    j["distinctStates"] = tools::Json::array();
    for (const auto& d : result.distinct) {
        tools::Json state = {{"state", d.label},          {"hash", d.hash},
                             {"firstCut", d.firstCut},    {"kind", d.kind},
                             {"persisted", d.persisted},  {"cuts", d.cuts},
                             {"rebootFlag", d.rebootFlag}};
        state["recovery"] = OutcomeJson(d.recovery);
        j["distinctStates"].push_back(state);
    }
    return tools::DumpJson(j) + "\n";
}

}  // namespace inksim
