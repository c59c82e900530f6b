// The fault injector on a plain temporary file: rules by path, by the n-th
// operation and by byte range; what it records; that it leaves the rest alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "FaultInjector.h"

namespace inkflash::fault {
namespace {

class FaultInjectorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/inkflash-fault.XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        const std::string bytes(4096, 'a');
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), 4096);
        close(fd);
        m_path = name;
        Reset();
    }
    void TearDown() override {
        Reset();
        unlink(m_path.c_str());
    }

    // Four 512-byte writes from the start; the result of each.
    std::vector<ssize_t> FourWrites() {
        std::vector<ssize_t> results;
        const int fd = open(m_path.c_str(), O_RDWR);
        EXPECT_GE(fd, 0);
        const std::string chunk(512, 'b');
        for (int i = 0; i < 4; ++i) {
            const ssize_t n = write(fd, chunk.data(), chunk.size());
            results.push_back(n < 0 ? -errno : n);
            if (n < 0) lseek(fd, 512, SEEK_CUR);
        }
        close(fd);
        return results;
    }

    std::string m_path;
};

TEST_F(FaultInjectorTest, WriteRules) {
    struct Row {
        const char* name;
        int nth;
        int64_t firstByte, endByte;
        int times;
        std::vector<ssize_t> results;
    } rows[] = {
        {"second_write", 2, -1, -1, 1, {512, -ENOSPC, 512, 512}},
        {"every_write", 0, -1, -1, -1, {-ENOSPC, -ENOSPC, -ENOSPC, -ENOSPC}},
        {"twice", 0, -1, -1, 2, {-ENOSPC, -ENOSPC, 512, 512}},
        {"byte_range", 0, 1100, 1200, -1, {512, 512, -ENOSPC, 512}},
        {"range_spans_two", 0, 1500, 1600, -1, {512, 512, -ENOSPC, -ENOSPC}},
        {"range_first_byte_only", 0, 1024, 1024 + 1, 1, {512, 512, -ENOSPC, 512}},
        {"range_ends_before", 0, 0, 512, -1, {-ENOSPC, 512, 512, 512}},
        {"nth_in_range", 2, 512, 2048, 1, {512, 512, -ENOSPC, 512}},
    };
    for (const auto& row : rows) {
        Reset();
        Rule rule{m_path, Op::Write, row.nth, row.firstByte, row.endByte};
        rule.error = ENOSPC;
        rule.times = row.times;
        AddRule(rule);
        EXPECT_EQ(FourWrites(), row.results) << row.name;
        const auto writes = Operations(m_path, Op::Write);
        ASSERT_EQ(writes.size(), 4u) << row.name;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(writes[i].position, 512 * i) << row.name;
            EXPECT_EQ(writes[i].count, 512) << row.name;
            EXPECT_EQ(writes[i].injected, row.results[i] < 0) << row.name;
        }
    }
}

TEST_F(FaultInjectorTest, CorruptReadDeliversInvertedBytesAndLeavesTheFile) {
    Rule rule{m_path, Op::Read, 1};
    rule.effect = Effect::Corrupt;
    AddRule(rule);
    const int fd = open(m_path.c_str(), O_RDONLY);
    char first[4] = {}, second[4] = {};
    EXPECT_EQ(read(fd, first, 4), 4);
    EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(read(fd, second, 4), 4);
    close(fd);
    EXPECT_EQ(std::string(first, 4), std::string(4, static_cast<char>(~'a')));
    EXPECT_EQ(std::string(second, 4), "aaaa");
}

TEST_F(FaultInjectorTest, OpenSeekAndCloseFailures) {
    AddRule({m_path, Op::Open, 1});
    errno = 0;
    EXPECT_EQ(open(m_path.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EIO);
    const int fd = open(m_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    AddRule({m_path, Op::Seek, 1});
    EXPECT_EQ(lseek(fd, 100, SEEK_SET), -1);
    EXPECT_EQ(lseek(fd, 100, SEEK_SET), 100);
    AddRule({m_path, Op::Close, 1});
    EXPECT_EQ(close(fd), -1);
    // The descriptor is gone all the same.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    const auto opens = Operations(m_path, Op::Open);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_TRUE(opens[0].injected);
    EXPECT_EQ(opens[1].result, fd);
}

TEST_F(FaultInjectorTest, UnwatchedPathsPassThroughUnrecorded) {
    AddRule({"/dev/some-other-device", Op::Write, 0});
    EXPECT_EQ(FourWrites(), (std::vector<ssize_t>{512, 512, 512, 512}));
    EXPECT_TRUE(Operations().empty());
    Watch(m_path);
    EXPECT_EQ(FourWrites(), (std::vector<ssize_t>{512, 512, 512, 512}));
    EXPECT_EQ(Operations(m_path, Op::Write).size(), 4u);
    Reset();
    EXPECT_TRUE(Operations().empty());
    FourWrites();
    EXPECT_TRUE(Operations().empty());
}

}  // namespace
}  // namespace inkflash::fault
