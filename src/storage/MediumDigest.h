// A digest of the bytes of an image, kept while the image is written and
// computed again from what the medium gives back: libsodium's Poly1305 under
// a key drawn at random once per process, which the medium never sees, so
// that no medium can give back other bytes with the same digest. The same
// however the bytes are cut into pieces.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>

namespace inkflash {

class MediumDigest {
  public:
    using Value = std::array<unsigned char, crypto_onetimeauth_BYTES>;

    MediumDigest();
    void Add(const unsigned char* bytes, size_t count);
    Value Finish();

  private:
    crypto_onetimeauth_state m_state;
};

}  // namespace inkflash
