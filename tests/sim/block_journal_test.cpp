// The block server's journal: what the server's writer puts down, the host's
// reader gives back, and a journal replayed over the starting image makes the
// image the server left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "board/block-journal.h"
#include "host/BlockJournal.h"
#include "host/Error.h"
#include "host/Files.h"

namespace inkflash::test {
namespace {

using host::BlockJournalReader;
using host::BlockRequest;

class BlockJournalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = host::TempFolder("block-journal-test");
        m_journal = m_dir + "/journal";
        m_fd = open(m_journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(m_fd, 0);
        ASSERT_EQ(block_journal_begin(m_fd), 0);
    }
    void TearDown() override {
        if (m_fd >= 0) close(m_fd);
        host::RemoveTree(m_dir);
    }
    void Append(char op, uint64_t offset, uint64_t length, const std::string& payload = "") {
        ASSERT_EQ(block_journal_append(m_fd, op, 0, offset, length, payload.data(), payload.size()),
                  0);
    }
    std::string m_dir, m_journal;
    int m_fd = -1;
};

TEST_F(BlockJournalTest, GivesBackEveryRecordInOrderWithItsPayload) {
    const std::string digest(BLOCK_JOURNAL_DIGEST, '\x5a');
    Append(BLOCK_JOURNAL_START, 0, 0);
    Append(BLOCK_JOURNAL_WRITE, 1024, 3, "abc");
    Append(BLOCK_JOURNAL_READ, 4096ull << 20, 512, digest);  // past 4 GiB
    Append(BLOCK_JOURNAL_ZERO, 512, 512);
    Append(BLOCK_JOURNAL_TRIM, 0, 4096);
    Append(BLOCK_JOURNAL_FLUSH, 0, 0);
    struct Expected {
        char op;
        uint64_t offset, length;
        std::string payload;
    };
    const Expected expected[] = {
        {'S', 0, 0, ""},     {'W', 1024, 3, "abc"}, {'R', 4096ull << 20, 512, digest},
        {'Z', 512, 512, ""}, {'T', 0, 4096, ""},    {'F', 0, 0, ""}};
    BlockJournalReader reader(m_journal);
    BlockRequest request;
    for (const Expected& e : expected) {
        ASSERT_TRUE(reader.Next(request)) << e.op;
        EXPECT_EQ(request.op, e.op);
        EXPECT_EQ(request.offset, e.offset) << e.op;
        EXPECT_EQ(request.length, e.length) << e.op;
        EXPECT_EQ(reader.Payload(request), e.payload) << e.op;
    }
    EXPECT_FALSE(reader.Next(request));
}

TEST_F(BlockJournalTest, ReplayedOverTheStartingImageGivesTheEnd) {
    const std::string image = m_dir + "/image";
    host::WriteFile(image, std::string(4096, 'x'));
    Append(BLOCK_JOURNAL_START, 0, 0);
    Append(BLOCK_JOURNAL_WRITE, 0, 4, "head");
    Append(BLOCK_JOURNAL_ZERO, 1024, 1024);
    Append(BLOCK_JOURNAL_TRIM, 2048, 512);  // the bytes stay
    Append(BLOCK_JOURNAL_WRITE, 2, 2, "LD");
    Append(BLOCK_JOURNAL_FLUSH, 0, 0);
    const host::BlockJournalCounts counts = host::ApplyBlockJournal(m_journal, image);
    std::string expected(4096, 'x');
    expected.replace(0, 4, "heLD");
    expected.replace(1024, 1024, std::string(1024, '\0'));
    EXPECT_EQ(host::ReadFile(image), expected);
    EXPECT_EQ(counts.starts, 1u);
    EXPECT_EQ(counts.writes, 2u);
    EXPECT_EQ(counts.zeroes, 1u);
    EXPECT_EQ(counts.trims, 1u);
    EXPECT_EQ(counts.flushes, 1u);
    EXPECT_EQ(counts.bytesWritten, 6u);
}

TEST_F(BlockJournalTest, RefusesWhatIsNotAWholeJournal) {
    struct Case {
        const char* name;
        std::string bytes;  // after the header, or the whole file for "header"
        const char* says;
    };
    std::string head(BLOCK_JOURNAL_HEAD, '\0');
    head[0] = 'W';
    head[10] = 8;  // a write of 8 bytes
    std::string unknown(BLOCK_JOURNAL_HEAD, '\0');
    unknown[0] = 'Q';
    const Case cases[] = {
        {"record cut short", std::string(BLOCK_JOURNAL_HEAD - 1, '\0'), "is cut short"},
        {"unknown op", unknown, "unknown op"},
        {"payload cut short", head + "abc", "payload at byte 26 is cut short"},
    };
    for (const Case& c : cases) {
        const std::string file = m_dir + "/bad";
        host::WriteFile(file, std::string(BLOCK_JOURNAL_MAGIC) + c.bytes);
        try {
            BlockJournalReader reader(file);
            BlockRequest request;
            while (reader.Next(request)) (void)reader.Payload(request);
            ADD_FAILURE() << c.name << ": read without complaint";
        } catch (const host::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
    host::WriteFile(m_dir + "/plain", "not a journal at all");
    EXPECT_THROW(BlockJournalReader(m_dir + "/plain"), host::Error);
}

}  // namespace
}  // namespace inkflash::test
