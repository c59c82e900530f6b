// The fault injector on a plain temporary file: rules by path, by the n-th
// operation and by byte range; what it records; that it leaves the rest alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fault/FaultInjector.h"
#include "fault/WriteCache.h"
#include "tests/support/ForkChild.h"

namespace inkflash::fault {
namespace {

class FaultInjectorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkstemp overwrites the six X's in place, so the name must be a writable string and is
        // copied to m_path only after the call.
        std::string name = testing::TempDir() + "inkflash-fault.XXXXXX";
        const int fd = mkstemp(name.data());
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

    // Four 512-byte writes from the start, by write or by pwrite at their
    // places; the result of each. `through` turns the opened descriptor into
    // the one written through (the opened one is closed then).
    std::vector<ssize_t> FourWrites(bool positioned = false,
                                    const std::function<int(int)>& through = nullptr) {
        std::vector<ssize_t> results;
        const int opened = open(m_path.c_str(), O_RDWR);
        EXPECT_GE(opened, 0);
        const int fd = through ? through(opened) : opened;
        EXPECT_GE(fd, 0);
        if (fd != opened) close(opened);
        const std::string chunk(512, 'b');
        for (int i = 0; i < 4; ++i) {
            const ssize_t n = positioned ? pwrite(fd, chunk.data(), chunk.size(), 512 * i)
                                         : write(fd, chunk.data(), chunk.size());
            results.push_back(n < 0 ? -errno : n);
            if (n < 0 && !positioned) {
                EXPECT_GE(lseek(fd, 512, SEEK_CUR), 0);
            }
        }
        close(fd);
        return results;
    }

    // Puts the file back to a known content between the rows of a table, where SetUp does not run
    // again.
    void WriteFile(const std::string& bytes) {
        const int fd = ::open(m_path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }

    std::string m_path;
};

TEST_F(FaultInjectorTest, WriteRules) {
    // An nth of 0 matches every operation, -1 for both bytes means no range, and a times of -1
    // never runs out. Ranges are half open: 1024 to 1025 misses the write covering 512 to 1023 and
    // hits the one starting at 1024. With both nth and a range, only operations touching the range
    // are counted: for 512 to 2048 the write at 0 is passed over, the one at 512 is the first and
    // the one at 1024 is the second, which fails.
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
    for (const bool positioned : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(positioned ? "pwrite " : "write ") + row.name);
            Reset();
            Rule rule{m_path, Op::Write, row.nth, row.firstByte, row.endByte};
            rule.error = ENOSPC;
            rule.times = row.times;
            AddRule(rule);
            EXPECT_EQ(FourWrites(positioned), row.results);
            const auto writes = Operations(m_path, Op::Write);
            ASSERT_EQ(writes.size(), 4u);
            for (int i = 0; i < 4; ++i) {
                // A refused write is recorded too, with the position and count that were asked
                // for, so the list has four entries in every row.
                EXPECT_EQ(writes[i].position, 512 * i);
                EXPECT_EQ(writes[i].count, 512);
                EXPECT_EQ(writes[i].injected, row.results[i] < 0);
            }
        }
    }
}

// A descriptor is the device its node is, however it was made: the rule of
// the device's path fires on a duplicate and on one opened by another name.
TEST_F(FaultInjectorTest, RulesFollowTheNodeNotTheNameOpened) {
    const std::string link = m_path + ".link";
    ASSERT_EQ(symlink(m_path.c_str(), link.c_str()), 0);
    const struct {
        const char* name;
        std::function<int(int)> through;
    } rows[] = {
        {"dup", [](int fd) { return dup(fd); }},
        {"dup2", [](int fd) { return dup2(fd, 200); }},
        {"dup3", [](int fd) { return dup3(fd, 201, O_CLOEXEC); }},
        {"fcntl_dupfd", [](int fd) { return fcntl(fd, F_DUPFD, 202); }},
        {"fcntl_dupfd_cloexec", [](int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 203); }},
        {"opened_by_a_link", [&](int) { return ::open(link.c_str(), O_RDWR); }},
    };
    for (const bool positioned : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(positioned ? "pwrite " : "write ") + row.name);
            Reset();
            Rule rule{m_path, Op::Write, 2};
            rule.error = ENOSPC;
            AddRule(rule);
            EXPECT_EQ(FourWrites(positioned, row.through),
                      (std::vector<ssize_t>{512, -ENOSPC, 512, 512}));
            const auto writes = Operations(m_path, Op::Write);
            ASSERT_EQ(writes.size(), 4u);
            EXPECT_TRUE(writes[1].injected);
            EXPECT_EQ(Operations(m_path, Op::Close).size(), 2u) << "the opened one and the other";
        }
    }
    unlink(link.c_str());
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
    // Corrupt inverts each byte, 0x61 becoming 0x9E. The second read of the same place returns
    // "aaaa", which shows that only the caller's buffer was changed.
    EXPECT_EQ(std::string(first, 4), std::string(4, static_cast<char>(~'a')));
    EXPECT_EQ(std::string(second, 4), "aaaa");
}

// pread and pwrite are seen at their own offsets, in the count of reads and
// writes, and leave the descriptor's position where it was.
TEST_F(FaultInjectorTest, PositionedCallsCountWithReadsAndWrites) {
    Rule secondRead{m_path, Op::Read, 2};
    secondRead.effect = Effect::Corrupt;
    AddRule(secondRead);
    AddRule({m_path, Op::Write, 2});
    const int fd = open(m_path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 100, SEEK_SET), 100);
    char bytes[4] = {};
    EXPECT_EQ(read(fd, bytes, 4), 4);
    EXPECT_EQ(pread(fd, bytes, 4, 3000), 4);
    EXPECT_EQ(std::string(bytes, 4), std::string(4, static_cast<char>(~'a')));
    EXPECT_EQ(pwrite(fd, "cc", 2, 2000), 2);
    errno = 0;
    EXPECT_EQ(pwrite(fd, "dd", 2, 2500), -1);
    EXPECT_EQ(errno, EIO);
    // 100 from the seek plus 4 from the one plain read; the pread and both pwrites add nothing.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 104);
    close(fd);
    const auto reads = Operations(m_path, Op::Read);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1].position, 3000);
    EXPECT_TRUE(reads[1].injected);
    const auto writes = Operations(m_path, Op::Write);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].position, 2000);
    EXPECT_EQ(writes[1].position, 2500);
    EXPECT_TRUE(writes[1].injected);
    EXPECT_EQ(ReadMedium(m_path, 2000, 2), "cc");
    // The refused pwrite stored nothing, so the original bytes are still there.
    EXPECT_EQ(ReadMedium(m_path, 2500, 2), "aa");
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
    // Close reports failure yet still releases the descriptor, as Linux does. Code under test must
    // not close it again, since the number may already belong to another open file.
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
    // Watching a path records its operations without any rule; Reset ends the watch as well as
    // clearing the list, so the last four writes leave no trace.
    Watch(m_path);
    EXPECT_EQ(FourWrites(), (std::vector<ssize_t>{512, 512, 512, 512}));
    EXPECT_EQ(Operations(m_path, Op::Write).size(), 4u);
    Reset();
    EXPECT_TRUE(Operations().empty());
    FourWrites();
    EXPECT_TRUE(Operations().empty());
}

// ---- The eMMC model ----

// Every case of the model runs twice: with lseek and write/read, and with
// pwrite/pread at the same places.
enum class Calls { SeekThenReadOrWrite, Positioned };

// GoogleTest finds this by argument-dependent lookup, and the suite's name generator uses its
// output. The text must therefore stay within letters, digits and underscores.
void PrintTo(Calls calls, std::ostream* out) {
    *out << (calls == Calls::Positioned ? "pwrite_pread" : "lseek_write_read");
}

class DeviceModelTest : public FaultInjectorTest, public ::testing::WithParamInterface<Calls> {
  protected:
    int Open(int flags = O_RDWR) {
        const int fd = open(m_path.c_str(), flags);
        EXPECT_GE(fd, 0);
        return fd;
    }
    // What the file itself holds: the medium, below every rule.
    std::string Medium(off_t at, size_t count) {
        return ReadMedium(m_path, at, static_cast<int64_t>(count));
    }
    std::string ReadAt(int fd, off_t at, size_t count) {
        std::string bytes(count, '\0');
        ssize_t n;
        if (GetParam() == Calls::Positioned) {
            n = pread(fd, &bytes[0], count, at);
        } else {
            EXPECT_EQ(lseek(fd, at, SEEK_SET), at);
            n = read(fd, &bytes[0], count);
        }
        // The string shrinks to what was really read. End of file and a failed read both give "".
        bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return bytes;
    }
    // O_DIRECT reads around the cache, where the file system allows it.
    void ExpectDirectReadSees(const std::string& stored) {
        const int fd = open(m_path.c_str(), O_RDONLY | O_DIRECT);
        if (fd < 0) return;
        // O_DIRECT generally needs buffer, length and offset aligned to the block size, hence a
        // whole aligned page from offset 0. The six bytes compared start at byte 8, so a caller
        // must have written there.
        void* block = nullptr;
        ASSERT_EQ(posix_memalign(&block, 4096, 4096), 0);
        EXPECT_EQ(read(fd, block, 4096), 4096);
        EXPECT_EQ(std::string(static_cast<char*>(block) + 8, 6), stored);
        free(block);
        close(fd);
    }
    ssize_t WriteAt(int fd, off_t at, const std::string& bytes) {
        ssize_t n;
        if (GetParam() == Calls::Positioned) {
            n = pwrite(fd, bytes.data(), bytes.size(), at);
        } else {
            // A seek that does not land gives -2, which keeps it apart from the -ENOSPC a full
            // device reports.
            if (lseek(fd, at, SEEK_SET) != at) return -2;
            n = write(fd, bytes.data(), bytes.size());
        }
        return n < 0 ? -errno : n;
    }
};

TEST_P(DeviceModelTest, TheDeviceEndsWhereItsSizeSays) {
    SetDeviceSize(m_path, 1000);
    const int fd = Open();
    EXPECT_EQ(WriteAt(fd, 0, std::string(512, 'b')), 512);
    // Only 1000 - 512 = 488 bytes fit.
    EXPECT_EQ(WriteAt(fd, 512, std::string(512, 'c')), 488);       // crosses the end: short
    EXPECT_EQ(WriteAt(fd, 1000, std::string(512, 'd')), -ENOSPC);  // at the end: full
    EXPECT_EQ(ReadAt(fd, 900, 512), std::string(100, 'c'));
    EXPECT_EQ(ReadAt(fd, 1000, 512), "");
    errno = 0;
    // The position may equal the size, as the read at 1000 shows, but not pass it. SEEK_END counts
    // from the modelled 1000, not from the file's 4096.
    EXPECT_EQ(lseek(fd, 1001, SEEK_SET), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(lseek(fd, -10, SEEK_END), 990);
    close(fd);
    // The file behind it is untouched past the end.
    EXPECT_EQ(Medium(1000, 3096), std::string(3096, 'a'));
}

TEST_P(DeviceModelTest, APowerCutLosesWhatNoFlushMadeDurable) {
    KeepWriteCache(m_path);
    int fd = Open();
    WriteAt(fd, 0, "1111");
    WriteAt(fd, 2, "2222");
    EXPECT_EQ(fdatasync(fd), 0);
    WriteAt(fd, 4, "3333");
    WriteAt(fd, 6, "4444");
    close(fd);  // a close does not empty the eMMC's cache
    EXPECT_EQ(UnflushedWrites(), 2);
    // Four writes and one flush; the close is no event.
    EXPECT_EQ(PowerEvents(), 5);
    EXPECT_EQ(CutPower(), 2);
    // The lost writes overlap at bytes 6 and 7, so order matters when old bytes are put back:
    // undoing "3333" before "4444" would leave a stale "33" there.
    EXPECT_EQ(Medium(0, 10), "112222aaaa");
    EXPECT_EQ(UnflushedWrites(), 0);
    fd = Open();
    WriteAt(fd, 0, "5");
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
    EXPECT_EQ(CutPower(), 0);
    EXPECT_EQ(Medium(0, 4), "5122");
}

TEST_P(DeviceModelTest, CutPowerAtEndsTheProcessInPlaceOfTheEvent) {
    KeepWriteCache(m_path);
    const struct Row {
        int64_t cutAt;
        std::string medium;
    } rows[] = {
        {1, "aaaaaa"},  // the first write never happens
        {2, "aaaaaa"},  // the flush does not: the first write is lost
        {3, "11aaaa"},  // the second write does not
        {4, "11aaaa"},  // the second flush does not: the second write is lost
        {5, "1122aa"},  // no fifth event: the run ends with both writes durable
    };
    for (const Row& row : rows) {
        WriteFile(std::string(4096, 'a'));
        // The cut ends the whole process, so each row runs in a child and the parent inspects the
        // file afterwards. CutPowerAt is called in the child to keep the parent running.
        const pid_t child = inkflash::test::ForkChild();
        if (child == 0) {
            CutPowerAt(row.cutAt);
            const int fd = open(m_path.c_str(), O_RDWR);
            // The cut ends this child at its event; the medium tells the rest.
            WriteAt(fd, 0, "11");
            (void)fdatasync(fd);
            WriteAt(fd, 2, "22");
            (void)fdatasync(fd);
            // _exit skips the exit handlers and buffered output inherited from the test program.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), row.cutAt <= 4 ? kPowerCutStatus : 0) << row.cutAt;
        EXPECT_EQ(Medium(0, 6), row.medium) << row.cutAt;
    }
}

TEST_P(DeviceModelTest, ALyingMediumIsSeenOnlyAroundTheCache) {
    Rule lie{m_path, Op::Write};
    lie.firstByte = 10;
    lie.endByte = 12;
    lie.effect = Effect::Lie;
    AddRule(lie);
    const int fd = Open();
    EXPECT_EQ(WriteAt(fd, 8, "bbbbbb"), 6);
    // The write covers bytes 8 to 13 and the rule 10 to 11, so only the third and fourth bytes are
    // stored inverted.
    const std::string stored = std::string("bb") + std::string(2, static_cast<char>(~'b')) + "bb";
    EXPECT_EQ(Medium(8, 6), stored);
    // Cached: the written bytes; a drop before the flush keeps the dirty pages.
    EXPECT_EQ(ReadAt(fd, 8, 6), "bbbbbb");
    ExpectDirectReadSees(stored);
    EXPECT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    EXPECT_EQ(ReadAt(fd, 8, 6), "bbbbbb");
    EXPECT_EQ(fdatasync(fd), 0);
    // A flush alone does not reveal the lie; the cached bytes must be clean and then dropped
    // before a read reaches the medium.
    EXPECT_EQ(ReadAt(fd, 8, 6), "bbbbbb");
    EXPECT_EQ(posix_fadvise(fd, 8, 6, POSIX_FADV_DONTNEED), 0);
    EXPECT_EQ(ReadAt(fd, 8, 6), stored);
    // A later true write over the place is true on the medium.
    EXPECT_EQ(WriteAt(fd, 10, "cc"), 2);
    // This write lies within the rule's range but is stored as given, because the rule was used up
    // by the first write.
    EXPECT_EQ(Medium(8, 6), "bbccbb");
    close(fd);
}

TEST_P(DeviceModelTest, APowerCutTakesTheCachedBytesOfALyingMedium) {
    Rule lie{m_path, Op::Write};
    lie.effect = Effect::Lie;
    AddRule(lie);
    const int fd = Open();
    WriteAt(fd, 0, "bb");
    EXPECT_EQ(ReadAt(fd, 0, 2), "bb");
    CutPower();
    // CutPower returns to its caller, unlike a cut set by CutPowerAt, so the same descriptor can
    // read on and now sees the medium.
    EXPECT_EQ(ReadAt(fd, 0, 2), std::string(2, static_cast<char>(~'b')));
    close(fd);
}

TEST_P(DeviceModelTest, FlushAndCacheDropFailOnRequest) {
    AddRule({m_path, Op::Flush, 1});
    Rule drop{m_path, Op::DropCache, 1};
    drop.error = EINVAL;
    AddRule(drop);
    const int fd = Open();
    errno = 0;
    EXPECT_EQ(fsync(fd), -1);
    EXPECT_EQ(errno, EIO);
    // fsync and fdatasync share one count as Op::Flush: the fsync used up the rule, so this one
    // succeeds.
    EXPECT_EQ(fdatasync(fd), 0);
    // posix_fadvise returns its error number instead of setting errno, so the rule's error appears
    // as the result.
    EXPECT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), EINVAL);
    EXPECT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    close(fd);
    const auto flushes = Operations(m_path, Op::Flush);
    ASSERT_EQ(flushes.size(), 2u);
    EXPECT_TRUE(flushes[0].injected);
    EXPECT_EQ(Operations(m_path, Op::DropCache).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Calls, DeviceModelTest,
                         ::testing::Values(Calls::SeekThenReadOrWrite, Calls::Positioned),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

// The cache that both the injector and the power model keep: a flush makes
// its path's writes durable and no other path's; a cut gives back the rest,
// latest first, so that overlapping writes end at the oldest bytes.
TEST(WriteCache, AFlushKeepsItsPathAndACutGivesBackTheRestLatestFirst) {
    struct Step {
        char op;  // 'W' write, 'F' flush
        const char* path;
        int64_t position;
        const char* before;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> lost;  // "path@position:before", in the order given back
    } rows[] = {
        {"nothing written", {}, {}},
        {"overlapping writes", {{'W', "a", 0, "x"}, {'W', "a", 0, "y"}}, {"a@0:y", "a@0:x"}},
        {"flushed path", {{'W', "a", 0, "x"}, {'W', "b", 5, "z"}, {'F', "a", 0, ""}}, {"b@5:z"}},
        {"write after the flush",
         {{'W', "a", 0, "x"}, {'F', "a", 0, ""}, {'W', "a", 1, "y"}},
         {"a@1:y"}},
    };
    for (const Row& row : rows) {
        WriteCache cache;
        for (const Step& step : row.steps) {
            if (step.op == 'F') {
                cache.Flushed(step.path);
            } else {
                cache.Wrote({step.path, step.position, step.before});
            }
        }
        EXPECT_EQ(cache.UnflushedCount(), row.lost.size()) << row.name;
        std::vector<std::string> lost;
        for (const Overwritten& w : cache.LosePower()) {
            lost.push_back(w.path + "@" + std::to_string(w.position) + ":" + w.before);
        }
        EXPECT_EQ(lost, row.lost) << row.name;
        EXPECT_EQ(cache.UnflushedCount(), 0u) << row.name;
    }
}

}  // namespace
}  // namespace inkflash::fault
