#include "storage/MediumDigest.h"

namespace inkflash {
namespace {

const unsigned char* ProcessKey() {
    static const auto* key = [] {
        static unsigned char bytes[crypto_onetimeauth_KEYBYTES];
        // Below 0 only when no random source works; randombytes_buf then aborts.
        [[maybe_unused]] const int ready = sodium_init();
        randombytes_buf(bytes, sizeof bytes);
        return bytes;
    }();
    return key;
}

}  // namespace

MediumDigest::MediumDigest() {
    crypto_onetimeauth_init(&m_state, ProcessKey());
}

void MediumDigest::Add(const unsigned char* bytes, size_t count) {
    crypto_onetimeauth_update(&m_state, bytes, count);
}

MediumDigest::Value MediumDigest::Finish() {
    Value value{};
    crypto_onetimeauth_final(&m_state, value.data());
    return value;
}

}  // namespace inkflash
