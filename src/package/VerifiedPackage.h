// A package read only through its trusted block list: every block is read
// from the card, hashed and compared with its entry before a byte of it is
// handed on. Child processes read and check the next blocks while the caller
// writes the current ones; only checked blocks are handed on. Each block is
// read from the card at most once per stream, whatever the order the caller
// reads in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "package/BlockList.h"
#include "package/SignedFile.h"

namespace inkflash {

// Why a block is not handed on.
enum class BlockFault {
    NotAsListed,  // its bytes differ from the list's
    Unreadable,   // a read failed (`error`: errno, 0 for a file that ends early)
    NoAnswer,     // a read by the read-ahead did not return within the bound
};
struct BlockRefusal {
    int64_t block;
    BlockFault fault;
    int error;
};

// Called, in the caller's process, for the first block that is not handed
// on. Must not return.
using BlockRefusalHandler = std::function<void(const BlockRefusal& refusal)>;

// A read-only stream over the package open at `fd` (taken over, closed with
// the stream), `list.packageLength` bytes long whatever the file's length. A
// read by the read-ahead that takes longer than `readTimeoutSeconds` is
// NoAnswer. nullptr when no stream can be made (fd closed, errno says why).
FILE* OpenVerifiedStream(int fd, BlockList list, BlockRefusalHandler onRefusal,
                         int readTimeoutSeconds);

// The block list of the bytes it is given in order (the two-pass form's
// first pass, beside the signature's own hash): each block's hash made by a
// child process while the caller goes on, in the caller's process where no
// child can be had.
class SpreadBlockListBuilder : public HashedBytesObserver {
  public:
    // A child that takes longer than `answerTimeoutSeconds` counts as failed.
    explicit SpreadBlockListBuilder(int answerTimeoutSeconds);
    ~SpreadBlockListBuilder() override;
    SpreadBlockListBuilder(const SpreadBlockListBuilder&) = delete;
    SpreadBlockListBuilder& operator=(const SpreadBlockListBuilder&) = delete;
    // The rest of the block being filled: its slot, which a child hashes.
    unsigned char* ReadInto(size_t& room) override;
    void OnBytes(int64_t position, const unsigned char* bytes, size_t count) override;
    // The list of every byte given (a block whose child failed hashed here).
    BlockList Finish();

  private:
    struct State;
    State* m_state;
};

}  // namespace inkflash
