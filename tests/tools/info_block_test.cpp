/*
 * Builds sparse images of an eMMC, writes the version record, the OEM record and the serial number
 * at their places counted from the end, and checks what ReadInfoBlock makes of them. Each layout
 * is tried at several device sizes, so a place worked out from the wrong end or for one size only
 * fails. A last test covers sector counts too small to hold the reserved area.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "storage/InfoBlock.h"
#include "tests/tools/ToolTestSupport.h"

namespace {

using namespace inkflash::test;
using inkflash::InfoBlock;
using inkflash::kSectorSize;

constexpr uint64_t kSectors = 131072;

// The on-device bytes of a version record: `firstTag` in entry 0, the other
// kinds' tags behind, and versions 1..8 scaled by `scale`.
std::string VersionRecord(const std::string& firstTag, int scale) {
    // A tag is padded with zeros or cut to four bytes, then its version follows. With scale 3,
    // entry 0 holds 3, entry 1 holds 6, and so on, so a version read from a neighbouring entry
    // shows as a wrong number.
    std::string record;
    for (int k = 0; k < inkflash::kModuleKindCount; ++k) {
        std::string tag = k == 0 ? firstTag : inkflash::kModuleKinds[k].tag;
        tag.resize(4, '\0');
        record += tag + LittleEndian32((k + 1) * scale);
    }
    return record;
}

// The tag takes the first four bytes and the name starts right behind it; the last resize fills up
// to the record size with zeros, and would cut a name that is too long.
std::string OEMRecord(const std::string& tag, const std::string& name) {
    std::string record = tag;
    record.resize(4, '\0');
    record += name;
    record.resize(inkflash::kOEMInfoRecordSize, '\0');
    return record;
}

// The cast widens before the multiplication, so the byte distance is not worked out in 32 bits.
uint64_t Place(uint64_t sectors, uint32_t sectorsFromEnd) {
    return inkflash::PlaceFromEnd(sectors, uint64_t(sectorsFromEnd) * kSectorSize);
}

// The first strings say what is written to the image, the rest what must be read back. An empty
// versionTag means that no version record is written at all.
struct Case {
    const char* name;
    std::string versionTag;
    std::string oemTag;
    std::string storedName;
    bool hasInfo;
    bool hasOEMInfo;
    std::string expectedName;
    bool serialRead;
};

class ReadInfoBlockTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReadInfoBlockTest, ReadsWhatTheUpdaterReads) {
    const Case& c = GetParam();
    // The first size is the smallest that ReadInfoBlock accepts; the test at the end refuses one
    // sector less.
    for (uint64_t sectors :
         {uint64_t(inkflash::kReservedSectors), kSectors, uint64_t(7634944), uint64_t(10000000)}) {
        SCOPED_TRACE(sectors);
        TempDir dir;
        const std::string image = dir / "emmc.img";
        MakeSparseFile(image, sectors * kSectorSize);
        const std::string serial = Noise(inkflash::kSerialNumberSize, 7);
        if (!c.versionTag.empty()) {
            WriteAt(image, Place(sectors, inkflash::kVersionRecordSectorFromEnd),
                    VersionRecord(c.versionTag, 3));
        }
        // Written in all cases, even without a version record, so the first rows show that a valid
        // OEM record counts for nothing when the boot tag is wrong.
        WriteAt(image, Place(sectors, inkflash::kOEMInfoSectorFromEnd),
                OEMRecord(c.oemTag, c.storedName));
        WriteAt(image, Place(sectors, inkflash::kSerialNumberSectorFromEnd), serial);

        const int fd = open(image.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        InfoBlock block;
        ASSERT_TRUE(inkflash::ReadInfoBlock(fd, sectors, block));
        close(fd);

        EXPECT_EQ(block.hasInfo, c.hasInfo);
        EXPECT_EQ(block.hasOEMInfo, c.hasOEMInfo);
        EXPECT_EQ(std::string(block.updateFileName), c.expectedName);
        for (int k = 0; k < inkflash::kModuleKindCount; ++k) {
            // Raw versions even when the record does not count as present.
            EXPECT_EQ(block.versions[k], c.versionTag.empty() ? 0 : (k + 1) * 3) << k;
        }
        const std::string got(reinterpret_cast<const char*>(block.serialNumber),
                              sizeof block.serialNumber);
        // A serial number that was not read must be all zeros, although the image does hold one.
        EXPECT_EQ(got, c.serialRead ? serial : std::string(sizeof block.serialNumber, '\0'));
    }
}

const std::string kLongName(64, 'n');

// Tags with a zero byte inside are built with an explicit length, since a plain literal would end
// at the first zero. In these rows the serial number is read exactly when the OEM record counts as
// present, and talvrin.img stands in for a name that is empty or not used.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ReadInfoBlockTest,
    ::testing::Values(
        Case{"ZeroFilled", "", "oem", "x.img", false, false, "talvrin.img", false},
        Case{"CapitalBoot", "Boot", "oem", "x.img", false, false, "talvrin.img", false},
        Case{"BooZero", std::string("boo\0", 4), "oem", "x.img", false, false, "talvrin.img",
             false},
        Case{"OemWithAnyFourthByte", "boot", "oemX", "custom.img", true, true, "custom.img", true},
        Case{"OemTagCut", "boot", std::string("oe\0\0", 4), "x.img", true, false, "talvrin.img",
             false},
        Case{"EmptyName", "boot", "oem", "", true, true, "talvrin.img", true},
        Case{"NameFillsTheField", "boot", "oem", kLongName, true, true, kLongName, true}),
    [](const auto& info) { return info.param.name; });

TEST(ReadInfoBlock, RefusesADeviceTooSmallForTheReservedArea) {
    TempDir dir;
    const std::string image = dir / "emmc.img";
    // The image itself has kSectors sectors, so the refusals come from the sector count passed in,
    // not from a short file.
    MakeSparseFile(image, kSectors * kSectorSize);
    const int fd = open(image.c_str(), O_RDONLY);
    InfoBlock block;
    EXPECT_FALSE(inkflash::ReadInfoBlock(fd, inkflash::kReservedSectors - 1, block));
    EXPECT_FALSE(inkflash::ReadInfoBlock(fd, 0, block));
    close(fd);
}

}  // namespace
