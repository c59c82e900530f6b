// A digest of the bytes of an image, kept while the image is written and
// computed again from what the medium gives back: XXH3-128 of Debian's
// libxxhash under a seed drawn at random once per process. The medium is no
// adversary that could choose bytes against a digest it never sees; what the
// check catches is a medium that gives back other bytes than were written
// (lost writes, stale or misdirected blocks, bit rot). The same however the
// bytes are cut into pieces.
#pragma once

#define XXH_STATIC_LINKING_ONLY  // the state as a member: no allocation that could fail
#include <xxhash.h>

#include <array>
#include <cstddef>

namespace inkflash {

// Large reads for the check of the medium: one system call, and one step of
// the digest, per MiB of image.
constexpr int kMediumReadBlock = 1 << 20;

class MediumDigest {
  public:
    using Value = std::array<unsigned char, sizeof(XXH128_canonical_t)>;

    MediumDigest();
    void Add(const unsigned char* bytes, size_t count);
    Value Finish() const;

  private:
    XXH3_state_t m_state;
};

}  // namespace inkflash
