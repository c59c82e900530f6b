#include "package/BlockList.h"

#include <algorithm>
#include <cstring>

#include "common/LittleEndian.h"

namespace inkflash {
namespace {

constexpr char kBlockListTag[8] = {'i', 'n', 'k', 'b', 'l', 'k', '1', '\n'};

uint64_t LoadLE64(const unsigned char* bytes) {
    return uint64_t{static_cast<uint32_t>(LoadLE32(bytes))} |
           uint64_t{static_cast<uint32_t>(LoadLE32(bytes + 4))} << 32;
}

void AppendLE(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

size_t BlockList::BlockBytes(int64_t index) const {
    const int64_t rest = packageLength - index * int64_t{blockSize};
    return static_cast<size_t>(std::min<int64_t>(rest, blockSize));
}

BlockHash HashBlock(const unsigned char* bytes, size_t count) {
    BlockHash hash{};
    crypto_generichash(hash.data(), hash.size(), bytes, count, nullptr, 0);
    return hash;
}

bool ParseBlockList(const unsigned char* bytes, size_t size, BlockList& list, std::string& why) {
    if (size < kBlockListHeaderSize || std::memcmp(bytes, kBlockListTag, 8) != 0) {
        why = "not a block list";
        return false;
    }
    const auto blockSize = static_cast<uint32_t>(LoadLE32(bytes + 8));
    const uint64_t length = LoadLE64(bytes + 12);
    if (blockSize != kPackageBlockSize) {
        why = "blocks of " + std::to_string(blockSize) + " bytes, not " +
              std::to_string(kPackageBlockSize);
        return false;
    }
    if (length > (uint64_t{1} << 31)) {
        why = "a package of " + std::to_string(length) + " bytes, past 2 GiB";
        return false;
    }
    const int64_t count = BlockList::BlockCountFor(static_cast<int64_t>(length), blockSize);
    if (size - kBlockListHeaderSize != static_cast<uint64_t>(count) * kBlockHashSize) {
        why = "a package of " + std::to_string(length) + " bytes has " + std::to_string(count) +
              " blocks, the list holds " +
              std::to_string((size - kBlockListHeaderSize) / kBlockHashSize) + " hashes";
        if ((size - kBlockListHeaderSize) % kBlockHashSize != 0) why += " and a part of one";
        return false;
    }
    list.blockSize = blockSize;
    list.packageLength = static_cast<int64_t>(length);
    list.hashes.resize(static_cast<size_t>(count));
    for (size_t i = 0; i < list.hashes.size(); ++i) {
        std::memcpy(list.hashes[i].data(), bytes + kBlockListHeaderSize + i * kBlockHashSize,
                    kBlockHashSize);
    }
    return true;
}

std::string SerializeBlockList(const BlockList& list) {
    std::string out(kBlockListTag, sizeof kBlockListTag);
    AppendLE(out, list.blockSize, 4);
    AppendLE(out, static_cast<uint64_t>(list.packageLength), 8);
    for (const BlockHash& hash : list.hashes) {
        out.append(reinterpret_cast<const char*>(hash.data()), hash.size());
    }
    return out;
}

BlockListBuilder::BlockListBuilder() {
    // Picks the fastest implementation; the hash is the same without it.
    [[maybe_unused]] const int ready = sodium_init();
    StartBlock();
}

void BlockListBuilder::StartBlock() {
    crypto_generichash_init(&m_state, nullptr, 0, kBlockHashSize);
    m_inBlock = 0;
}

void BlockListBuilder::Add(const unsigned char* bytes, size_t count) {
    m_list.packageLength += static_cast<int64_t>(count);
    while (count != 0) {
        const size_t n = std::min(count, size_t{m_list.blockSize} - m_inBlock);
        crypto_generichash_update(&m_state, bytes, n);
        m_inBlock += n;
        bytes += n;
        count -= n;
        if (m_inBlock == m_list.blockSize) {
            m_list.hashes.emplace_back();
            crypto_generichash_final(&m_state, m_list.hashes.back().data(), kBlockHashSize);
            StartBlock();
        }
    }
}

BlockList BlockListBuilder::Finish() {
    if (m_inBlock != 0) {
        m_list.hashes.emplace_back();
        crypto_generichash_final(&m_state, m_list.hashes.back().data(), kBlockHashSize);
        StartBlock();
    }
    return m_list;
}

}  // namespace inkflash
