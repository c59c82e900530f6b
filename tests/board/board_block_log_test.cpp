// The board's eMMC through the block server: the journal of a field update
// holds every write the board's kernel made, and its order is the one the
// updater's flushes ask for.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/ModuleKinds.h"
#include "host/BlockJournal.h"
#include "host/Files.h"

namespace {

namespace host = inkflash::host;

const std::string kDir = BOARD_BLOCK_LOG_DIR;
constexpr uint64_t kSector = 512;
constexpr uint64_t kPage = 4096;

std::vector<host::BlockRequest> Requests() {
    host::BlockJournalReader reader(kDir + "/journal");
    std::vector<host::BlockRequest> requests;
    host::BlockRequest request;
    while (reader.Next(request)) requests.push_back(request);
    return requests;
}

TEST(BoardBlockLog, ReplayedOverTheStartingEmmcGivesTheBoardsEnd) {
    const std::string replayed = kDir + "/replayed.img";
    host::WriteFile(replayed, host::ReadFile(kDir + "/start.img"));
    const host::BlockJournalCounts counts = host::ApplyBlockJournal(kDir + "/journal", replayed);
    EXPECT_EQ(counts.starts, 2u) << "the boot image's mid-update reboot makes two starts";
    EXPECT_GT(counts.writes, 0u);
    EXPECT_GT(counts.reads, 0u);
    const std::string end = host::ReadFile(kDir + "/emmc.img");
    ASSERT_NE(end, host::ReadFile(kDir + "/start.img")) << "the update changed nothing";
    EXPECT_TRUE(host::ReadFile(replayed) == end)
        << "the eMMC the board left differs from the start with the journal's writes";
}

// In each start the version record reaches the card after every other write of
// that start: the updater writes it only after its images' flushes returned.
// The kernel writes the record's whole page, a sector at a time.
TEST(BoardBlockLog, VersionRecordIsEachStartsLastWrite) {
    const uint64_t emmcBytes = host::FileSize(kDir + "/emmc.img");
    const uint64_t record = emmcBytes - inkflash::kVersionRecordSectorFromEnd * kSector;
    const uint64_t page = record / kPage * kPage;
    const auto holdsRecord = [&](const host::BlockRequest& r) {
        return page < r.offset + r.length && r.offset < page + kPage;
    };
    int starts = 0;
    bool recordSeen = false, writeAfterRecord = false;
    for (const host::BlockRequest& r : Requests()) {
        if (r.op == 'S') {
            EXPECT_TRUE(starts == 0 || recordSeen) << "start " << starts << " wrote no record";
            ++starts, recordSeen = false;
        } else if (r.op == 'W' && holdsRecord(r)) {
            recordSeen = true;
        } else if (r.op == 'W' && recordSeen) {
            writeAfterRecord = true;
            ADD_FAILURE() << "start " << starts << ": a write at byte " << r.offset
                          << " after the version record";
        }
    }
    EXPECT_EQ(starts, 2);
    EXPECT_TRUE(recordSeen) << "the last start wrote no record";
    EXPECT_FALSE(writeAfterRecord);
}

}  // namespace
