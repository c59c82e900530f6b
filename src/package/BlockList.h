// The block list of a package: the BLAKE2b-256 of each fixed-size block, so
// that a reader can check every block it reads on its own. Made by the release
// tools and signed like any file, or built in memory from the pass that checks
// the package's own signature.
//
// File: the 8-byte tag "inkblk2\n", the block size (32-bit little-endian), the
// package's length (64-bit little-endian), then 32 bytes per block, the last
// block holding what is left of the package; then the release's card files:
// their count (32-bit little-endian), and per file its name's length (16-bit
// little-endian), the name (relative to the card folder) and its SHA-256.
// "inkblk1\n" is the same without the card files: a list of a release that
// binds none (files on the card then stand on their own signatures).
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace inkflash {

constexpr uint32_t kPackageBlockSize = 64 * 1024;
constexpr const char* kBlockListSuffix = ".blocks";
constexpr size_t kBlockListHeaderSize = 20;
constexpr size_t kBlockHashSize = 32;
// wfconf.ini and the three files it may name.
constexpr size_t kMaxCardFiles = 4;
constexpr size_t kMaxCardFileName = 255;
constexpr size_t kSha256Size = crypto_hash_sha256_BYTES;
// A package's positions end at 2 GiB: its list holds at most this many bytes.
constexpr size_t kMaxBlockListSize = kBlockListHeaderSize +
                                     kBlockHashSize * ((size_t{1} << 31) / kPackageBlockSize) + 4 +
                                     kMaxCardFiles * (2 + kMaxCardFileName + kSha256Size);

using BlockHash = std::array<unsigned char, kBlockHashSize>;
using Sha256 = std::array<unsigned char, kSha256Size>;

// A file of the card that belongs to the release, by its name relative to the
// card folder.
struct CardFileHash {
    std::string name;
    Sha256 sha256{};
};

struct BlockList {
    uint32_t blockSize = kPackageBlockSize;
    int64_t packageLength = 0;
    std::vector<BlockHash> hashes;
    // Whether the list binds the card's files to the release (then a file it
    // does not name is none of the release's).
    bool namesCardFiles = false;
    std::vector<CardFileHash> cardFiles;

    const CardFileHash* CardFile(std::string_view name) const;

    int64_t BlockCount() const { return BlockCountFor(packageLength, blockSize); }
    // Bytes of block `index`: the block size, less for the last.
    size_t BlockBytes(int64_t index) const;
    static int64_t BlockCountFor(int64_t length, uint32_t blockSize) {
        return (length + blockSize - 1) / blockSize;
    }
};

BlockHash HashBlock(const unsigned char* bytes, size_t count);
Sha256 Sha256Of(const unsigned char* bytes, size_t count);
std::string HexOf(const unsigned char* bytes, size_t count);

// "NAME=SHA256" (64 lower- or upper-case hex digits), as a trusted comment's
// wf: field carries a card file; false for anything else.
bool ParseCardFileField(std::string_view value, CardFileHash& file);
std::string CardFileField(const CardFileHash& file);

// False (with `why`) for anything but a whole list of kPackageBlockSize blocks
// (and, in the second form, well-formed card files of distinct names).
bool ParseBlockList(const unsigned char* bytes, size_t size, BlockList& list, std::string& why);
// The second form when the list names card files, else the first.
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
