// The partition nodes of a loop board, made from the kernel's list of
// partitions as it can come while other boards add and drop theirs: a line
// twice, a line missing, a line torn. The list comes from files, one per
// reading, and the nodes' sizes from a table of what the kernel really has.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/Board.h"
#include "tests/support/Files.h"
#include "tests/support/Process.h"

namespace inkflash::test {
namespace {

// The board's loop device is loop9 (major 7); its partitions are 259:18 and
// 259:19. Another board's loop19 has 259:3 and 259:4.
const std::string kOtherBoards =
    "   7        9      32768 loop9\n"
    "   7       19      32768 loop19\n"
    " 259        3        500 loop19p1\n"
    " 259        4       8192 loop19p2\n";
const std::string kP1 = " 259       18       4096 loop9p1\n";
const std::string kP2 = " 259       19       8192 loop9p2\n";
const std::string kHeader = "major minor  #blocks  name\n\n";
const std::string kClean = kHeader + kOtherBoards + kP1 + kP2;

// Sectors of the devices the kernel has, by major:minor.
const char* const kKernelDevices =
    "7:9 65536\n7:19 65536\n259:3 1000\n259:4 16384\n259:18 8192\n259:19 16384\n";

struct Row {
    const char* name;
    std::vector<std::string> readings;  // the list at each reading; the last one repeats
    bool staleNodes = false;            // wrong nodes left from an earlier layout
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

const Row kRows[] = {
    {"clean_list", {kClean}},
    {"doubled_line", {kHeader + kOtherBoards + kP1 + kP1 + kP2}},
    {"missing_line_then_clean", {kHeader + kOtherBoards + kP1, kClean}},
    {"torn_major_then_clean", {kHeader + kOtherBoards + kP1 + "  59 19 8192 loop9p2\n", kClean}},
    {"torn_minor_then_clean", {kHeader + kOtherBoards + kP1 + " 259 3 8192 loop9p2\n", kClean}},
    {"stale_nodes_then_clean", {kClean}, true},
};

// Overrides of the kernel's side, for the function under test.
const char* const kScript = R"sh(
. "$0/_partitions.sh"
readings=$1 devices=$2
board_partition_list() {
    reading=$(( $(cat "$readings/count") + 1 ))
    echo "$reading" > "$readings/count"
    if [ -e "$readings/$reading" ]; then cat "$readings/$reading"; else cat "$readings/last"; fi
}
board_node_sectors() {
    local rdev
    rdev=$(stat -c '%t %T' "$1") || return 1
    awk -v d="$((0x${rdev% *})):$((0x${rdev#* }))" '$1 == d { print $2 }' "$devices"
}
board_extended_major() { echo 259; }
sleep() { :; }
board_make_partition_nodes "$3" mmcblk0
)sh";

std::string NumbersOf(const std::string& node) {
    struct stat st {};
    if (lstat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return "none";
    return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

void MakeNode(const std::string& node, unsigned major, unsigned minor) {
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, makedev(major, minor)), 0) << node;
}

class PartitionNodes : public ::testing::TestWithParam<Row> {};

TEST_P(PartitionNodes, AreThoseOfTheBoardsOwnLoopDevice) {
    if (geteuid() != 0) GTEST_SKIP() << "block nodes need root";
    const Row& row = GetParam();
    char pattern[] = "/tmp/partition-nodes.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern, board = dir + "/board", readings = dir + "/readings";
    ASSERT_EQ(RunProcess({"mkdir", "-p", board + "/dev", board + "/conf", readings}).exitStatus, 0);
    WriteFile(board + "/conf/loop-device", "/dev/loop9\n");
    MakeNode(board + "/dev/mmcblk0", 7, 9);
    if (row.staleNodes) {
        MakeNode(board + "/dev/mmcblk0p1", 59, 18);
        MakeNode(board + "/dev/mmcblk0p2", 259, 4);
    }
    for (size_t i = 0; i < row.readings.size(); ++i) {
        WriteFile(readings + "/" + std::to_string(i + 1), row.readings[i]);
    }
    WriteFile(readings + "/last", row.readings.back());
    WriteFile(readings + "/count", "0\n");
    WriteFile(dir + "/devices", kKernelDevices);

    const ProcessResult r = RunProcess(
        {"bash", "-c", kScript, SourceDir() + "/sim/standins", readings, dir + "/devices", board});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(NumbersOf(board + "/dev/mmcblk0p1"), "259:18");
    EXPECT_EQ(NumbersOf(board + "/dev/mmcblk0p2"), "259:19");
    EXPECT_EQ(ReadFile(readings + "/count"), std::to_string(row.readings.size()) + "\n")
        << "readings of the list";
    (void)RunProcess({"rm", "-rf", dir});
}

INSTANTIATE_TEST_SUITE_P(Table, PartitionNodes, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace inkflash::test
