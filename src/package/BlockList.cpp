/*
 * Reads, writes and builds the list of block hashes that describes a package, in a small
 * little-endian format with two tags; the second tag adds named card files with their SHA-256
 * hashes. ParseBlockList checks the header and the sizes before it takes any hash, and passes the
 * rest to ParseCardFiles; SerializeBlockList writes the same layout back. BlockListBuilder makes a
 * list from bytes that arrive in pieces of any size: Add as often as needed, then Finish once at
 * the end. Its streamed block hashes equal those of HashBlock over whole blocks.
 */
#include "package/BlockList.h"

#include <algorithm>
#include <cstring>

#include "common/LittleEndian.h"

namespace inkflash {
namespace {

// Neither tag ends in a zero, so each compare and append passes the length; both must stay 8 bytes
// long, as the writer takes the size of this one for either.
constexpr char kBlockListTag[8] = {'i', 'n', 'k', 'b', 'l', 'k', '1', '\n'};
constexpr char kCardFilesListTag[8] = {'i', 'n', 'k', 'b', 'l', 'k', '2', '\n'};

uint64_t LoadLE64(const unsigned char* bytes) {
    // LoadLE32 returns a signed number. Without the casts to uint32_t a low half of 0x80000000
    // would be sign-extended and fill the high half with ones.
    return uint64_t{static_cast<uint32_t>(LoadLE32(bytes))} |
           uint64_t{static_cast<uint32_t>(LoadLE32(bytes + 4))} << 32;
}

void AppendLE(std::string& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

bool ValidCardFileName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxCardFileName &&
           name.find('\0') == std::string_view::npos;
}

// The card files after the hashes: `bytes` holds exactly them.
bool ParseCardFiles(const unsigned char* bytes, size_t size, BlockList& list, std::string& why) {
    if (size < 4) {
        why = "no count of card files after the block hashes";
        return false;
    }
    const auto count = static_cast<uint32_t>(LoadLE32(bytes));
    if (count > kMaxCardFiles) {
        why = std::to_string(count) + " card files, more than " + std::to_string(kMaxCardFiles);
        return false;
    }
    size_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        // With fewer than 2 bytes left the length field is not read; `size` stands in for it,
        // which makes the check below fail. As `at` moves only after that check, `size - at`
        // cannot wrap.
        const size_t nameLength =
            size - at < 2 ? size : size_t{bytes[at]} | size_t{bytes[at + 1]} << 8;
        CardFileHash file;
        if (size - at < 2 + nameLength + kSha256Size) {
            why = "card file " + std::to_string(i + 1) + " is cut short";
            return false;
        }
        file.name.assign(reinterpret_cast<const char*>(bytes + at + 2), nameLength);
        // The lookup sees the entries read so far, so a repeated name is refused. This needs
        // list.cardFiles to be empty at the start.
        if (!ValidCardFileName(file.name) || list.CardFile(file.name) != nullptr) {
            why = "card file " + std::to_string(i + 1) + " has no name of its own";
            return false;
        }
        std::memcpy(file.sha256.data(), bytes + at + 2 + nameLength, kSha256Size);
        at += 2 + nameLength + kSha256Size;
        list.cardFiles.push_back(std::move(file));
    }
    if (at != size) {
        why = std::to_string(size - at) + " bytes after the card files";
        return false;
    }
    return true;
}

}  // namespace

// The pointer goes into the cardFiles vector and is valid only until that vector changes.
const CardFileHash* BlockList::CardFile(std::string_view name) const {
    for (const CardFileHash& file : cardFiles) {
        if (file.name == name) return &file;
    }
    return nullptr;
}

Sha256 Sha256Of(const unsigned char* bytes, size_t count) {
    Sha256 hash{};
    crypto_hash_sha256(hash.data(), bytes, count);
    return hash;
}

std::string HexOf(const unsigned char* bytes, size_t count) {
    // sodium_bin2hex also writes a closing zero, so 2 bytes need room for 5 characters; the zero
    // is then dropped.
    std::string hex(count * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes, count);
    hex.pop_back();
    return hex;
}

bool ParseCardFileField(std::string_view value, CardFileHash& file) {
    // The last '=' splits the field, as hex digits hold none: a name such as "a=b" survives.
    const size_t equals = value.rfind('=');
    if (equals == std::string_view::npos || value.size() - equals - 1 != 2 * kSha256Size) {
        return false;
    }
    const std::string_view name = value.substr(0, equals);
    const std::string hex(value.substr(equals + 1));
    size_t decoded = 0;
    // On a bad digit the hash in `file` may already be partly overwritten; the name is set only on
    // success.
    if (!ValidCardFileName(name) ||
        sodium_hex2bin(file.sha256.data(), file.sha256.size(), hex.data(), hex.size(), nullptr,
                       &decoded, nullptr) != 0 ||
        decoded != kSha256Size) {
        return false;
    }
    file.name = std::string(name);
    return true;
}

std::string CardFileField(const CardFileHash& file) {
    return file.name + "=" + HexOf(file.sha256.data(), file.sha256.size());
}

// The last block may be short: 2500 bytes in blocks of 1000 give 500 for index 2. The index must
// be below the block count, or the negative rest turns into a huge size.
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
    const bool namesCardFiles =
        size >= kBlockListHeaderSize && std::memcmp(bytes, kCardFilesListTag, 8) == 0;
    if (size < kBlockListHeaderSize ||
        (!namesCardFiles && std::memcmp(bytes, kBlockListTag, 8) != 0)) {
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
    // Checked before the block count is worked out, so the casts and the multiplication below work
    // on small numbers. Exactly 2 GiB is still accepted.
    if (length > (uint64_t{1} << 31)) {
        why = "a package of " + std::to_string(length) + " bytes, past 2 GiB";
        return false;
    }
    const int64_t count = BlockList::BlockCountFor(static_cast<int64_t>(length), blockSize);
    const size_t hashesEnd = kBlockListHeaderSize + static_cast<size_t>(count) * kBlockHashSize;
    // Under the first tag the hashes must end the list exactly; under the second, what follows
    // them is left to ParseCardFiles.
    if (size < hashesEnd || (!namesCardFiles && size != hashesEnd)) {
        why = "a package of " + std::to_string(length) + " bytes has " + std::to_string(count) +
              " blocks, the list holds " +
              std::to_string((size - kBlockListHeaderSize) / kBlockHashSize) + " hashes";
        if ((size - kBlockListHeaderSize) % kBlockHashSize != 0) why += " and a part of one";
        return false;
    }
    list.cardFiles.clear();
    if (namesCardFiles && !ParseCardFiles(bytes + hashesEnd, size - hashesEnd, list, why)) {
        return false;
    }
    // Set only once everything has been checked: after a failure these fields keep their old
    // values, though cardFiles may be emptied or partly filled.
    list.namesCardFiles = namesCardFiles;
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
    std::string out(list.namesCardFiles ? kCardFilesListTag : kBlockListTag, sizeof kBlockListTag);
    AppendLE(out, list.blockSize, 4);
    AppendLE(out, static_cast<uint64_t>(list.packageLength), 8);
    for (const BlockHash& hash : list.hashes) {
        out.append(reinterpret_cast<const char*>(hash.data()), hash.size());
    }
    if (!list.namesCardFiles) return out;
    AppendLE(out, list.cardFiles.size(), 4);
    for (const CardFileHash& file : list.cardFiles) {
        AppendLE(out, file.name.size(), 2);
        out += file.name;
        out.append(reinterpret_cast<const char*>(file.sha256.data()), file.sha256.size());
    }
    return out;
}

BlockListBuilder::BlockListBuilder() {
    // Picks the fastest implementation; the hash is the same without it.
    [[maybe_unused]] const int ready = sodium_init();
    StartBlock();
}

void BlockListBuilder::StartBlock() {
    // No key and the same hash length as in HashBlock; a change to one alone would make the hashes
    // differ.
    crypto_generichash_init(&m_state, nullptr, 0, kBlockHashSize);
    m_inBlock = 0;
}

void BlockListBuilder::Add(const unsigned char* bytes, size_t count) {
    m_list.packageLength += static_cast<int64_t>(count);
    while (count != 0) {
        // A full block is closed at once, so there is always room here and the loop advances. With
        // blocks of 1000, adding 1500 and then 700 bytes closes two blocks and leaves 200 open.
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
    // Closes a short last block. A length that is an exact multiple adds no empty block, and an
    // empty package has no hashes. Bytes added afterwards would follow a short block, and the
    // block positions would no longer fit.
    if (m_inBlock != 0) {
        m_list.hashes.emplace_back();
        crypto_generichash_final(&m_state, m_list.hashes.back().data(), kBlockHashSize);
        StartBlock();
    }
    return m_list;
}

}  // namespace inkflash
