// inkpkg against the real updater on a simulated board: a package made by
// inkpkg create is indexed by the updater at the offsets inkpkg list prints,
// inkpkg plan agrees with what the updater then writes, stores and reboots
// for, start by start, and inkpkg info reads the block the updater left.
#include "tests/support/Board.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <sstream>

#include "tests/support/Files.h"
#include "tests/tools/ToolTestSupport.h"
#include "tests/update/UpdaterHarness.h"
#include "tools/inkpkg/Cli.h"
#include "tools/model/DeviceImage.h"
#include "tools/model/Plan.h"

namespace {

using inkflash::Info;
using inkflash::ModuleKind;
using inkflash::test::Board;
using inkflash::test::Devices;
using inkflash::test::kPackageName;
using inkflash::test::kPackageOnCard;
using inkflash::test::kSectors;
using inkflash::test::RunTool;
using inkflash::test::TempDir;
using inkflash::test::ToolResult;
using inkflash::test::Versions;

// An image to be packed. The bytes are kept beside the version so that a test can later compare
// the devices with exactly what went into the package.
struct Image {
    ModuleKind kind;
    int32_t version;
    std::string bytes;
};

Image Pseudo(ModuleKind kind, int32_t version, int32_t size) {
    return {kind, version, inkflash::test::ImageBytes(kind, version, size)};
}

// An array rather than a pointer, so that sizeof counts the terminating zero and the copy into the
// record brings it along.
const char kStoredName[] = "reader-7.img";

// An OEM info image that brings an OEM info record, with its update file
// name, and a serial number where the info block keeps them.
Image OEMInfo(int32_t version) {
    std::string bytes = inkflash::test::ImageBytes(ModuleKind::OEMInfo, version, 1200);
    // Clears the record alone; the bytes after it keep their generated pattern, from which
    // SerialOf takes the serial number.
    std::memset(&bytes[0], 0, inkflash::kOEMInfoRecordSize);
    std::memcpy(&bytes[0], "oem", 3);
    std::memcpy(&bytes[4], kStoredName, sizeof kStoredName);
    return {ModuleKind::OEMInfo, version, bytes};
}

std::string SerialOf(const Image& oem) {
    // Both constants count sectors back from the end of the eMMC, so their difference is the
    // distance inside the image: if they differ by one, the serial number starts one sector into
    // the image's bytes.
    const size_t at = (inkflash::kOEMInfoSectorFromEnd - inkflash::kSerialNumberSectorFromEnd) *
                      inkflash::kSectorSize;
    return oem.bytes.substr(at, inkflash::kSerialNumberSize);
}

// One scenario: the state of the board, the images of the package and the outcome. The same cases
// drive both BoardTest tests, and the starts and planStatus given here are checked against the
// plan itself.
struct BoardCase {
    const char* name;
    bool factory;
    bool builtinRecord;  // false: a blank eMMC
    Versions builtin;
    std::vector<Image> images;
    size_t starts;  // what the plan must come to
    int planStatus = inkpkg::kExitOk;
    std::vector<std::string> boardOptions = {};
};

// GoogleTest finds this by the parameter's type, so it has to stay in the same namespace as
// BoardCase; without it a failure would show the struct as raw bytes.
void PrintTo(const BoardCase& c, std::ostream* os) {
    *os << c.name;
}

// The "[ reading ... ]" lines the updater's reader prints for the sections
// that `inkpkg list` shows, in its order.
std::string ReaderLinesOf(const std::string& list) {
    std::istringstream lines(list);
    std::string line;
    std::string expected;
    while (std::getline(lines, line)) {
        std::istringstream row(line);
        int number = 0;
        int64_t position = 0;
        std::string kind;
        std::string tagBytes[4];
        int64_t version = 0, size = 0, offset = 0;
        // A row counts as a section only if all ten fields parse. The tag takes four fields
        // because its bytes are printed apart, and a heading fails at the first number and is
        // skipped.
        if (!(row >> number >> position >> kind >> tagBytes[0] >> tagBytes[1] >> tagBytes[2] >>
              tagBytes[3] >> version >> size >> offset)) {
            continue;
        }
        expected += "[ reading " + kind + " ]\nversion = " + std::to_string(version) +
                    "\nsize = " + std::to_string(size) + "\noffset = " + std::to_string(offset) +
                    "\n\n\n";
    }
    // The closing line is part of the expected text, so a section that the updater reads beyond
    // the listed ones breaks the match.
    return expected + "...read end...\n";
}

void Overwrite(std::string& device, uint64_t at, const std::string& bytes) {
    // Grows the device with zeros first, since replace throws when the position lies past the end:
    // 4 bytes at offset 8 of a 10-byte device make it 12 bytes long.
    if (device.size() < at + bytes.size()) device.resize(at + bytes.size(), '\0');
    device.replace(at, bytes.size(), bytes);
}

// The devices as the plan says a start leaves them.
Devices Expected(const Devices& before, const Devices& after, const inkpkg::StartPlan& start,
                 const std::vector<Image>& images, bool factory) {
    // Starts from the bytes read before the start, so a write to a place the plan does not mention
    // shows up as a difference.
    Devices expected = before;
    if (factory) {
        // The partition table and the partitions' sizes are the mbr tool's.
        expected.emmc.replace(0, inkflash::kSectorSize, after.emmc, 0, inkflash::kSectorSize);
        // Takes just the new size from the result; bytes that were there before are still expected
        // in place, and added ones are expected to be zero.
        expected.p2.resize(after.p2.size(), '\0');
    }
    for (const Image& image : images) {
        // The steps are indexed by the numeric value of the module kind, not by the image's
        // position in the package.
        const auto& step = start.steps[static_cast<int>(image.kind)];
        // An image that the plan skips or refuses leaves its place as it was before the start.
        if (step.action != inkpkg::Action::Write) continue;
        const auto& kind = Info(image.kind);
        // Zero marks the kind that has no place counted from the end of the eMMC; its image goes
        // to the beginning of partition 2.
        if (kind.offsetFromEnd == 0) {
            Overwrite(expected.p2, 0, image.bytes);
        } else {
            Overwrite(expected.emmc, inkflash::PlaceFromEnd(kSectors, kind.offsetFromEnd),
                      image.bytes);
        }
    }
    Versions versions;
    std::copy(std::begin(start.versionsAfter), std::end(start.versionsAfter), versions.begin());
    // The version record is expected after every start, also after one that writes no image. It is
    // laid over the images last, so its bytes win where the two overlap.
    Overwrite(expected.emmc,
              uint64_t(kSectors - inkflash::kVersionRecordSectorFromEnd) * inkflash::kSectorSize,
              inkflash::test::VersionRecordBytes(versions));
    return expected;
}

class BoardTest : public ::testing::TestWithParam<BoardCase> {
  protected:
    // The board is held in an optional because its options come from the case. The partition table
    // is written before a test reads the eMMC, since the plan looks for partition 2 through it.
    void SetUp() override {
        m_board.emplace(GetParam().boardOptions);
        inkflash::test::WritePartitionTable(*m_board);
    }

    std::string CreatePackage(const Board& board) {
        const BoardCase& c = GetParam();
        const std::string package = board.CardPath(kPackageName);
        std::vector<std::string> args = {"create", "-o", package};
        for (const Image& image : c.images) {
            // The files are named by tag, so a case can hold one image per kind; a second one
            // would overwrite the first one's file.
            const std::string file = m_dir / (std::string(Info(image.kind).tag) + ".img");
            inkflash::test::WriteFile(file, image.bytes);
            args.push_back(std::string("--") + Info(image.kind).tag);
            // The tool takes the version after a colon, as in FILE:2.
            args.push_back(file + ":" + std::to_string(image.version));
        }
        const ToolResult created = RunTool(args);
        // An EXPECT and not an ASSERT, because GoogleTest's fatal assertions work only in
        // functions that return void.
        EXPECT_EQ(created.status, inkpkg::kExitOk) << created.err;
        return package;
    }

    TempDir m_dir;
    std::optional<Board> m_board;
};

TEST_P(BoardTest, ThePlanIsWhatTheUpdaterDoes) {
    const BoardCase& c = GetParam();
    const Board& board = *m_board;
    // The stored versions must be in place before the plan is made, as plan and updater both
    // decide by comparing them with the package's.
    if (c.builtinRecord) inkflash::test::WriteBuiltinVersions(board, c.builtin);
    const std::string package = CreatePackage(board);
    const std::string emmc = board.Path(inkflash::kWholeEmmc);

    const ToolResult list = RunTool({"list", package});
    ASSERT_EQ(list.status, inkpkg::kExitOk) << list.err;
    std::vector<std::string> planArgs = {"plan", package, emmc};
    if (c.factory) planArgs.push_back("--factory");
    const ToolResult planText = RunTool(planArgs);
    ASSERT_EQ(planText.status, c.planStatus) << planText.out << planText.err;
    const inkpkg::DeviceImage device(emmc);
    // The plan is computed once, from the untouched device, and covers all starts. The loop below
    // then checks whether the updater, start after start, follows what was predicted at the
    // beginning.
    const std::vector<inkpkg::StartPlan> starts =
        inkpkg::PlanStarts(c.factory ? 1 : 0, inkpkg::ReadLayout(package), device.ReadInfoBlock(),
                           inkpkg::ReadDeviceLayout(device, c.factory));
    // Fatal, because the loop runs over the planned starts: with a wrong number of them its
    // failures would say little.
    ASSERT_EQ(starts.size(), c.starts) << planText.out;

    size_t callsBefore = 0;
    for (size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE("start " + std::to_string(i + 1) + "\n" + planText.out);
        const inkpkg::StartPlan& start = starts[i];
        // Read anew in each round, as the second start begins with what the first one left.
        const Devices before = inkflash::test::ReadDevices(board);
        const auto result =
            inkflash::test::RunUpdater(board, {c.factory ? "1" : "0", kPackageOnCard});

        EXPECT_NE(result.out.find(ReaderLinesOf(list.out)), std::string::npos) << result.out;
        // Status 0 stands for a start that ends in a mid-update reboot and 1 for one that finishes
        // the update; the reboot flag checked below must tell the same.
        EXPECT_EQ(result.exitStatus, start.midUpdateReboot ? 0 : 1) << result.Describe();
        const Devices after = inkflash::test::ReadDevices(board);
        EXPECT_TRUE(inkflash::test::SameDevices(
            after, Expected(before, after, start, c.images, c.factory)));
        EXPECT_EQ(inkflash::test::RebootFlag(board), start.midUpdateReboot ? "1\n" : "0\n");
        const std::vector<std::string> tools = inkflash::test::ToolsCalled(board);
        // The list of called tools grows over all starts, so the calls of earlier ones are cut
        // off: in the second round callsBefore is 1 and the comparison begins at the second entry.
        // Exactly one call per start is allowed.
        EXPECT_EQ(std::vector<std::string>(tools.begin() + long(callsBefore), tools.end()),
                  std::vector<std::string>{c.factory ? "mbr" : "reboot"});
        callsBefore = tools.size();
    }
    // The update is over: the same package again, an image that failed
    // included, brings no mid-update reboot of its own making.
    const auto again = inkflash::test::RunUpdater(board, {c.factory ? "1" : "0", kPackageOnCard});
    EXPECT_EQ(again.exitStatus, 1) << again.Describe();
    EXPECT_EQ(inkflash::test::RebootFlag(board), "0\n");
}

// After the update, info reads what the updater and the OEM info image left.
TEST_P(BoardTest, InfoReadsTheBlockTheUpdaterWrote) {
    const BoardCase& c = GetParam();
    const Board& board = *m_board;
    if (c.builtinRecord) inkflash::test::WriteBuiltinVersions(board, c.builtin);
    // The returned path is not needed here, since the updater is given the package by its name on
    // the card.
    CreatePackage(board);
    // Runs as many starts as the case names, without asking the plan; the number is held to the
    // plan by the test above.
    for (size_t i = 0; i < c.starts; ++i) {
        inkflash::test::RunUpdater(board, {c.factory ? "1" : "0", kPackageOnCard});
    }
    const std::string emmc = board.Path(inkflash::kWholeEmmc);
    // The image is opened after the last start, so that the block is read from the final state of
    // the eMMC.
    const inkflash::InfoBlock block = inkpkg::DeviceImage(emmc).ReadInfoBlock();
    // UpdateVersion writes the record with its tags: the block has info now.
    EXPECT_TRUE(block.hasInfo);
    const Versions stored = inkflash::test::ReadVersions(board);
    // Compares the record as the board's helper reads it with the same record as the tool's model
    // reads it.
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), block.versions));
    // Stays null when the package has no OEM info image, which selects the other expectation in
    // the checks below.
    const Image* oem = nullptr;
    for (const Image& image : c.images) {
        if (image.kind == ModuleKind::OEMInfo) oem = &image;
    }
    EXPECT_EQ(block.hasOEMInfo, oem != nullptr);
    EXPECT_STREQ(block.updateFileName, oem != nullptr ? kStoredName : "talvrin.img");
    // Built with an explicit length because the field is raw bytes: it may hold zeros and need not
    // end in one.
    const std::string serial(reinterpret_cast<const char*>(block.serialNumber),
                             sizeof block.serialNumber);
    // Without an OEM info image nothing has written the serial number's place, so it must read as
    // zeros.
    EXPECT_EQ(serial, oem != nullptr ? SerialOf(*oem) : std::string(serial.size(), '\0'));

    const ToolResult info = RunTool({"info", emmc});
    EXPECT_EQ(info.status, inkpkg::kExitOk) << info.err;
    EXPECT_NE(info.out.find("has info:         yes\n"), std::string::npos) << info.out;
}

// In factory mode the plan takes partition 2 as the mbr stand-in makes it:
// the stand-in itself, asked for its layout, agrees.
TEST(StandinLayout, Partition2IsTheOneTheMbrStandInMakes) {
    const uint64_t held = 1u << 21;  // sectors, 1 GiB
    // The eMMC is made as large as the biggest layout asked for below, so that the last value uses
    // it to its end.
    Board board({"--emmc-size", std::to_string(held * inkflash::kSectorSize)});
    // The sizes come in neighbouring pairs around the points where a layout may change, such as
    // 131072 and 131073, followed by a plain size and the whole eMMC.
    for (uint64_t sectors :
         {uint64_t{inkflash::kReservedSectors + 6144}, uint64_t{inkflash::kReservedSectors + 6143},
          uint64_t{131072}, uint64_t{131073}, uint64_t{1000000}, held}) {
        SCOPED_TRACE(sectors);
        const auto layout = inkflash::test::RunShellInBoard(
            board, "mbr -f /dev/mmcblk0 -s " + std::to_string(sectors) + " | sed -n 2p");
        // Stays 0 if the command fails or prints no second line, and the model must then answer 0
        // as well.
        uint64_t p2 = 0;
        if (layout.exitStatus == 0) {
            std::istringstream line(layout.out);
            std::string device, start, size;
            uint64_t first = 0;
            // The length of partition 2 is the fifth field of its row; the four before it are read
            // just to get there.
            line >> device >> start >> first >> size >> p2;
        }
        EXPECT_EQ(inkpkg::StandinPartition2Sectors(sectors), p2) << layout.out << layout.err;
    }
}

// With these versions stored, an image of version 1 is the one already present, while 2 or more is
// a new one.
const Versions kOnes = {1, 1, 1, 1, 1, 1, 1, 1};

// The last values of a case are the number of starts, the plan's exit status and the board's
// options. A new boot or recovery kernel image that lands costs a field update a second start;
// factory mode needs one even with a new boot version. FileSystemLargerThanPartition2 exceeds its
// 1048576 bytes by a single byte. The case names become test names, so they must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Updates, BoardTest,
    ::testing::Values(
        BoardCase{
            "FieldUpdateWithANewBootVersion",
            false,
            true,
            kOnes,
            {Pseudo(ModuleKind::Boot, 2, 1000), Pseudo(ModuleKind::HardInfo, 1, 700), OEMInfo(4),
             Pseudo(ModuleKind::RecKernel, 1, 1536), Pseudo(ModuleKind::Kernel, 1, 4000),
             Pseudo(ModuleKind::Logo, 1, 513), Pseudo(ModuleKind::FileSystem, 3, 300000)},
            2},
        BoardCase{"FieldUpdateWithoutANewBootVersion",
                  false,
                  true,
                  kOnes,
                  {Pseudo(ModuleKind::Boot, 1, 1000), Pseudo(ModuleKind::HardInfo, 2, 700),
                   Pseudo(ModuleKind::RecFileSystem, 1, 2049), Pseudo(ModuleKind::Logo, 1, 513),
                   Pseudo(ModuleKind::FileSystem, 3, 300000)},
                  1},
        BoardCase{"FieldUpdateOnABlankEmmc",
                  false,
                  false,
                  {},
                  {Pseudo(ModuleKind::Boot, 0, 1000), Pseudo(ModuleKind::RecKernel, 5, 600),
                   Pseudo(ModuleKind::Kernel, 0, 100)},
                  2},
        BoardCase{"FactoryModeWithANewBootVersion",
                  true,
                  true,
                  kOnes,
                  {Pseudo(ModuleKind::Boot, 2, 1000), Pseudo(ModuleKind::HardInfo, 1, 700),
                   OEMInfo(1), Pseudo(ModuleKind::RecFileSystem, 1, 2049),
                   Pseudo(ModuleKind::Kernel, 7, 4000), Pseudo(ModuleKind::FileSystem, 1, 300000)},
                  1},
        // Boot's room ends with the eMMC: the image is refused, its version
        // stays, and no mid-update reboot follows for it.
        BoardCase{"BootPastTheEndOfTheEmmc",
                  false,
                  true,
                  kOnes,
                  {Pseudo(ModuleKind::Boot, 2, 300000), Pseudo(ModuleKind::Kernel, 2, 4000),
                   Pseudo(ModuleKind::FileSystem, 2, 300000)},
                  1,
                  inkpkg::kExitFindings},
        // The recovery kernel lands and takes the reboot; the next start tries
        // boot again, and it fails again.
        BoardCase{"BootPastTheEndBesideARecoveryKernel",
                  false,
                  true,
                  kOnes,
                  {Pseudo(ModuleKind::Boot, 2, 400000), Pseudo(ModuleKind::RecKernel, 2, 600),
                   Pseudo(ModuleKind::Logo, 2, 513)},
                  2,
                  inkpkg::kExitFindings},
        BoardCase{"RecoveryKernelReachingTheInfoBlock",
                  false,
                  true,
                  kOnes,
                  {Pseudo(ModuleKind::HardInfo, 2, 700), OEMInfo(2),
                   Pseudo(ModuleKind::RecKernel, 2, 5 << 20), Pseudo(ModuleKind::Kernel, 2, 100)},
                  1,
                  inkpkg::kExitFindings},
        BoardCase{
            "FileSystemLargerThanPartition2",
            false,
            true,
            kOnes,
            {Pseudo(ModuleKind::Kernel, 2, 100), Pseudo(ModuleKind::FileSystem, 2, (1 << 20) + 1)},
            1,
            inkpkg::kExitFindings,
            {"--p2-size", "1048576"}},
        BoardCase{"NoPartition2",
                  false,
                  true,
                  kOnes,
                  {Pseudo(ModuleKind::Kernel, 2, 100), Pseudo(ModuleKind::FileSystem, 2, 1000)},
                  1,
                  inkpkg::kExitFindings,
                  {"--no-partitions"}},
        // Written, as designed; the plan names the place it runs into.
        BoardCase{"HardInfoIntoTheBootPlace",
                  false,
                  true,
                  kOnes,
                  {Pseudo(ModuleKind::Boot, 1, 1000), Pseudo(ModuleKind::HardInfo, 2, 800000)},
                  1,
                  inkpkg::kExitFindings}),
    [](const auto& info) { return info.param.name; });

}  // namespace
