// The partitioning stand-in on file-backed and loop-device boards: the
// table it writes, the partition devices it makes, and everything it must
// leave alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "common/ModuleKinds.h"
#include "tests/sim/Unprivileged.h"
#include "tests/support/Board.h"
#include "tests/support/Files.h"

namespace inkflash::test {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
// Bytes of the first sector that a DOS table owns: disk id, table, signature.
constexpr size_t kTableStart = 440;

// Start and size count sectors; the type is the text that sfdisk prints, "c" or "83".
struct Partition {
    uint64_t start = 0;
    uint64_t size = 0;
    std::string type;
    bool operator==(const Partition& o) const {
        return start == o.start && size == o.size && type == o.type;
    }
};

// Lets GoogleTest print a partition readably when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Partition& p) {
    return os << "{" << p.start << ", " << p.size << ", " << p.type << "}";
}

// The table as the host's sfdisk reads it.
std::vector<Partition> TableOf(const std::string& device) {
    ProcessResult r = RunProcess({"sfdisk", "-d", device});
    std::vector<Partition> parts;
    // A device that sfdisk cannot dump gives an empty list, the same as one without partitions.
    if (r.exitStatus != 0) return parts;
    static const std::regex line("start= *([0-9]+), size= *([0-9]+), type=([0-9a-f]+)");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it) {
        parts.push_back({std::stoull((*it)[1]), std::stoull((*it)[2]), (*it)[3]});
    }
    return parts;
}

// A missing file also counts as 0 bytes.
uint64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Marks spread over the device, the reserved area's last sector among them,
// so that a write where none belongs shows.
void MarkDevice(const Board& board, uint64_t bytes) {
    // Stops short of byte 440: what follows up to byte 511 belongs to the table and is expected to
    // change.
    board.WriteAt(kWholeEmmc, 0, std::string(kTableStart, '\xb0'));
    for (uint64_t at : {uint64_t{512}, uint64_t{1 * kMiB}, bytes / 2,
                        bytes - kReservedSectors * uint64_t{kSectorSize}, bytes - 512}) {
        board.WriteAt(kWholeEmmc, at, std::string(512, '\xc5'));
    }
}

// Sector counts and the layout that follows from them: the first partition
// from sector 2048 over half the room rounded down to 1 MiB, the second up
// to the reserved area.
struct LayoutRow {
    uint64_t deviceBytes;
    // The count passed to mbr, which may be smaller than the device: the second row lays out
    // 100000 sectors on a device that holds 131072.
    uint64_t sectors;
    Partition p1, p2;
};

// For 131072 sectors: less the 47112 reserved and the first 2048, the room is 81912 sectors. Half
// is 40956, rounded down to a multiple of 2048 gives 38912. The second partition starts at 2048 +
// 38912 = 40960 and ends at 131072 - 47112 = 83960, so it has 43000.
const LayoutRow kLayoutRows[] = {
    {64 * kMiB, 131072, {2048, 38912, "c"}, {40960, 43000, "83"}},
    {64 * kMiB, 100000, {2048, 24576, "c"}, {26624, 26264, "83"}},
    // The smallest eMMC with room for two partitions of 1 MiB.
    {53256 * 512, 53256, {2048, 2048, "c"}, {4096, 2048, "83"}},
    {4096 * kMiB, 8388608, {2048, 4167680, "c"}, {4169728, 4171768, "83"}},
};

// Both mbr stand-ins take their layout from one shell file: the sandbox's runs
// it under bash, the emulated board's under dash. Its reserved area must be
// the program's.
TEST(StandinLayout, IsTheProgramsUnderEitherShell) {
    const std::string layout = SourceDir() + "/sim/standins/_layout.sh";
    // With "-c", the first argument after the script is $0 and the next $1: the shell file to
    // source and the sector count.
    const std::string script =
        ". \"$0\" && echo \"$board_reserved_sectors\" && board_layout \"$1\" &&"
        " echo \"$p1_start $p1_size $p2_start $p2_size\"";
    for (const char* shell : {"bash", "dash"}) {
        for (const auto& row : kLayoutRows) {
            ProcessResult r =
                RunProcess({shell, "-c", script, layout, std::to_string(row.sectors)});
            ASSERT_EQ(r.exitStatus, 0) << shell << " " << row.sectors << ": " << r.err;
            // The first line is the shell file's own reserved count, held against the constant of
            // the C++ code.
            EXPECT_EQ(r.out, std::to_string(kReservedSectors) + "\n" +
                                 std::to_string(row.p1.start) + " " + std::to_string(row.p1.size) +
                                 " " + std::to_string(row.p2.start) + " " +
                                 std::to_string(row.p2.size) + "\n")
                << shell << " " << row.sectors;
        }
        // One sector below the smallest layout: the room is 4095, half of it 2047, and rounding
        // down to 1 MiB leaves nothing for the first partition.
        ProcessResult tooSmall = RunProcess({shell, "-c", script, layout, "53255"});
        EXPECT_NE(tooSmall.exitStatus, 0) << shell;
    }
}

// Both mbr stand-ins read their command line with one shell file too, and
// write the table text of _layout.sh: under either shell alike.
TEST(StandinCommandLine, IsReadAlikeUnderEitherShell) {
    const std::string commandLine = SourceDir() + "/sim/standins/_mbr.sh";
    // An unknown option makes mbr_options return false, and the script still ends with 0. On wrong
    // usage it ends the shell itself with 2, which is why those rows expect no "unknown" line on
    // the output.
    const std::string script =
        ". \"$0\" && if mbr_options \"$@\"; then echo \"$device|$sectors|$write\";"
        " else echo \"unknown $mbr_unknown\"; fi";
    const std::string usage = "usage: mbr -f DEVICE -s SECTORS [-w]\n";
    // The rows also fix that the last of a repeated option counts, that a device name with a blank
    // stays whole, that an empty device name is wrong usage, and that the sector count is not
    // checked at this stage: "12ab" passes.
    const struct {
        std::vector<std::string> args;
        int exitStatus;
        std::string out, err;
    } rows[] = {
        {{"-f", "/dev/x", "-s", "131072"}, 0, "/dev/x|131072|0\n", ""},
        {{"-w", "-s", "12ab", "-f", "a b"}, 0, "a b|12ab|1\n", ""},
        {{"-f", "a", "-f", "b", "-s", "1", "-s", "2"}, 0, "b|2|0\n", ""},
        {{"-f", "/dev/x", "-s", "1", "-q"}, 0, "unknown -q\n", ""},
        {{"--", "-f"}, 0, "unknown --\n", ""},
        {{}, 2, "", usage},
        {{"-w"}, 2, "", usage},
        {{"-f", "/dev/x"}, 2, "", usage},
        {{"-s", "131072", "-w"}, 2, "", usage},
        {{"-f", "", "-s", "1"}, 2, "", usage},
        {{"-f", "/dev/x", "-s"}, 2, "", usage},
        {{"-s", "1", "-f"}, 2, "", usage},
    };
    ProcessOptions soon;  // a loop that never ends fails the row, not the whole test run
    soon.timeoutSeconds = 10;
    for (const char* shell : {"bash", "dash"}) {
        for (const auto& row : rows) {
            // The sourced file is $0 here, so the row's arguments start at $1 and "$@" holds
            // exactly them.
            std::vector<std::string> argv = {shell, "-c", script, commandLine};
            argv.insert(argv.end(), row.args.begin(), row.args.end());
            ProcessResult r = RunProcess(argv, soon);
            std::string args;
            for (const auto& a : row.args) args += " '" + a + "'";
            EXPECT_EQ(r.exitStatus, row.exitStatus) << shell << args << ": " << r.err;
            EXPECT_EQ(r.out, row.out) << shell << args;
            EXPECT_EQ(r.err, row.err) << shell << args;
        }
        const std::string layout = SourceDir() + "/sim/standins/_layout.sh";
        // The four numbers are start and size of the first partition, then of the second.
        ProcessResult table =
            RunProcess({shell, "-c", ". \"$0\" && board_table 2048 38912 40960 43000", layout});
        EXPECT_EQ(table.exitStatus, 0) << shell << ": " << table.err;
        EXPECT_EQ(table.out,
                  "label: dos\nlabel-id: 0x494e4b46\nunit: sectors\n\n"
                  "start=2048, size=38912, type=c\nstart=40960, size=43000, type=83\n")
            << shell;
    }
}

TEST(MbrStandIn, WritesTheReadersLayoutAndOnlyTheTable) {
    for (const auto& row : kLayoutRows) {
        Board board({"--emmc-size", std::to_string(row.deviceBytes), "--no-fb"});
        MarkDevice(board, row.deviceBytes);
        // Reading the 4 GiB device whole, twice, would cost too much memory and time; there only
        // the marks are compared.
        bool wholeCompare = row.deviceBytes <= 64 * kMiB;
        std::string before = wholeCompare ? board.Read(kWholeEmmc) : "";

        ProcessResult r =
            RunShellInBoard(board, "mbr -f /dev/mmcblk0 -s " + std::to_string(row.sectors) + " -w");
        ASSERT_EQ(r.exitStatus, 0) << row.sectors << ": " << r.err;
        EXPECT_EQ(r.out, "");

        auto table = TableOf(board.Path(kWholeEmmc));
        ASSERT_EQ(table.size(), 2u) << row.sectors;
        EXPECT_EQ(table[0], row.p1) << row.sectors;
        EXPECT_EQ(table[1], row.p2) << row.sectors;
        // The second partition ends exactly where the reserved area begins.
        EXPECT_EQ(table[1].start + table[1].size, row.sectors - kReservedSectors);
        // On a file-backed board the partitions are files of their own, which have to take the
        // sizes of the new table.
        EXPECT_EQ(FileSize(board.Path(kFatPartition)), row.p1.size * 512);
        EXPECT_EQ(FileSize(board.Path(kFileSystemPartition)), row.p2.size * 512);
        // The signature that ends the first sector of a DOS table.
        EXPECT_EQ(board.ReadRange(kWholeEmmc, 510, 2), "\x55\xaa");

        if (wholeCompare) {
            std::string after = board.Read(kWholeEmmc);
            ASSERT_EQ(after.size(), before.size());
            // Together with the comparison from byte 512 on, this leaves only bytes 440 to 511
            // free to change.
            EXPECT_EQ(after.substr(0, kTableStart), before.substr(0, kTableStart));
            EXPECT_TRUE(after.compare(512, std::string::npos, before, 512, std::string::npos) == 0)
                << "bytes past the first sector changed";
        } else {
            EXPECT_EQ(board.ReadRange(kWholeEmmc, 0, kTableStart),
                      std::string(kTableStart, '\xb0'));
            for (uint64_t at : {uint64_t{512}, row.deviceBytes / 2,
                                row.deviceBytes - kReservedSectors * uint64_t{kSectorSize},
                                row.deviceBytes - 512}) {
                EXPECT_EQ(board.ReadRange(kWholeEmmc, at, 512), std::string(512, '\xc5')) << at;
            }
        }
    }
}

TEST(MbrStandIn, RefusesAndWritesNothingOnBadRequests) {
    // Exit status 1 is for a request that can be read but not met, 2 for a wrong command line. The
    // error text needs to hold only the part given here.
    struct Row {
        const char* args;
        int exitStatus;
        const char* err;
    } rows[] = {
        {"-f /dev/mmcblk0 -s 131073 -w", 1, "holds 131072 sectors, fewer than 131073"},
        {"-f /dev/mmcblk0 -s 53255 -w", 1, "no room for two partitions"},
        {"-f /dev/mmcblk0 -s 0 -w", 1, "no room"},
        {"-f /dev/mmcblk0 -s -5 -w", 1, "bad sector count"},
        {"-f /dev/mmcblk0 -s 12ab -w", 1, "bad sector count"},
        {"-f /dev/nothing -s 131072 -w", 1, "no such device"},
        {"-s 131072 -w", 2, "usage"},
        {"-f /dev/mmcblk0 -w", 2, "usage"},
        {"-f /dev/mmcblk0 -s 131072 -w -q", 2, "usage"},
        {"-f", 2, "usage"},
    };
    for (const auto& row : rows) {
        // A new board for each row, so that the count of recorded calls is 1 and no row sees what
        // another left behind.
        Board board({"--no-fb"});
        MarkDevice(board, 64 * kMiB);
        std::string before = board.Read(kWholeEmmc);
        ProcessResult r = RunShellInBoard(board, std::string("mbr ") + row.args);
        EXPECT_EQ(r.exitStatus, row.exitStatus) << row.args;
        EXPECT_NE(r.err.find(row.err), std::string::npos) << row.args << ": " << r.err;
        EXPECT_TRUE(board.Read(kWholeEmmc) == before) << row.args;
        // The first partition keeps the 8 MiB that the board was made with; a refused call must
        // not resize it.
        EXPECT_EQ(FileSize(board.Path(kFatPartition)), 8 * kMiB) << row.args;
        EXPECT_EQ(board.Calls().size(), 1u) << "refused calls are recorded too";
    }
}

TEST(MbrStandIn, WithoutWriteShowsTheLayoutOnly) {
    Board board({"--no-fb"});
    std::string before = board.Read(kWholeEmmc);
    ProcessResult r = RunShellInBoard(board, "mbr -f /dev/mmcblk0 -s 131072");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out,
              "/dev/mmcblk0p1 start 2048 size 38912 type c\n"
              "/dev/mmcblk0p2 start 40960 size 43000 type 83\n");
    EXPECT_TRUE(board.Read(kWholeEmmc) == before);
    // The new file-backed board has no table, and showing the layout has not written one.
    EXPECT_TRUE(TableOf(board.Path(kWholeEmmc)).empty());
}

TEST(MbrStandIn, ThenMkdosfsFormatsTheFirstPartition) {
    Board board({"--no-fb"});
    ProcessResult r =
        RunShellInBoard(board, "mbr -f /dev/mmcblk0 -s 131072 -w && mkdosfs /dev/mmcblk0p1");
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // The boot sector ends with the same two bytes as a partition table's sector; the name at
    // offset 54 is what tells FAT16.
    EXPECT_EQ(board.ReadRange(kFatPartition, 510, 2), "\x55\xaa");
    EXPECT_EQ(board.ReadRange(kFatPartition, 54, 5), "FAT16");
    // File-backed: the partition is a file of its own, not a view of the eMMC.
    EXPECT_EQ(board.ReadRange(kWholeEmmc, 2048 * 512, 512), std::string(512, '\0'));
}

// A skip in SetUp also keeps the test's body from running, so the tests below can take root and
// loop devices for granted.
class LoopBoardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
        if (!Exists("/dev/loop-control")) GTEST_SKIP() << "no loop devices on this machine";
    }
};

bool LoopAttached(const std::string& image) {
    ProcessResult r = RunProcess({"losetup", "--associated", image});
    // losetup succeeds with no output when no device uses the image, so the status alone would not
    // tell.
    return r.exitStatus == 0 && !r.out.empty();
}

TEST_F(LoopBoardTest, PartitionsAreViewsOfOneImage) {
    Board board({"--loop", "--no-fb"});
    ASSERT_TRUE(board.IsLoopBoard());
    const std::string image = board.Path("emmc.img");
    struct stat st;
    ASSERT_EQ(stat(board.Path(kWholeEmmc).c_str(), &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    auto initial = TableOf(image);
    ASSERT_EQ(initial.size(), 2u);
    // The table that the board is made with: 8 MiB and 16 MiB. The mbr call below has to replace
    // it.
    EXPECT_EQ(initial[0], (Partition{2048, 16384, "c"}));
    EXPECT_EQ(initial[1], (Partition{18432, 32768, "83"}));

    // With "set -e" the first failing step ends the shell, so the status below covers all but the
    // last step's predecessors and the last step as well. blockdev prints the sizes that the
    // kernel sees, which shows that it took over the new table.
    ProcessResult r = RunShellInBoard(board,
                                      "set -e; mbr -f /dev/mmcblk0 -s 131072 -w;"
                                      "test -b /dev/mmcblk0p1; test -b /dev/mmcblk0p2;"
                                      "blockdev --getsz /dev/mmcblk0p1 /dev/mmcblk0p2;"
                                      "mkdosfs /dev/mmcblk0p1 >/dev/null;"
                                      "printf FSIMAGE > /dev/mmcblk0p2");
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "38912\n43000\n");
    EXPECT_EQ(TableOf(image), (std::vector<Partition>{{2048, 38912, "c"}, {40960, 43000, "83"}}));
    // Written through the partition devices and read back from the image, at the partition's start
    // sector times 512.
    EXPECT_EQ(ReadRange(image, 2048 * 512 + 54, 5), "FAT16");
    EXPECT_EQ(ReadRange(image, 40960 * 512, 7), "FSIMAGE");

    // The board keeps its devices from one sandbox run to the next.
    ProcessResult again = RunShellInBoard(board, "head -c 7 /dev/mmcblk0p2");
    EXPECT_EQ(again.out, "FSIMAGE");
    EXPECT_TRUE(LoopAttached(image));
}

TEST_F(LoopBoardTest, IsGivenBackWithTheBoard) {
    // Declared outside the block: the board is destroyed at the block's end, and the checks after
    // it still need both names.
    std::string image, loopDevice;
    {
        Board board({"--loop", "--no-fb"});
        image = board.Path("emmc.img");
        // Has to be read while the board still exists.
        loopDevice = board.Read("conf/loop-device");
        EXPECT_TRUE(LoopAttached(image));
        // Unprivileged, the sandbox cannot open the board's block nodes.
        ProcessResult r = RunSandboxUnprivileged(board, {"true"}, false);
        EXPECT_EQ(r.exitStatus, 2);
        EXPECT_NE(r.err.find("needs root"), std::string::npos) << r.err;
    }
    // From here on the board is gone, and its loop device has to be free.
    EXPECT_FALSE(LoopAttached(image));
    // "/dev/loop3" and a newline become "loop3": the path is cut up to the last slash, then the
    // newline is dropped.
    std::string name = loopDevice.substr(loopDevice.rfind('/') + 1);
    name.pop_back();
    const bool partitionsLeft =
        ReadFile("/proc/partitions").find(" " + name + "p") != std::string::npos;
    // Another board may have taken the freed device meanwhile: then the
    // partitions are its own.
    const bool takenAgain =
        access(("/sys/block/" + name + "/loop/backing_file").c_str(), F_OK) == 0;
    EXPECT_FALSE(partitionsLeft && !takenAgain) << name;
}

TEST_F(LoopBoardTest, TemporaryLoopBoardIsGivenBackAfterTheRun) {
    // The script inside the sandbox finds the board's root from the place of the reboot command,
    // one folder above the one that holds it. The path has to be printed during the run, because
    // the temporary board does not outlast it.
    ProcessResult r =
        RunProcess({SandboxPath(), "--temp", "--loop", "--no-fb", "--", "/bin/sh", "-c",
                    "board=$(cd $(dirname $(command -v reboot))/.. && pwd); echo $board;"
                    "cat $board/conf/loop-device"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    size_t lineEnd = r.out.find('\n');
    ASSERT_NE(lineEnd, std::string::npos) << r.out;
    std::string board = r.out.substr(0, lineEnd);
    // The second line without its newline: for "/tmp/b" and "/dev/loop3" the output has 18
    // characters, the first line ends at 6, and 18 - 6 - 2 = 10 are taken.
    std::string device = r.out.substr(lineEnd + 1, r.out.size() - lineEnd - 2);
    // Tests running beside this one may take the same loop device for a board
    // of their own: only a device still backed by this board's image is a leak.
    ProcessResult still = RunProcess({"losetup", "--noheadings", "--output", "BACK-FILE", device});
    // The slash keeps another board whose path merely begins with the same characters from being
    // taken for this one.
    EXPECT_EQ(still.out.find(board + "/"), std::string::npos) << still.out;
}

}  // namespace
}  // namespace inkflash::test
