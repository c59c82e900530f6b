// The block list parser: whatever the bytes, a parse either fails with a
// reason or gives a list that is whole (one hash per block of its package's
// length, blocks of the one size) and that, written out again, is the same
// bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "package/BlockList.h"

namespace {

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "block list parser: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    inkflash::BlockList list;
    std::string why;
    if (!inkflash::ParseBlockList(data, size, list, why)) {
        Require(!why.empty(), "a refused list without a reason");
        return 0;
    }
    Require(list.blockSize == inkflash::kPackageBlockSize, "another block size");
    Require(list.packageLength >= 0 && list.packageLength <= (int64_t{1} << 31),
            "a length past 2 GiB");
    Require(static_cast<int64_t>(list.hashes.size()) == list.BlockCount(), "hashes not whole");
    for (int64_t i = 0; i < list.BlockCount(); ++i) {
        const size_t bytes = list.BlockBytes(i);
        Require(bytes > 0 && bytes <= list.blockSize, "a block of no size or too large");
    }
    Require(list.cardFiles.size() <= inkflash::kMaxCardFiles, "too many card files");
    Require(list.namesCardFiles || list.cardFiles.empty(), "card files in the first form");
    for (const inkflash::CardFileHash& file : list.cardFiles) {
        Require(!file.name.empty() && file.name.size() <= inkflash::kMaxCardFileName,
                "a card file name of no or too many bytes");
        Require(list.CardFile(file.name) == &file, "a card file named twice");
    }
    const std::string again = inkflash::SerializeBlockList(list);
    Require(again == std::string(reinterpret_cast<const char*>(data), size), "not the same bytes");
    return 0;
}
