// The block list of a package: the BLAKE2b-256 of each fixed-size block, so
// that a reader can check every block it reads on its own. Made by the release
// tools and signed like any file, or built in memory from the pass that checks
// the package's own signature.
//
// File: the 8-byte tag "inkblk1\n", the block size (32-bit little-endian), the
// package's length (64-bit little-endian), then 32 bytes per block, the last
// block holding what is left of the package.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace inkflash {

constexpr uint32_t kPackageBlockSize = 64 * 1024;
constexpr const char* kBlockListSuffix = ".blocks";
constexpr size_t kBlockListHeaderSize = 20;
constexpr size_t kBlockHashSize = 32;
// A package's positions end at 2 GiB: its list holds at most this many bytes.
constexpr size_t kMaxBlockListSize =
    kBlockListHeaderSize + kBlockHashSize * ((size_t{1} << 31) / kPackageBlockSize);

using BlockHash = std::array<unsigned char, kBlockHashSize>;

struct BlockList {
    uint32_t blockSize = kPackageBlockSize;
    int64_t packageLength = 0;
    std::vector<BlockHash> hashes;

    int64_t BlockCount() const { return BlockCountFor(packageLength, blockSize); }
    // Bytes of block `index`: the block size, less for the last.
    size_t BlockBytes(int64_t index) const;
    static int64_t BlockCountFor(int64_t length, uint32_t blockSize) {
        return (length + blockSize - 1) / blockSize;
    }
};

BlockHash HashBlock(const unsigned char* bytes, size_t count);

// False (with `why`) for anything but a whole list of kPackageBlockSize blocks.
bool ParseBlockList(const unsigned char* bytes, size_t size, BlockList& list, std::string& why);
std::string SerializeBlockList(const BlockList& list);

// Builds the list of the bytes given to it in order, in pieces of any size.
class BlockListBuilder {
  public:
    BlockListBuilder();
    void Add(const unsigned char* bytes, size_t count);
    BlockList Finish();

  private:
    void StartBlock();
    crypto_generichash_state m_state;
    BlockList m_list;
    size_t m_inBlock = 0;
};

}  // namespace inkflash
