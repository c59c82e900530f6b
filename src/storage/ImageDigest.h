// A digest of the bytes of an image, kept while the image is written and
// computed again from what the medium gives back. The same however the bytes
// are cut into pieces (512-byte chunks going out, large reads coming back).
//
// Eight bytes at a time, one multiply-rotate-multiply step each: for a fixed
// word the step is a bijection of the state and for a fixed state one of the
// word, so a difference within any one 8-byte word always changes the digest;
// other differences go unseen with a chance of about 2^-64. Not a defence
// against a medium that forges bytes on purpose, which no read-back is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace inkflash {

class ImageDigest {
  public:
    void Add(const unsigned char* bytes, size_t count) {
        m_length += count;
        while (m_pendingSize != 0 && count != 0) {
            AddToPending(*bytes++);
            --count;
        }
        for (; count >= 8; bytes += 8, count -= 8) Mix(Word(bytes));
        while (count-- != 0) AddToPending(*bytes++);
    }

    uint64_t Value() const {
        ImageDigest last = *this;
        // The tail padded with zeros, then the length, so that trailing zero
        // bytes count.
        while (last.m_pendingSize != 0) last.AddToPending(0);
        last.Mix(m_length);
        return last.m_state;
    }

  private:
    static uint64_t Word(const unsigned char* bytes) {
        uint64_t word;
        std::memcpy(&word, bytes, sizeof word);
        return word;
    }
    void Mix(uint64_t word) {
        const uint64_t x = m_state ^ (word * 0x9E3779B97F4A7C15ull);
        m_state = ((x << 29) | (x >> 35)) * 0xBF58476D1CE4E5B9ull;
    }
    void AddToPending(unsigned char byte) {
        m_pending[m_pendingSize++] = byte;
        if (m_pendingSize == sizeof m_pending) {
            Mix(Word(m_pending));
            m_pendingSize = 0;
        }
    }

    uint64_t m_state = 0x243F6A8885A308D3ull;
    uint64_t m_length = 0;
    unsigned char m_pending[8] = {};
    size_t m_pendingSize = 0;
};

}  // namespace inkflash
