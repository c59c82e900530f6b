// `inksim --board demo` on the emulated reader, checked on the host: the
// report of a factory install and a two-start field update, the eMMC image
// byte for byte, the panel's frames, and the same run in the device sandbox
// against it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/ModuleKinds.h"
#include "storage/InfoBlock.h"
#include "tests/common/PerKind.h"
#include "tests/tools/inksim_demo_checks.h"
#include "tools/inksim/EmmcPlaces.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/Png.h"
#include "tools/inksim/Subprocess.h"

namespace {

using inkflash::ModuleKind;
using inksim::DosPartition;
using inksim::FolderEntries;
using inksim::ReadFile;
using inksim::ReadPng;
using inksim::ReadRange;

const std::string kDir = BOARD_DEMO_DIR;
const std::string kDemo = kDir + "/demo";
const std::string kEmmc = kDemo + "/emmc.img";
constexpr uint64_t kBytes = 32ull << 20;
constexpr uint64_t kSectors = kBytes / 512;
// The field update's versions: boot, kernel and file system at 2.
constexpr inkflash::test::PerKind<int32_t> kFinalVersions = {2, 1, 1, 1, 1, 2, 1, 2};

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::vector<DosPartition> Table() {
    return inksim::ParseDosTable(ReadRange(kEmmc, 0, 512));
}

std::string Image(const inkflash::ModuleKindInfo& kind) {
    const int32_t version = kFinalVersions[static_cast<int>(kind.kind)];
    return ReadFile(kDemo + "/images/" + kind.tag + "-" + std::to_string(version) + ".bin");
}

uint64_t ImageOffset(const inkflash::ModuleKindInfo& kind) {
    if (kind.kind == ModuleKind::FileSystem) return Table().at(1).start * 512;
    return kBytes - kind.offsetFromEnd;
}

// The demo's report on an eMMC of `sectors` sectors: a factory install in one
// start, then a field update whose first start writes the new boot image and
// takes the mid-update reboot, and whose second start finishes.
void ExpectDemoReport(const std::string& report, uint64_t sectors) {
    const std::string parts[] = {
        "updater: 1 /mnt/updatesd/factory.img\n"
        "start 1: exit 1, no reboot, LED 3, reboot flag 0, ",
        "  tools:   mbr -f /dev/mmcblk0 -s " + std::to_string(sectors) + " -w\n",
        "version record before: absent (no \"boot\" tag): boot 0 hard 0 oem 0 rckn 0 rcfs 0 "
        "kn 0 logo 0 fs 0\n"
        "version record after:  present: boot 1 hard 1 oem 1 rckn 1 rcfs 1 kn 1 logo 1 fs 1\n"
        "starts: 1, ",
        "updater: 0 /mnt/updatesd/update.img\n"
        "start 1: exit 0, reboot, LED 5, reboot flag 1, ",
        "start 2: exit 1, reboot, LED 5, reboot flag 0, ",
        "version record after:  present: boot 2 hard 1 oem 1 rckn 1 rcfs 1 kn 2 logo 1 fs 2\n"
        "starts: 2, ",
        "\nUpdating Version...\n",  // the mid-update version save
    };
    for (const auto& part : parts) {
        EXPECT_NE(report.find(part), std::string::npos) << "missing: " << part;
    }
}

TEST(BoardDemo, ReportsAFactoryInstallAndATwoStartFieldUpdate) {
    const std::string report = ReadFile(kDir + "/report");
    ExpectDemoReport(report, kSectors);
    for (const char* part : {
             "=== inksim report: factory install ===\nreader:  emulated board (qemu-system-arm "
             "vexpress-a9, linux-image-",
             // mkdosfs is a recorded stand-in on the board; the sandbox runs the host's own.
             "  tools:   mbr -f /dev/mmcblk0 -s 65536 -w\n"
             "           mkdosfs /dev/mmcblk0p1\n"
             "           update-wf /mnt/updatesd/demo.wbf /mnt/updatesd/demo.info\n",
             "start 1: exit 0, reboot, LED 5, reboot flag 1, 4 refreshes\n"
             "  tools:   update-wf /mnt/updatesd/demo.wbf /mnt/updatesd/demo.info\n"
             "           reboot\n"
             "  eMMC:    version record  sector 63483         1 of 512 bytes changed\n"
             "           boot            sectors 64974-65535  ",
         }) {
        EXPECT_TRUE(Contains(report, part)) << "missing: " << part;
    }
}

// --kernel-log: every boot's whole kernel log, not only its warnings.
TEST(BoardDemo, KeepsEachBootsWholeKernelLog) {
    EXPECT_EQ(FolderEntries(kDir + "/kernel"),
              (std::vector<std::string>{"start-01.log", "start-02.log", "start-03.log"}));
    for (const auto& name : FolderEntries(kDir + "/kernel")) {
        const std::string log = ReadFile(kDir + "/kernel/" + name);
        EXPECT_TRUE(Contains(log, "Booting Linux on physical CPU 0x0")) << name;
        EXPECT_TRUE(Contains(log, "mmcblk0: p1 p2") || name == "start-01.log") << name;
    }
}

TEST(BoardDemo, BothRunsFinishAsAnUpdateFinishes) {
    const std::string report = ReadFile(kDir + "/report");
    size_t verdicts = 0;
    const std::string verdict = "\nverdict: finished\n";
    for (size_t at = 0; (at = report.find(verdict, at)) != std::string::npos; ++at) ++verdicts;
    EXPECT_EQ(verdicts, 2u) << report;
}

TEST(BoardDemo, PartitionTableIsTheBoardsLayout) {
    const std::vector<DosPartition> table = Table();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].type, 0x0c);
    EXPECT_EQ(table[0].start, 2048u);
    EXPECT_EQ(table[0].sectors, 6144u);
    EXPECT_EQ(table[1].type, 0x83);
    EXPECT_EQ(table[1].start, 8192u);
    EXPECT_EQ(table[1].start + table[1].sectors, kSectors - inkflash::kReservedSectors);
    EXPECT_EQ(ReadRange(kEmmc, 440, 4), "FKNI") << "the fixed disk identifier";
}

TEST(BoardDemo, FirstPartitionIsAFatFileSystemThatFsckAccepts) {
    const DosPartition p1 = Table().at(0);
    const std::string fat = kDir + "/p1.fat";
    inksim::WriteFile(fat, ReadRange(kEmmc, p1.start * 512, p1.sectors * 512));
    const inksim::SubprocessResult fsck = inksim::RunSubprocess({"fsck.fat", "-n", fat});
    EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;
}

TEST(BoardDemo, VersionRecordHoldsTheFieldUpdatesVersions) {
    const std::string record =
        ReadRange(kEmmc, (kSectors - inkflash::kVersionRecordSectorFromEnd) * 512,
                  inkflash::kVersionRecordSize);
    ASSERT_EQ(record.size(), static_cast<size_t>(inkflash::kVersionRecordSize));
    EXPECT_EQ(record.substr(0, 4), "boot");
    int32_t versions[inkflash::kModuleKindCount];
    inkflash::DecodeVersions(reinterpret_cast<const unsigned char*>(record.data()), versions);
    EXPECT_EQ(std::vector<int32_t>(versions, versions + inkflash::kModuleKindCount),
              std::vector<int32_t>(std::begin(kFinalVersions), std::end(kFinalVersions)));
}

// Everything but the FAT file system and the version record is known: the
// table, every image at its place, zero everywhere else.
TEST(BoardDemo, EmmcHoldsEveryImageAtItsPlaceAndZeroElsewhere) {
    const std::string emmc = ReadFile(kEmmc);
    ASSERT_EQ(emmc.size(), kBytes);
    std::string expected(kBytes, '\0');
    const DosPartition p1 = Table().at(0);
    expected.replace(0, 512, emmc, 0, 512);
    expected.replace(p1.start * 512, p1.sectors * 512, emmc, p1.start * 512, p1.sectors * 512);
    const uint64_t record = (kSectors - inkflash::kVersionRecordSectorFromEnd) * 512;
    expected.replace(record, inkflash::kVersionRecordSize, emmc, record,
                     inkflash::kVersionRecordSize);
    for (const auto& kind : inkflash::kModuleKinds) {
        const std::string image = Image(kind);
        ASSERT_FALSE(image.empty()) << kind.tag;
        EXPECT_TRUE(emmc.compare(ImageOffset(kind), image.size(), image) == 0)
            << kind.label << " is not at byte " << ImageOffset(kind);
        expected.replace(ImageOffset(kind), image.size(), image);
    }
    for (const auto& place : inksim::WholeEmmcPlaces(kEmmc, kSectors, Table())) {
        EXPECT_TRUE(
            emmc.compare(place.offset, place.length, expected, place.offset, place.length) == 0)
            << place.name << " (" << place.where << ") differs from what the demo leaves";
    }
}

std::string Frame(const std::string& name) {
    return kDemo + "/frames/" + name;
}

TEST(BoardDemo, BothRunsEndWithTheEndBannerOnThePanel) {
    for (const char* run : {"1-factory", "2-field"}) {
        const inksim::RgbImage panel = ReadPng(Frame(std::string(run) + "/final.png"));
        EXPECT_EQ(panel.width, 608) << run;
        inksim_test::ExpectEndBanner(panel, run);
    }
}

TEST(BoardDemo, TheLastFrameBeforeTheMidUpdateRebootShowsItsNotice) {
    inksim_test::ExpectMidUpdateNotice(Frame("2-field"));
}

// Each start's console as inksim shows it: the lines under each heading
// "=== TITLE, start N: updater ARGS ===", up to the next heading.
std::vector<std::string> Consoles(const std::string& output) {
    std::vector<std::string> consoles;
    bool inside = false;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("=== ", 0) == 0) {
            inside = line.find(", start ") != std::string::npos;
            if (inside) consoles.emplace_back();
        } else if (inside) {
            consoles.back() += line + "\n";
        }
    }
    return consoles;
}

// The demo's packages, card and eMMC size in the device sandbox, as root
// (run-demo ran them): a factory install, then the field update, on one image.
class SameAsInTheSandbox : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "the sandbox's partitions are views of its image as root";
    }
};

TEST_F(SameAsInTheSandbox, TheUpdaterSaysTheSameStartByStart) {
    const std::vector<std::string> board = Consoles(ReadFile(kDir + "/report"));
    const std::vector<std::string> sandbox = Consoles(ReadFile(kDir + "/sandbox-report"));
    ASSERT_EQ(board.size(), 3u);
    ASSERT_EQ(sandbox.size(), board.size());
    for (size_t i = 0; i < board.size(); ++i) EXPECT_EQ(board[i], sandbox[i]) << "start " << i + 1;
}

// The FAT file system takes the device's geometry and the partition's start
// from the kernel, and a fresh volume number; the table's CHS fields the
// geometry too. The rest is byte for byte the same.
TEST_F(SameAsInTheSandbox, TheEmmcIsTheSameButForTheGeometry) {
    const std::string board = ReadFile(kEmmc);
    const std::string sandbox = ReadFile(kDir + "/sandbox-emmc.img");
    ASSERT_EQ(sandbox.size(), board.size());
    const std::vector<DosPartition> table = Table();
    const std::vector<DosPartition> sandboxTable = inksim::ParseDosTable(sandbox.substr(0, 512));
    ASSERT_EQ(sandboxTable.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(sandboxTable[i].type, table[i].type);
        EXPECT_EQ(sandboxTable[i].start, table[i].start);
        EXPECT_EQ(sandboxTable[i].sectors, table[i].sectors);
    }
    const uint64_t p1End = (table.at(0).start + table.at(0).sectors) * 512;
    EXPECT_TRUE(board.compare(512, table.at(0).start * 512 - 512, sandbox, 512,
                              table.at(0).start * 512 - 512) == 0)
        << "before partition 1";
    for (const auto& place : inksim::WholeEmmcPlaces(kEmmc, kSectors, table)) {
        if (place.offset < p1End) continue;
        EXPECT_TRUE(
            board.compare(place.offset, place.length, sandbox, place.offset, place.length) == 0)
            << place.name << " (" << place.where << ")";
    }
}

}  // namespace
