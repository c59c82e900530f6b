// The digest of the medium check: the same for any cutting of the bytes into
// pieces, and changed by what a medium does wrong: any one byte changed, any
// one 512-byte sector lost, stale or written to the wrong place, two sectors
// in each other's places, an image longer or shorter.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "storage/MediumDigest.h"

namespace inkflash {
namespace {

constexpr size_t kSector = 512;
// Twelve whole sectors and a part of one: a short last piece, as an image has.
constexpr size_t kImageBytes = 12 * kSector + 77;

std::vector<unsigned char> Bytes(size_t count, uint32_t state) {
    std::vector<unsigned char> bytes(count);
    for (auto& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(state >> 24);
    }
    return bytes;
}

MediumDigest::Value DigestInPieces(const std::vector<unsigned char>& bytes,
                                   const std::vector<size_t>& pieces) {
    MediumDigest digest;
    size_t at = 0;
    for (size_t i = 0; at < bytes.size(); ++i) {
        const size_t piece = std::min(pieces[i % pieces.size()], bytes.size() - at);
        digest.Add(bytes.data() + at, piece);
        at += piece;
    }
    return digest.Finish();
}

// As the writer feeds it on the way out: one sector at a time.
MediumDigest::Value Digest(const std::vector<unsigned char>& bytes) {
    return DigestInPieces(bytes, {kSector});
}

size_t SectorCount(const std::vector<unsigned char>& bytes) {
    return (bytes.size() + kSector - 1) / kSector;
}

unsigned char* Sector(std::vector<unsigned char>& bytes, size_t index) {
    return bytes.data() + index * kSector;
}

size_t SectorLength(const std::vector<unsigned char>& bytes, size_t index) {
    return std::min(kSector, bytes.size() - index * kSector);
}

TEST(MediumDigest, TheSameForEveryCuttingIntoPieces) {
    const std::vector<unsigned char> bytes = Bytes(kImageBytes, 12345);
    const MediumDigest::Value whole = DigestInPieces(bytes, {bytes.size()});
    const std::vector<std::vector<size_t>> cuttings = {
        {1},
        {3},
        {7},
        {16},
        {17},
        {488},
        {512},
        {513},
        {1000},
        {1 << 20},
        {1, 4095},
        {511, 2},
        {64, 448},
        {200, 312, 1},
        {kImageBytes - 1, 1},
        {1, kImageBytes - 1},
        {6 * kSector, 6 * kSector, 77},
    };
    for (const std::vector<size_t>& pieces : cuttings) {
        EXPECT_EQ(DigestInPieces(bytes, pieces), whole) << pieces.front() << " first";
    }
}

TEST(MediumDigest, AnyOneChangedByteChangesIt) {
    const std::vector<unsigned char> bytes = Bytes(kImageBytes, 12345);
    const MediumDigest::Value original = Digest(bytes);
    for (size_t at = 0; at < bytes.size(); ++at) {
        for (unsigned char flip : {0x01, 0x80, 0xff}) {
            std::vector<unsigned char> changed = bytes;
            changed[at] = static_cast<unsigned char>(changed[at] ^ flip);
            ASSERT_NE(Digest(changed), original) << "byte " << at << " flip " << int(flip);
        }
    }
}

// What the medium may give back in place of one sector.
struct SectorFault {
    const char* name;
    void (*apply)(std::vector<unsigned char>& bytes, size_t index);
};

const SectorFault kSectorFaults[] = {
    // A lost write on an erased medium.
    {"zeros", [](std::vector<unsigned char>& b,
                 size_t i) { std::fill_n(Sector(b, i), SectorLength(b, i), 0x00); }},
    {"ones", [](std::vector<unsigned char>& b,
                size_t i) { std::fill_n(Sector(b, i), SectorLength(b, i), 0xff); }},
    // A lost write over an older image: what the place held before.
    {"stale",
     [](std::vector<unsigned char>& b, size_t i) {
         const std::vector<unsigned char> old = Bytes(b.size(), 777);
         std::copy_n(old.begin() + static_cast<long>(i * kSector), SectorLength(b, i),
                     Sector(b, i));
     }},
    // The write of the next sector landed here as well.
    {"misdirected",
     [](std::vector<unsigned char>& b, size_t i) {
         const size_t from = (i + 1) % SectorCount(b);
         std::copy_n(Sector(b, from), std::min(SectorLength(b, i), SectorLength(b, from)),
                     Sector(b, i));
     }},
};

TEST(MediumDigest, AnyOneWrongSectorChangesIt) {
    const std::vector<unsigned char> bytes = Bytes(kImageBytes, 12345);
    const MediumDigest::Value original = Digest(bytes);
    for (const SectorFault& fault : kSectorFaults) {
        for (size_t index = 0; index < SectorCount(bytes); ++index) {
            std::vector<unsigned char> changed = bytes;
            fault.apply(changed, index);
            ASSERT_NE(changed, bytes) << fault.name << " " << index;
            EXPECT_NE(Digest(changed), original) << fault.name << " sector " << index;
        }
    }
}

TEST(MediumDigest, TwoSectorsInEachOthersPlacesChangeIt) {
    const std::vector<unsigned char> bytes = Bytes(kImageBytes, 12345);
    const MediumDigest::Value original = Digest(bytes);
    const size_t whole = bytes.size() / kSector;
    for (size_t first = 0; first < whole; ++first) {
        for (size_t second = first + 1; second < whole; ++second) {
            std::vector<unsigned char> swapped = bytes;
            std::swap_ranges(Sector(swapped, first), Sector(swapped, first) + kSector,
                             Sector(swapped, second));
            EXPECT_NE(Digest(swapped), original) << first << " and " << second;
        }
    }
}

TEST(MediumDigest, AnotherLengthChangesIt) {
    const std::vector<unsigned char> bytes = Bytes(kImageBytes, 12345);
    const MediumDigest::Value original = Digest(bytes);
    std::vector<unsigned char> longer = bytes;
    longer.push_back(0);
    EXPECT_NE(Digest(longer), original);
    const std::vector<unsigned char> shorter(bytes.begin(), bytes.end() - 1);
    EXPECT_NE(Digest(shorter), original);
    EXPECT_NE(Digest({}), original);
}

// As the writer's digests do on the stack: each in the memory that held the
// one before, overwritten since by other calls.
TEST(MediumDigest, TheSameInMemoryThatHeldAnother) {
    const std::vector<unsigned char> bytes = Bytes(kImageBytes, 12345);
    const MediumDigest::Value expected = Digest(bytes);
    alignas(MediumDigest) unsigned char memory[sizeof(MediumDigest)];
    auto* first = new (memory) MediumDigest;
    first->Add(bytes.data(), bytes.size());
    EXPECT_EQ(first->Finish(), expected);
    first->~MediumDigest();
    // Everything but the seed and the secret's source that the first one left.
    const size_t keptFrom = offsetof(XXH3_state_t, seed);
    const size_t keptTo = offsetof(XXH3_state_t, extSecret) + sizeof(const unsigned char*);
    std::fill(memory, memory + keptFrom, 0xa5);
    std::fill(memory + keptTo, memory + sizeof memory, 0x5a);
    auto* second = new (memory) MediumDigest;
    second->Add(bytes.data(), bytes.size());
    EXPECT_EQ(second->Finish(), expected);
    second->~MediumDigest();
}

// Under a seed of the process's own: not the digest that anyone can compute
// ahead for the bytes (XXH3-128 with no seed).
TEST(MediumDigest, IsSeeded) {
    const std::vector<unsigned char> bytes = Bytes(kImageBytes, 12345);
    XXH128_canonical_t unseeded;
    XXH128_canonicalFromHash(&unseeded, XXH3_128bits(bytes.data(), bytes.size()));
    MediumDigest::Value plain{};
    std::copy_n(unseeded.digest, plain.size(), plain.begin());
    EXPECT_NE(Digest(bytes), plain);
}

}  // namespace
}  // namespace inkflash
