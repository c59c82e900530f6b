// The board's eMMC through the block server: the journal of a field update
// holds every write the board's kernel made, and its order is the one the
// updater's flushes ask for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ModuleKinds.h"
#include "fault/RecordFile.h"
#include "host/Files.h"

namespace {

namespace host = inkflash::host;
using inkflash::fault::power::IndexedEntry;
using inkflash::fault::power::IndexRecord;
using inkflash::fault::power::RecordBytes;

const std::string kDir = BOARD_BLOCK_LOG_DIR;
const std::string kJournal = kDir + "/journal";
constexpr uint64_t kSector = 512;
constexpr uint64_t kPage = 4096;

int Count(const std::vector<IndexedEntry>& entries, char kind) {
    int n = 0;
    for (const IndexedEntry& e : entries) n += e.head.kind == kind;
    return n;
}

TEST(BoardBlockLog, ReplayedOverTheStartingEmmcGivesTheBoardsEnd) {
    const std::vector<IndexedEntry> entries = IndexRecord(kJournal);
    EXPECT_EQ(Count(entries, 'S'), 2) << "the boot image's mid-update reboot makes two starts";
    EXPECT_GT(Count(entries, 'W'), 0);
    EXPECT_GT(Count(entries, 'R'), 0);
    const std::string replayed = kDir + "/replayed.img";
    host::WriteFile(replayed, host::ReadFile(kDir + "/start.img"));
    const RecordBytes bytes(kJournal);
    int64_t lastEvent = 0;
    for (const IndexedEntry& e : entries) {
        if (e.head.kind == 'W' || e.head.kind == 'F') {
            EXPECT_EQ(e.head.event, lastEvent + 1) << "the events run on through the starts";
            lastEvent = e.head.event;
        }
        if (e.head.kind != 'W') continue;
        EXPECT_EQ(e.head.path, "/dev/mmcblk0");
        host::WriteAt(replayed, static_cast<uint64_t>(e.head.position),
                      bytes.Read(e.bytesAt, e.length));
    }
    const std::string end = host::ReadFile(kDir + "/emmc.img");
    ASSERT_NE(end, host::ReadFile(kDir + "/start.img")) << "the update changed nothing";
    EXPECT_TRUE(host::ReadFile(replayed) == end)
        << "the eMMC the board left differs from the start with the journal's writes";
}

// Each start's mark holds the reboot flag it began with: 0, then the
// mid-update reboot's 1.
TEST(BoardBlockLog, EachStartMarkHoldsTheFlagItBeganWith) {
    std::vector<std::string> flags;
    for (const IndexedEntry& e : IndexRecord(kJournal)) {
        if (e.head.kind == 'S') flags.push_back(e.head.bytes);
    }
    EXPECT_EQ(flags, (std::vector<std::string>{"0", "1"}));
}

// The journal notes each change of the reboot flag before the first request
// that came after it: the first start sets it to 1 for the mid-update
// reboot after its last write (the record), the second clears it before the
// images of its pass.
TEST(BoardBlockLog, FlagChangesStandBetweenTheWrites) {
    struct Change {
        int start;
        std::string flag;
        int writesBefore;  // of that start
    };
    std::vector<Change> changes;
    int start = 0, writes = 0, writesOfStart1 = 0;
    for (const IndexedEntry& e : IndexRecord(kJournal)) {
        if (e.head.kind == 'S') {
            if (start == 1) writesOfStart1 = writes;
            ++start, writes = 0;
        } else if (e.head.kind == 'W') {
            ++writes;
        } else if (e.head.kind == 'A') {
            changes.push_back({start, e.head.bytes, writes});
        }
    }
    ASSERT_EQ(changes.size(), 2u) << "the flag set and cleared once each";
    EXPECT_EQ(changes[0].start, 1);
    EXPECT_EQ(changes[0].flag, "1");
    EXPECT_EQ(changes[0].writesBefore, writesOfStart1) << "set after the start's last write";
    EXPECT_EQ(changes[1].start, 2);
    EXPECT_EQ(changes[1].flag, "0");
    EXPECT_EQ(changes[1].writesBefore, 0) << "cleared before the second pass wrote";
}

// In each start the version record reaches the card after every other write of
// that start: the updater writes it only after its images' flushes returned.
// The kernel writes the record's whole page, a sector at a time.
TEST(BoardBlockLog, VersionRecordIsEachStartsLastWrite) {
    const uint64_t emmcBytes = host::FileSize(kDir + "/emmc.img");
    const uint64_t record = emmcBytes - inkflash::kVersionRecordSectorFromEnd * kSector;
    const uint64_t page = record / kPage * kPage;
    const auto holdsRecord = [&](const IndexedEntry& e) {
        const auto at = static_cast<uint64_t>(e.head.position);
        return page < at + e.length && at < page + kPage;
    };
    int starts = 0;
    bool recordSeen = false;
    for (const IndexedEntry& e : IndexRecord(kJournal)) {
        if (e.head.kind == 'S') {
            EXPECT_TRUE(starts == 0 || recordSeen) << "start " << starts << " wrote no record";
            ++starts, recordSeen = false;
        } else if (e.head.kind == 'W' && holdsRecord(e)) {
            recordSeen = true;
        } else if (e.head.kind == 'W' && recordSeen) {
            ADD_FAILURE() << "start " << starts << ": a write at byte " << e.head.position
                          << " after the version record";
        }
    }
    EXPECT_EQ(starts, 2);
    EXPECT_TRUE(recordSeen) << "the last start wrote no record";
}

}  // namespace
