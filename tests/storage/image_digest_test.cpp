// The digest of the medium check: the same for any cutting of the bytes into
// pieces, and changed by any change of a byte, a trailing zero included.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "storage/ImageDigest.h"

namespace inkflash {
namespace {

// Starts from a fixed state, so each run tests the same bytes. The top eight bits are taken
// because the low bits of such a generator repeat after short periods.
std::vector<unsigned char> Bytes(size_t count) {
    std::vector<unsigned char> bytes(count);
    uint32_t state = 12345;
    for (auto& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(state >> 24);
    }
    return bytes;
}

// `piece` must not be 0, or the loop would not advance. The last piece may be short: 3001 bytes in
// pieces of 512 end with one of 441.
uint64_t DigestInPieces(const std::vector<unsigned char>& bytes, size_t piece) {
    ImageDigest digest;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        digest.Add(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    return digest.Value();
}

TEST(ImageDigest, TheSameForEveryCuttingIntoPieces) {
    const std::vector<unsigned char> bytes = Bytes(3001);
    const uint64_t whole = DigestInPieces(bytes, bytes.size());
    // Apart from 1, none of these sizes divides 3001, so the digest also has to take a short last
    // piece.
    for (size_t piece : {1, 3, 7, 8, 9, 488, 512, 1000}) {
        EXPECT_EQ(DigestInPieces(bytes, piece), whole) << piece;
    }
}

TEST(ImageDigest, AnyChangedByteChangesIt) {
    const std::vector<unsigned char> bytes = Bytes(1029);
    const uint64_t original = DigestInPieces(bytes, 512);
    for (size_t at = 0; at < bytes.size(); ++at) {
        // Flips the lowest bit, the highest bit and all eight. With 1029 bytes the changed byte
        // also falls in a last piece of 5.
        for (unsigned char flip : {0x01, 0x80, 0xFF}) {
            std::vector<unsigned char> changed = bytes;
            changed[at] ^= flip;
            ASSERT_NE(DigestInPieces(changed, 512), original) << at << " " << int{flip};
        }
    }
}

TEST(ImageDigest, LengthCounts) {
    const std::vector<unsigned char> zeros(16, 0);
    std::vector<uint64_t> seen;
    // The inputs are all zeros and differ in length alone; each digest is compared with those of
    // the shorter ones.
    for (size_t n : {0, 1, 7, 8, 9, 16}) {
        ImageDigest digest;
        digest.Add(zeros.data(), n);
        for (uint64_t earlier : seen) EXPECT_NE(digest.Value(), earlier) << n;
        seen.push_back(digest.Value());
    }
}

}  // namespace
}  // namespace inkflash
