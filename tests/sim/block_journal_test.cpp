// The emulated board's block server writes its journal in the power model's
// record format: what its writer puts down, the record's reader gives back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board/block-journal.h"
#include "fault/RecordFile.h"
#include "host/Files.h"

namespace inkflash::test {
namespace {

using fault::power::IndexRecord;
using fault::power::ParseRecord;
using fault::power::RecordEntry;

// Appends one journal entry of each kind with block_journal_append, then parses the file with the
// power model's own reader and compares field by field. The writer and the reader share only the
// bytes of the file, so a change of the format on one side alone fails here.
TEST(BlockJournal, IsReadAsThePowerModelsRecord) {
    const std::string dir = host::TempFolder("block-journal-test");
    const std::string file = dir + "/journal";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // 4294967808, which a 32-bit position would cut to 512.
    const uint64_t past4GiB = (4ull << 30) + 512;
    ASSERT_EQ(block_journal_append(fd, 'S', 0, 0, "1", 1), 0);
    ASSERT_EQ(block_journal_append(fd, 'W', 1, 1024, "abc", 3), 0);
    ASSERT_EQ(block_journal_append(fd, 'R', 0, past4GiB, "read", 4), 0);
    ASSERT_EQ(block_journal_append(fd, 'W', 2, 512, nullptr, 70000), 0);  // zeroes
    ASSERT_EQ(block_journal_append(fd, 'F', 3, 0, nullptr, 0), 0);
    close(fd);

    const std::vector<RecordEntry> entries = ParseRecord(host::ReadFile(file));
    const struct {
        char kind;
        int64_t event;
        int64_t position;
        std::string bytes;
    } expected[] = {{'S', 0, 0, "1"},
                    {'W', 1, 1024, "abc"},
                    {'R', 0, static_cast<int64_t>(past4GiB), "read"},
                    {'W', 2, 512, std::string(70000, '\0')},
                    {'F', 3, 0, ""}};
    // Stops here on a wrong count, since the loop indexes both lists with the same i.
    ASSERT_EQ(entries.size(), std::size(expected));
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i].kind, expected[i].kind);
        EXPECT_EQ(entries[i].event, expected[i].event);
        EXPECT_EQ(entries[i].position, expected[i].position);
        // Compared as a truth value, so that a failure does not print 70000 bytes.
        EXPECT_TRUE(entries[i].bytes == expected[i].bytes);
        EXPECT_TRUE(entries[i].ok);
        // The 'S' entry stands for no request to the device, so it carries neither path nor
        // program.
        const bool request = expected[i].kind != 'S';
        EXPECT_EQ(entries[i].path, request ? "/dev/mmcblk0" : "");
        EXPECT_EQ(entries[i].program, request ? "kernel" : "");
    }
    // The index is made from the file itself and must find the same number of entries.
    EXPECT_EQ(IndexRecord(file).size(), std::size(expected));
    host::RemoveTree(dir);
}

}  // namespace
}  // namespace inkflash::test
