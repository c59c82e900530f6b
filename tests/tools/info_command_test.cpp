/*
 * Checks what the info command prints for an image, as text and as JSON, and what it answers for
 * files such as a missing one or a package. The fixture makes a sparse image before each of its
 * tests and writes version, OEM and serial number records at places counted back from the end. The
 * tests run the tool on that image and compare with golden files, or with rows worked out from the
 * bytes just written. The last test makes its own small files instead.
 */
#include <gtest/gtest.h>

#include "common/ModuleKinds.h"
#include "tests/tools/ToolTestSupport.h"
#include "tools/common/Json.h"
#include "tools/inkpkg/Cli.h"
#include "tools/inkpkg/Text.h"

namespace {

using namespace inkflash::test;
using inkpkg::HexBytes;

constexpr uint64_t kSectors = 131072;

class InfoCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MakeSparseFile(m_image, kSectors * inkflash::kSectorSize);
        std::string versions;
        for (int k = 0; k < inkflash::kModuleKindCount; ++k) {
            std::string tag = inkflash::kModuleKinds[k].tag;
            // A shorter tag is filled up to four bytes with zeros, or the number after it would
            // sit at the wrong offset.
            tag.resize(4, '\0');
            // The values run 100, 101, -1, 103 and on, so a version printed beside the wrong tag
            // shows in the golden file.
            versions += tag + LittleEndian32(k == 2 ? -1 : 100 + k);
        }
        WriteAt(m_image, At(inkflash::kVersionRecordSectorFromEnd), versions);
        // The explicit length keeps the zero byte after "oem"; without it the string would end
        // there.
        std::string oem = std::string("oem\0", 4) + "my\x01name.img";
        oem.resize(inkflash::kOEMInfoRecordSize, '\0');
        WriteAt(m_image, At(inkflash::kOEMInfoSectorFromEnd), oem);
        std::string serial;
        for (int i = 0; i < inkflash::kSerialNumberSize; ++i) serial += static_cast<char>(i);
        WriteAt(m_image, At(inkflash::kSerialNumberSectorFromEnd), serial);
    }

    static uint64_t At(uint32_t sectorsFromEnd) {
        return inkflash::PlaceFromEnd(kSectors, uint64_t(sectorsFromEnd) * 512);
    }

    // Must stay above m_image, whose initialiser uses it: members are initialised in the order
    // declared.
    TempDir m_dir;
    std::string m_image = m_dir / "emmc.img";
};

TEST_F(InfoCommandTest, PrintsTheInfoBlock) {
    const ToolResult result = RunTool({"info", m_image});
    EXPECT_EQ(result.status, inkpkg::kExitOk);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(MatchesToolGolden("info.txt", result.out, m_dir));
}

TEST_F(InfoCommandTest, PrintsJson) {
    const ToolResult result = RunTool({"info", "--json", m_image});
    EXPECT_EQ(result.status, inkpkg::kExitOk);
    EXPECT_TRUE(MatchesToolGolden("info.json", result.out, m_dir));
}

// The serial number as text when it is one, and in hex always.
TEST_F(InfoCommandTest, ShowsAPrintableSerialNumberAsText) {
    struct Row {
        std::string serial;
        const char* text;  // "" when shown in hex only
    } rows[] = {
        {"KT1234567890", "KT1234567890"},
        {std::string(inkflash::kSerialNumberSize, 'A'),
         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
         "AAA"
         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
        {"with space-and.dots", "with space-and.dots"},
        {"", ""},
        {"tab\there", ""},
        {"caf\xc3\xa9", ""},
        {std::string("ab\0cd", 5), ""},
    };
    for (const Row& row : rows) {
        std::string serial = row.serial;
        // The zeros also overwrite the serial of the row before; without them a short serial would
        // keep the tail of the row of A's.
        serial.resize(inkflash::kSerialNumberSize, '\0');
        WriteAt(m_image, At(inkflash::kSerialNumberSectorFromEnd), serial);
        const std::string out = RunTool({"info", m_image}).out;
        // Everything after the line of the update file name. If that label is missing, both finds
        // give npos, npos + 1 wraps to 0 and the whole output is compared.
        const std::string hex = out.substr(out.find("\n", out.find("update file name:")) + 1);
        const std::string firstRow =
            HexBytes(reinterpret_cast<const unsigned char*>(serial.data()), 16);
        if (*row.text) {
            EXPECT_EQ(hex.substr(0, hex.find('\n', hex.find('\n') + 1) + 1),
                      std::string("serial number:    \"") + row.text + "\"\n                  " +
                          firstRow + "\n")
                << row.serial;
        } else {
            EXPECT_EQ(hex.substr(0, hex.find('\n') + 1), "serial number:    " + firstRow + "\n")
                << row.serial;
        }
        const auto json = tools::Json::parse(RunTool({"info", "--json", m_image}).out);
        EXPECT_EQ(json.at("serialText"), *row.text ? tools::Json(row.text) : tools::Json());
        EXPECT_EQ(json.at("serialNumber").get<std::string>().size(), 256u);
    }
}

TEST(InfoCommand, RefusalsNameTheFileAndTheReason) {
    TempDir dir;
    // One byte below the reserved area's size, and below it a file of exactly that size: the two
    // sides of the limit.
    MakeSparseFile(dir / "small.img", uint64_t(inkflash::kReservedSectors) * 512 - 1);
    MakeSparseFile(dir / "smallest.img", uint64_t(inkflash::kReservedSectors) * 512);
    inkflash::test::WriteFile(dir / "boot.bin", "boot");
    ASSERT_EQ(RunTool({"create", "-o", dir / "p.pkg", "--boot", dir / "boot.bin:1"}).status,
              inkpkg::kExitOk);
    const std::vector<std::vector<std::string>> commandLines = {
        {"info", dir / "missing.img"}, {"info", dir / "small.img"},    {"info", dir.Path()},
        {"info", dir / "p.pkg"},       {"info", dir / "smallest.img"},
    };
    EXPECT_TRUE(MatchesToolGolden("info-refusals.txt", Transcript(commandLines), dir));
}

}  // namespace
