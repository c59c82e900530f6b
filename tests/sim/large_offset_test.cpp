// Positions on the eMMC reach 4 GiB, also on the 32-bit target: written and
// read back above 2 GiB on a sparse whole-eMMC file inside the sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/ModuleKinds.h"
#include "tests/support/Files.h"
#include "tests/support/Sandbox.h"

static_assert(sizeof(off_t) == 8, "the build must use 64-bit file offsets");

namespace inkflash::test {
namespace {

constexpr uint64_t k4GiB = uint64_t{1} << 32;

TEST(LargeOffsets, WriteAndReadBackAbove2GiB) {
    RequireSandbox();
    ResizeEmmc(k4GiB);
    struct Row {
        uint64_t position;
        char fill;
    } rows[] = {
        {3'908'040'192, 'a'},               // a reserved-area place on a 4 GiB eMMC
        {(uint64_t{1} << 31) - 256, 'b'},   // across the end of a signed 32-bit offset
        {(uint64_t{1} << 31) + 4096, 'c'},  // past it
        {k4GiB - 512, 'd'},                 // the last sector
    };
    int fd = open(kWholeEmmc, O_RDWR);
    ASSERT_GE(fd, 0);
    for (const auto& row : rows) {
        std::string sector(512, row.fill);
        ASSERT_EQ(lseek(fd, static_cast<off_t>(row.position), SEEK_SET),
                  static_cast<off_t>(row.position));
        ASSERT_EQ(write(fd, sector.data(), sector.size()), 512);
    }
    // The page cache alone would answer the reads: drop it, so that they come
    // from what was stored.
    ASSERT_EQ(fsync(fd), 0);
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    for (const auto& row : rows) {
        std::string back(512, '\0');
        ASSERT_EQ(lseek(fd, static_cast<off_t>(row.position), SEEK_SET),
                  static_cast<off_t>(row.position));
        ASSERT_EQ(read(fd, back.data(), back.size()), 512);
        EXPECT_EQ(back, std::string(512, row.fill)) << row.position;
        EXPECT_EQ(pread(fd, back.data(), 1, static_cast<off_t>(row.position + 511)), 1);
        EXPECT_EQ(back[0], row.fill);
    }
    EXPECT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(k4GiB));
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), k4GiB);
    // Sparse: the 4 GiB file holds only the sectors written (and their blocks).
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{1} << 20);
    close(fd);
    EXPECT_EQ(ReadFile(kSectorCountAttribute), "8388608\n");
    EXPECT_EQ(PlaceFromEnd(8388608, 0x46400), 4294679552u);
}

}  // namespace
}  // namespace inkflash::test
