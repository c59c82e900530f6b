// The record of a run's device writes, flushes and reads, in a file, in the
// order they came (as a kernel's write log keeps one). Each entry is a head
// line and three strings with nothing between them:
//
//   "K EVENT POSITION OK PATHBYTES PROGRAMBYTES BYTES\n" PATH PROGRAM BYTES
//
// K is 'W' a write (BYTES: what was written at POSITION of PATH), 'F' a
// flush of PATH (OK 1: it returned 0), 'R' a read (BYTES: what it
// returned), 'A' the attribute after a command and 'S' the mark before a
// start (BYTES: the attribute's value then). EVENT numbers the power events
// (writes and flushes) from 1; reads have none. The power model's preload
// appends it; whatever else sees a device's writes (a block server) can
// write the same, and inksim builds crash states from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace inkflash::fault::power {

struct RecordEntry {
    char kind = 'W';       // 'W' write, 'F' flush, 'R' read, 'A' the attribute, 'S' a start
    int64_t event = 0;     // W, F: the power event
    std::string path;      // W, F, R
    int64_t position = 0;  // W, R
    std::string bytes;     // W, R: the bytes; A, S: the attribute's value
    std::string program;   // W, F, R
    bool ok = true;        // F: the flush returned 0
};

std::string EncodeEntry(const RecordEntry& entry);
// The entries of a whole record in memory; a torn last entry is left out.
std::vector<RecordEntry> ParseRecord(const std::string& bytes);

// An entry of a record file without its bytes (but an attribute's), and
// where they lie in the file.
struct IndexedEntry {
    RecordEntry head;
    uint64_t bytesAt = 0;
    uint64_t length = 0;
};

// The index of a record file, read in one pass: memory holds the heads,
// the file the bytes. A torn last entry is left out; an unreadable file
// throws std::runtime_error.
std::vector<IndexedEntry> IndexRecord(const std::string& file);

// Reads the bytes of indexed entries from their file, which stays open.
class RecordBytes {
  public:
    explicit RecordBytes(const std::string& file);
    ~RecordBytes();
    RecordBytes(const RecordBytes&) = delete;
    RecordBytes& operator=(const RecordBytes&) = delete;
    // `length` bytes from `at`; throws std::runtime_error when the file has fewer.
    std::string Read(uint64_t at, uint64_t length) const;
    const std::string& File() const { return m_file; }

  private:
    std::string m_file;
    int m_fd;
};

}  // namespace inkflash::fault::power
