// Checks, on the host, what the board probe left on the emulated reader
// (tests/board/boot-probe ran it before these tests): each start's ending,
// console transcript, frames and platform calls, the board state that
// outlives a reboot, and the whole eMMC image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/LittleEndian.h"
#include "common/ModuleKinds.h"
#include "tests/board/probe_pattern.h"

namespace {

namespace fs = std::filesystem;
using board_probe::Drawing;

const fs::path kBoard = PROBE_BOARD_DIR;
constexpr std::uint64_t kSectors = PROBE_EMMC_BYTES / 512;

// A file that can't be opened fails the test but doesn't stop it: the result is then an empty
// string, and the caller's comparison goes on with that. An empty file also gives "", which is
// what the arguments of the reboot call compare with.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Builds the bytes of a call record: {"-f", "x"} becomes the five bytes -, f, NUL, x, NUL. The NUL
// after each argument keeps "two words" distinct from two arguments. It is appended as a char,
// since the string literal "\0" would append nothing.
std::string Args(std::vector<std::string> args) {
    std::string recorded;
    for (const auto& a : args) recorded += a + '\0';
    return recorded;
}

struct Call {
    std::string file;  // NNNN-TOOL
    std::string args;  // each argument followed by a NUL byte
};

// What one start must leave in its folder under starts. The name is both that folder's name and
// the test's suffix, and refresh_frames[i] belongs to line i + 1 of refresh_index.
struct StartCase {
    std::string name;
    std::string ending;
    std::string status;
    std::string transcript;
    std::vector<Call> calls;
    std::string refresh_index;
    std::vector<Drawing> refresh_frames;
    Drawing final_frame;
};

// GoogleTest finds this through the parameter's type, so it has to stay in StartCase's namespace.
// Without it, a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const StartCase& c, std::ostream* os) {
    *os << "start " << c.name;
}

// The second start's first line depends on the first start: flag 1 and led 5 are what that one set
// before its reboot. The transcripts also hold what the tools print themselves, such as the
// mkfs.fat line, so another version of that tool changes the expected text.
const StartCase kStarts[] = {
    {"01",
     "reboot\n",
     "0\n",
     "board probe: 65536 sectors, reboot flag 0, led 0\n"
     "wrote 1000 bytes at 33553408 of /dev/mmcblk0\n"
     "wrote 512 bytes at 9433088 of /dev/mmcblk0\n"
     "screen 608x800, 16 bpp\n"
     "echo: 0\n"
     "echo: 0\n"
     "reboot: 0\n"
     "reboot asked\n",
     {{"0001-reboot", ""}},
     "0001 260 16 16 192 96\n"
     "0002 146 0 200 608 16 7\n",
     {Drawing::kFirstRectangle, Drawing::kFirstComplete},
     Drawing::kFirstComplete},
    {"02",
     "exit\n",
     "1\n",
     "board probe: 65536 sectors, reboot flag 1, led 5\n"
     "mbr: 0\n"
     "mkfs.fat 4.2 (2021-01-31)\n"
     "mkdosfs: 0\n"
     "wrote 4096 bytes at 0 of /dev/mmcblk0p2\n"
     "screen 608x800, 16 bpp\n"
     "update-wf: 0\n"
     "echo: 0\n"
     "echo: 0\n"
     "staying up\n",
     {{"0001-mbr", Args({"-f", "/dev/mmcblk0", "-s", "65536", "-w"})},
      {"0002-mkdosfs", Args({"/dev/mmcblk0p1"})},
      {"0003-update-wf", Args({"/mnt/updatesd/probe.wbf", "two words"})},
      // what the tool read of each argument: neither is a file on the card
      {"0003-update-wf.read", "-\n-\n"}},
     "0001 259 1\n",
     {Drawing::kSecond},
     Drawing::kSecond},
};

// Renders a drawing as the raw frame files store it: rows from the top without padding, two bytes
// a pixel, low byte first. At 608x800 that is 972800 bytes.
std::string ExpectedFrame(Drawing drawing) {
    std::string frame;
    frame.reserve(board_probe::kWidth * board_probe::kHeight * 2);
    for (int y = 0; y < board_probe::kHeight; ++y)
        for (int x = 0; x < board_probe::kWidth; ++x) {
            std::uint16_t p = board_probe::Pixel(drawing, x, y);
            frame += static_cast<char>(p & 0xFF);
            frame += static_cast<char>(p >> 8);
        }
    return frame;
}

// The index of the first pixel that differs, or -1.
long FirstWrongPixel(const std::string& frame, Drawing drawing) {
    std::string expected = ExpectedFrame(drawing);
    // std::mismatch below checks only the end of its first range, so a short frame must be turned
    // away here. An unreadable file, which arrives empty, is reported as wrong at pixel 0. Bytes
    // beyond the expected length are not compared.
    if (frame.size() < expected.size()) return 0;
    auto wrong = std::mismatch(expected.begin(), expected.end(), frame.begin());
    // Two bytes make a pixel, so a difference at byte 1219 gives pixel 609, which is x 1 of row 1
    // on a screen 608 wide.
    return wrong.first == expected.end() ? -1 : (wrong.first - expected.begin()) / 2;
}

class StartTest : public ::testing::TestWithParam<StartCase> {
  protected:
    fs::path Dir() const { return kBoard / "starts" / GetParam().name; }
};

TEST(BoardStarts, RebootEndsTheStartAndTheNextStartStaysUp) {
    std::vector<std::string> starts;
    for (const auto& e : fs::directory_iterator(kBoard / "starts"))
        starts.push_back(e.path().filename());
    // directory_iterator gives the entries in no set order.
    std::sort(starts.begin(), starts.end());
    EXPECT_EQ(starts, (std::vector<std::string>{"01", "02"}));
}

// The status is the probe's own return value: 0 once it has asked for the reboot, 1 when it stays
// up. Its error returns, 2 to 5, would show here.
TEST_P(StartTest, EndsAsExpected) {
    EXPECT_EQ(ReadFile(Dir() / "ending"), GetParam().ending);
    EXPECT_EQ(ReadFile(Dir() / "status"), GetParam().status);
}

TEST_P(StartTest, TranscriptIsExact) {
    EXPECT_EQ(ReadFile(Dir() / "transcript"), GetParam().transcript);
}

TEST_P(StartTest, PlatformToolsWereRecorded) {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(Dir() / "calls"))
        files.push_back(e.path().filename());
    std::sort(files.begin(), files.end());
    std::vector<std::string> expected;
    for (const auto& call : GetParam().calls) {
        expected.push_back(call.file);
        EXPECT_EQ(ReadFile(Dir() / "calls" / call.file), call.args) << call.file;
    }
    // Comparing the whole list catches a call nobody expected. Only the folder's names are sorted,
    // so the calls in kStarts must be listed in name order.
    EXPECT_EQ(files, expected);
}

TEST_P(StartTest, FinalFrameHoldsTheLastDrawing) {
    // Width, height, bits per pixel and bytes per row. 1216 is 608 * 2, so the rows have no
    // padding, as ExpectedFrame assumes.
    EXPECT_EQ(ReadFile(Dir() / "geometry"), "608 800 16 1216\n");
    EXPECT_EQ(FirstWrongPixel(ReadFile(Dir() / "frame.raw"), GetParam().final_frame), -1);
}

// In start 01 the first kept frame must still show kFirstRectangle although kFirstComplete was
// drawn later, so a frame copied too late fails.
TEST_P(StartTest, EachRefreshKeptTheFrameOfItsMoment) {
    EXPECT_EQ(ReadFile(Dir() / "frames" / "index"), GetParam().refresh_index);
    const auto& drawings = GetParam().refresh_frames;
    for (std::size_t i = 0; i < drawings.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%04zu.raw", i + 1);
        EXPECT_EQ(FirstWrongPixel(ReadFile(Dir() / "frames" / name), drawings[i]), -1) << name;
    }
}

// GoogleTest wants unique test names of letters, digits and underscores, which "Start01" and
// "Start02" are.
INSTANTIATE_TEST_SUITE_P(Probe, StartTest, ::testing::ValuesIn(kStarts),
                         [](const auto& info) { return "Start" + info.param.name; });

// The second start clears the flag and sets the LED to 3 after the first had left them at 1 and 5.
TEST(BoardState, FlagAndLedKeepTheLastValuesWritten) {
    EXPECT_EQ(ReadFile(kBoard / "share" / "state" / "reboot-flag"), "0\n");
    EXPECT_EQ(ReadFile(kBoard / "share" / "state" / "led-brightness"), "3\n");
}

// The layout the board's mbr gives a 32 MiB eMMC, in sectors.
constexpr std::uint32_t kP1Start = 2048, kP1Size = 6144;
// Partition 2 begins where partition 1 ends, 2048 + 6144 = 8192, and ends before sector 18424.
// That is byte 9433088, where the first start wrote its 512 bytes.
constexpr std::uint32_t kP2Start = 8192, kP2Size = 10232;

std::uint32_t Le32(const std::string& image, std::size_t at) {
    return static_cast<std::uint32_t>(inkflash::LoadLE32(image.data() + at));
}

// The casts to uint8_t keep a byte such as 0xAA from being sign-extended where char is signed. The
// bytes 0x55, 0xAA give 0xAA55. The caller makes sure that both bytes exist.
std::uint16_t Le16(const std::string& image, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(image[at]) |
                                      static_cast<std::uint8_t>(image[at + 1]) << 8);
}

class EmmcTest : public ::testing::Test {
  protected:
    // The image is read once for the suite and shared by its tests, which only read it. If the
    // read fails it is empty, so tests assert the size before they index into it.
    static void SetUpTestSuite() { m_image = new std::string(ReadFile(kBoard / "emmc.img")); }
    static void TearDownTestSuite() { delete m_image; }
    static const std::string& Image() { return *m_image; }
    static std::string* m_image;
};
std::string* EmmcTest::m_image = nullptr;

TEST_F(EmmcTest, HasTheBoardSize) {
    EXPECT_EQ(Image().size(), kSectors * 512);
}

// One 16-byte slot of the partition table: at is its byte offset in the first sector, with the
// type at +4, the start at +8 and the size at +12.
struct Entry {
    std::size_t at;
    std::uint8_t type;
    std::uint32_t start, size;
};

TEST_F(EmmcTest, PartitionTableLeavesTheReservedAreaFree) {
    ASSERT_GE(Image().size(), 512u);
    const std::string& mbr = Image();
    // Stored low byte first, so the bytes on the eMMC read "FKNI".
    EXPECT_EQ(Le32(mbr, 440), 0x494e4b46u) << "disk identifier";
    for (const Entry& e : {Entry{446, 0x0c, kP1Start, kP1Size}, Entry{462, 0x83, kP2Start, kP2Size},
                           Entry{478, 0, 0, 0}, Entry{494, 0, 0, 0}}) {
        EXPECT_EQ(static_cast<std::uint8_t>(mbr[e.at + 4]), e.type) << "entry at " << e.at;
        EXPECT_EQ(Le32(mbr, e.at + 8), e.start) << "entry at " << e.at;
        EXPECT_EQ(Le32(mbr, e.at + 12), e.size) << "entry at " << e.at;
    }
    EXPECT_EQ(kP2Start + kP2Size, kSectors - inkflash::kReservedSectors);
    EXPECT_EQ(Le16(mbr, 510), 0xAA55);
}

TEST_F(EmmcTest, FirstPartitionHoldsAFatFileSystem) {
    std::size_t boot = std::size_t{kP1Start} * 512;
    ASSERT_GE(Image().size(), boot + 512);
    EXPECT_EQ(Image().substr(boot + 3, 8), "mkfs.fat");
    EXPECT_EQ(Le16(Image(), boot + 11), 512) << "bytes per sector";
    EXPECT_EQ(Le16(Image(), boot + 19), kP1Size) << "total sectors";
    EXPECT_EQ(Image().substr(boot + 54, 8), "FAT12   ");
    EXPECT_EQ(Le16(Image(), boot + 510), 0xAA55);
}

struct Region {
    const char* what;
    std::uint64_t offset;
    std::size_t size;
    int seed;  // the pattern's seed; -1 for a region checked by its own test
};

// Every byte outside these regions must still be zero.
std::vector<Region> Regions() {
    // The list must stay in rising order of offset without overlaps, because the test that walks
    // it searches the gap from one region's end to the next one's start.
    auto tail = board_probe::TailPlace(kSectors);
    auto sector = board_probe::SectorPlace(kSectors);
    auto part = board_probe::kPartitionPlace;
    return {
        {"partition table", 0, 512, -1},
        {"FAT file system", std::uint64_t{kP1Start} * 512, std::size_t{kP1Size} * 512, -1},
        {"second partition", std::uint64_t{kP2Start} * 512 + part.offset, part.size,
         static_cast<int>(part.seed)},
        {"sector place", sector.offset, sector.size, static_cast<int>(sector.seed)},
        {"tail place", tail.offset, tail.size, static_cast<int>(tail.seed)},
    };
}

TEST_F(EmmcTest, ProbeBytesLandAtTheirPlacesAndNowhereElse) {
    ASSERT_EQ(Image().size(), kSectors * 512);
    // The end of the last region passed; the bytes from here to the next region must be zero. The
    // FAT region ends at byte 4194304, where the second partition's begins, so that gap is empty.
    std::uint64_t pos = 0;
    for (const Region& r : Regions()) {
        auto gap_end = Image().begin() + static_cast<long>(r.offset);
        auto stray = std::find_if(Image().begin() + static_cast<long>(pos), gap_end,
                                  [](char c) { return c != 0; });
        EXPECT_EQ(stray, gap_end) << "non-zero byte at " << stray - Image().begin()
                                  << ", before the " << r.what;
        if (r.seed >= 0) {
            std::string expected(r.size, '\0');
            for (std::size_t i = 0; i < r.size; ++i)
                expected[i] = static_cast<char>(board_probe::PatternByte(r.seed, i));
            EXPECT_EQ(Image().compare(r.offset, r.size, expected), 0) << r.what;
        }
        pos = r.offset + r.size;
    }
    // The tail place ends at 33553408 + 1000 = 33554408, which leaves the last 24 bytes of the 32
    // MiB to check.
    auto stray = std::find_if(Image().begin() + static_cast<long>(pos), Image().end(),
                              [](char c) { return c != 0; });
    EXPECT_EQ(stray, Image().end()) << "non-zero byte at " << stray - Image().begin();
}

}  // namespace
