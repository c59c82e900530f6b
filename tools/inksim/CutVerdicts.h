// The verdicts of a run against the uncut one: what became of each image of
// the package, what the version record may name, where the run must end,
// and how an end state differs from the uncut run's.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/ModuleKinds.h"
#include "tools/inkpkg/Plan.h"
#include "tools/inksim/Backend.h"
#include "tools/inksim/Campaign.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/InksimError.h"

namespace inksim {

// The section of each kind that the updater takes: the last whole one.
// Its bytes stay in the package: an image may be as large as the eMMC's room.
struct Section {
    const inkflash::ModuleKindInfo* kind;
    int32_t version;
    std::string package;
    uint64_t position = 0, size = 0;
};

std::vector<Section> PackageSections(const std::string& package);

// Where a kind's image lies among the eMMC's files; empty file: nowhere yet
// (no partition table names the second partition).
struct Located {
    std::string file;
    uint64_t offset = 0;
};

Located PartitionStart(const EmmcFiles& files, int number);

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
                                    const EmmcCopy& before);

// The record may name a version of the package only for an image wholly on
// the eMMC, unless it named that version before the run began.
std::vector<std::string> BrokenRecord(const std::vector<Section>& sections,
                                      const VersionView& before, const VersionView& now,
                                      const std::vector<ImageState>& states);

// Where the run must end, whatever the uncut run did: every kind that the
// update rules write over the starts the package takes is named in the
// record at the version they leave, and whole at its place unless a later
// image of the plan overwrites that place.
std::vector<std::string> ShortOfThePlan(const std::vector<inkpkg::StartPlan>& plan,
                                        const std::vector<Section>& sections,
                                        const VersionView& now,
                                        const std::vector<ImageState>& states);

// The starts the package takes from the eMMC the run began with.
std::vector<inkpkg::StartPlan> PlanOf(const CutSetup& setup, const Backend& backend,
                                      const EmmcCopy& before, const VersionView& recordBefore);

std::string LastConsoleLine(const std::string& transcript);

// The board's eMMC files and the reboot flag, as the uncut run's end.
void SaveEnd(const Backend& backend, const std::string& rebootFlag, const std::string& folder);
// Empty when the end equals the reference's (its end in `reference`).
std::string EndDifference(const Backend& backend, const std::string& rebootFlag,
                          const std::string& reference, bool factory);
// A factory install leaves a clean FAT on the first partition: "" when it does.
std::string FatFinding(const Backend& backend, const std::string& scratch);

// The version record of an eMMC image file.
VersionView VersionsOf(const std::string& file, uint64_t sectors);

// The start of the findings of the state a cut left (a memoised recovery
// takes them from its own state, not the remembered one).
constexpr const char* kRightAfterTheCut = "right after the cut: ";

// The record and the images right after a cut, and what the record claims
// of them: as the state's files show them, or as they were found.
void TellRightAfterTheCut(const std::vector<Section>& sections, const VersionView& recordBefore,
                          const VersionView& now, std::vector<ImageState> images,
                          CutOutcome& outcome);
void CheckRightAfterTheCut(const Backend& backend, const std::vector<Section>& sections,
                           const EmmcCopy& before, const VersionView& recordBefore,
                           CutOutcome& outcome);

// A crash state's eMMC files, looked at without a board.
class StateFiles : public Backend {
  public:
    StateFiles(std::string image, bool separatePartitions, uint64_t sectors)
        : m_image(std::move(image)), m_separate(separatePartitions), m_sectors(sectors) {}
    const BackendCapabilities& Capabilities() const override { return NoCapabilities(); }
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

}  // namespace inksim
