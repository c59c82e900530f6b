// Reading the journal of block requests that the emulated board's block
// server writes (its format: sim/board/block-journal.h). The journal is read
// as a stream, a record at a time: a write's bytes stay in the file until
// asked for, so a journal of any size costs a record's worth of memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace inkflash::host {

struct BlockRequest {
    char op = 0;  // 'S' start, 'W' write, 'Z' zeroes, 'T' trim, 'F' flush, 'R' read
    unsigned node = 0;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t payloadAt = 0;     // where its payload lies in the journal file
    uint64_t payloadBytes = 0;  // a write's length, a read's digest
};

class BlockJournalReader {
  public:
    // Throws Error when the file cannot be opened or is not a journal.
    explicit BlockJournalReader(const std::string& path);
    ~BlockJournalReader();
    BlockJournalReader(const BlockJournalReader&) = delete;
    BlockJournalReader& operator=(const BlockJournalReader&) = delete;

    // The next record; false at the end. A record cut short or of an unknown
    // op throws Error naming where.
    bool Next(BlockRequest& request);
    // The record's payload, read from the file.
    std::string Payload(const BlockRequest& request);

  private:
    std::string m_path;
    FILE* m_file = nullptr;
    uint64_t m_position = 0;
};

// What a journal holds, counted by op.
struct BlockJournalCounts {
    uint64_t starts = 0, writes = 0, zeroes = 0, trims = 0, flushes = 0, reads = 0;
    uint64_t bytesWritten = 0;
};

// Applies every write and zeroing of the journal, in order, to the image
// file (node 0, the whole eMMC); trims leave the bytes. Returns the counts.
BlockJournalCounts ApplyBlockJournal(const std::string& journal, const std::string& image);

}  // namespace inkflash::host
