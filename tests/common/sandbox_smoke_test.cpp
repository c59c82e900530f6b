#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/BoardPaths.h"

// Runs inside a temporary device sandbox: /dev is the board's tree.
TEST(SandboxSmoke, DevIsTheBoardsTree) {
    EXPECT_EQ(access("/dev/.inkflash-sandbox", F_OK), 0);
    std::ifstream size(inkflash::kSectorCountAttribute);
    long sectors = 0;
    size >> sectors;
    EXPECT_EQ(sectors, 131072);
}
