#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

// Runs inside a temporary device sandbox: /dev is the board's tree.
TEST(SandboxSmoke, DevIsTheBoardsTree) {
    EXPECT_EQ(access("/dev/.inkflash-sandbox", F_OK), 0);
    std::ifstream size("/sys/block/mmcblk0/size");
    long sectors = 0;
    size >> sectors;
    EXPECT_EQ(sectors, 131072);
}
