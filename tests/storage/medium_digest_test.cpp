// The digest of the medium check: the same for any cutting of the bytes into
// pieces, and changed by any change of a byte or of the length.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "storage/MediumDigest.h"

namespace inkflash {
namespace {

std::vector<unsigned char> Bytes(size_t count) {
    std::vector<unsigned char> bytes(count);
    uint32_t state = 12345;
    for (auto& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(state >> 24);
    }
    return bytes;
}

MediumDigest::Value DigestInPieces(const std::vector<unsigned char>& bytes, size_t piece) {
    MediumDigest digest;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        digest.Add(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    return digest.Finish();
}

TEST(MediumDigest, TheSameForEveryCuttingIntoPieces) {
    const std::vector<unsigned char> bytes = Bytes(3001);
    const MediumDigest::Value whole = DigestInPieces(bytes, bytes.size());
    for (size_t piece : {1, 3, 7, 8, 9, 16, 17, 488, 512, 1000}) {
        EXPECT_EQ(DigestInPieces(bytes, piece), whole) << piece;
    }
}

TEST(MediumDigest, AnyChangedByteOrLengthChangesIt) {
    const std::vector<unsigned char> bytes = Bytes(1029);
    const MediumDigest::Value original = DigestInPieces(bytes, 512);
    for (size_t at = 0; at < bytes.size(); ++at) {
        std::vector<unsigned char> changed = bytes;
        changed[at] ^= 0x01;
        ASSERT_NE(DigestInPieces(changed, 512), original) << at;
    }
    std::vector<unsigned char> longer = bytes;
    longer.push_back(0);
    EXPECT_NE(DigestInPieces(longer, 512), original);
}

}  // namespace
}  // namespace inkflash
