// The record of a run's device writes and flushes (and, for a recovery, its
// reads), as the power model's preload kept it, in order and by start. Its
// index is in memory; the bytes stay in the record's file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fault/RecordFile.h"

namespace inksim {

struct JournalEvent {
    int64_t number = 0;  // the power event of the run, from 1
    bool isWrite = true;
    bool isRead = false;  // a read of a modelled device (no power event): what it returned
    bool flushed = true;  // a flush that returned 0
    std::string path, program;
    int64_t position = 0;
    uint64_t bytesAt = 0;    // a write's or read's bytes, in the record's file
    size_t length = 0;       // and how many
    int start = 1;           // the start it fell in
    std::string rebootFlag;  // the flag when it came
};

struct Journal {
    std::vector<JournalEvent> events;
    // The flag at the beginning of each start, from 1.
    std::vector<std::string> flagAtStart;
    // The record's file, open (it may be gone from its folder).
    std::shared_ptr<const inkflash::fault::power::RecordBytes> file;

    std::string Bytes(const JournalEvent& event) const;
    std::string Bytes(const JournalEvent& event, size_t from, size_t count) const;
};

// `withReads`: the reads too (they have no power event; the events are then
// not indexed by their numbers).
Journal ReadJournal(const std::string& recordFile, bool withReads = false);

// "device write 17 of the run (512 bytes at byte 22528 of /dev/mmcblk0p1, by mkdosfs)"
std::string DescribeEvent(const JournalEvent& event);

// The device writes and flushes of a recovery's first start, numbered from 1.
std::shared_ptr<const Journal> FirstStartWrites(const Journal& record);

}  // namespace inksim
