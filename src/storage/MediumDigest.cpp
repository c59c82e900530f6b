#include "storage/MediumDigest.h"

#include <sodium.h>

#include <cstring>

namespace inkflash {
namespace {

XXH64_hash_t ProcessSeed() {
    static const XXH64_hash_t seed = [] {
        XXH64_hash_t drawn = 0;
        // Below 0 only when no random source works; randombytes_buf then aborts.
        [[maybe_unused]] const int ready = sodium_init();
        randombytes_buf(&drawn, sizeof drawn);
        return drawn;
    }();
    return seed;
}

}  // namespace

MediumDigest::MediumDigest() {
    // A seeded reset keeps the derived secret when the state's seed field
    // already holds the seed: on the stack, where the last image's digest
    // lay, that would be a stale secret over bytes overwritten since.
    XXH3_INITSTATE(&m_state);
    // Fails only for a null state.
    (void)XXH3_128bits_reset_withSeed(&m_state, ProcessSeed());
}

void MediumDigest::Add(const unsigned char* bytes, size_t count) {
    // Fails only for a null state or null bytes with a count.
    (void)XXH3_128bits_update(&m_state, bytes, count);
}

MediumDigest::Value MediumDigest::Finish() const {
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(&m_state));
    Value value{};
    std::memcpy(value.data(), canonical.digest, value.size());
    return value;
}

}  // namespace inkflash
