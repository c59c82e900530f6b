// Child processes that hash blocks of a package in shared memory for the
// caller: each block either read from the package by the child and compared
// with its entry in the trusted list, or already put in its slot by the
// caller and hashed. The children (three or more) take the requests in turn,
// so that hashing (one BLAKE2b is slower than the writer from the page
// cache) keeps up where the board has the cores; on one core they cost a
// switch per block. (Processes, not threads: the device program stays
// single-threaded.)
//
// A child that dies or a connection that breaks ends the children, never
// the caller: the caller goes on without them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>

#include "package/BlockList.h"

namespace inkflash {

// What became of one block.
enum class BlockStatus : int32_t { Matches, Differs, Unreadable, Hashed };

struct BlockAnswer {
    int64_t index = -1;
    int32_t slot = -1;
    BlockStatus status = BlockStatus::Unreadable;
    int32_t error = 0;  // Unreadable: errno, 0 for a file that ends before the block does
    BlockHash hash{};   // Hashed: the block's hash
};

// Reads block `index` of the package at `fd` into `bytes` (its size) and
// compares its hash with the list's: Matches, Differs or Unreadable.
BlockStatus ReadAndCheckBlock(int fd, const BlockList& list, int64_t index, unsigned char* bytes,
                              int32_t& error);

// The cores this process may run on (its affinity), at least 1.
int UsableCores();

class HashingChildren {
  public:
    // `slots` shared slots of `blockSize` bytes. With `list` (and the package
    // open at `fd`) the children can read and check blocks; without, only
    // hash the caller's. The caller waits `answerTimeoutSeconds` for an
    // answer before the card counts as not answering (a card driver would
    // time out).
    HashingChildren(uint32_t blockSize, int slots, int fd, const BlockList* list,
                    int answerTimeoutSeconds, int workers = kMinWorkers);
    ~HashingChildren();
    HashingChildren(const HashingChildren&) = delete;
    HashingChildren& operator=(const HashingChildren&) = delete;

    // The children run (their slots stay readable after they end, until
    // the object goes).
    bool Works() const { return m_running; }
    // A slot's bytes; after the children ended, those of a request never
    // answered are not to be used.
    unsigned char* Slot(int32_t slot) const { return m_slots + size_t{m_blockSize} * size_t(slot); }
    // A slot that no request holds, or -1.
    int32_t FreeSlot() const;
    size_t Pending() const { return m_asked.size(); }
    int64_t PendingIndex(size_t i) const { return m_asked[i].index; }
    int32_t PendingSlot(size_t i) const { return m_asked[i].slot; }
    // The shared slots exist (they may outlive the children).
    bool HasSlots() const { return m_slots != nullptr; }

    // Asks for block `index` into `slot`: read and checked, or (`bytes` > 0)
    // the slot's first `bytes` hashed. False when the children have ended.
    bool AskRead(int64_t index, int32_t slot) { return Ask(index, slot, 0); }
    bool AskHash(int64_t index, int32_t slot, size_t bytes) { return Ask(index, slot, bytes); }

    enum class Wait { Answered, Ended, TimedOut };
    // The answer to the oldest request. Ended: the children are gone (a child
    // died, a connection broke); every request still due is dropped.
    Wait Take(BlockAnswer& answer);
    // Ends the children at once, whatever they do.
    void Stop();

    // How many children take the requests in turn (`workers` is held to these).
    static constexpr int kMinWorkers = 3;
    static constexpr int kMaxWorkers = 8;

  private:
    struct Worker {
        pid_t pid = -1;
        int socket = -1;
    };
    struct Asked {
        int64_t index;
        int32_t slot;
        int worker;
    };

    bool Ask(int64_t index, int32_t slot, size_t bytes);
    bool Start(Worker& worker, int fd, const BlockList* list);
    size_t SharedBytes() const { return size_t{m_blockSize} * size_t(m_slotCount); }

    uint32_t m_blockSize;
    int m_slotCount;
    int m_answerTimeoutSeconds;
    int m_workerCount;
    Worker m_workers[kMaxWorkers];
    unsigned char* m_slots = nullptr;
    bool m_running = false;
    int m_nextWorker = 0;
    std::deque<Asked> m_asked;
};

}  // namespace inkflash
