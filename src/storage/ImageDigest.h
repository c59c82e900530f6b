// A digest of the bytes of an image, kept while the image is written and
// computed again from what the medium gives back. The same however the bytes
// are cut into pieces (512-byte chunks going out, large reads coming back).
//
// Eight bytes at a time, one multiply-rotate-multiply step each, in four
// lanes that take the words in turn (so that the steps of neighbouring words
// run side by side; one lane alone ties each step to the one before). For a
// fixed word the step is a bijection of the lane's state and for a fixed
// state one of the word, and the lanes are folded into one value by the same
// step, so a difference within any one 8-byte word always changes the digest;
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
        // The lanes in locals: stores through the byte pointer could alias them.
        uint64_t lanes[kLanes];
        std::memcpy(lanes, m_lanes, sizeof lanes);
        for (; count >= kBlock; bytes += kBlock, count -= kBlock) MixBlock(lanes, bytes);
        std::memcpy(m_lanes, lanes, sizeof lanes);
        while (count-- != 0) AddToPending(*bytes++);
    }

    uint64_t Value() const {
        ImageDigest last = *this;
        // The tail padded with zeros, then the length, so that trailing zero
        // bytes count.
        while (last.m_pendingSize != 0) last.AddToPending(0);
        uint64_t state = kSeed;
        for (uint64_t lane : last.m_lanes) state = Mix(state, lane);
        return Mix(state, m_length);
    }

  private:
    static constexpr size_t kLanes = 4;
    static constexpr size_t kBlock = 8 * kLanes;
    static constexpr uint64_t kSeed = 0x243F6A8885A308D3ull;

    static uint64_t Word(const unsigned char* bytes) {
        uint64_t word;
        std::memcpy(&word, bytes, sizeof word);
        return word;
    }
    static uint64_t Mix(uint64_t state, uint64_t word) {
        const uint64_t x = state ^ (word * 0x9E3779B97F4A7C15ull);
        return ((x << 29) | (x >> 35)) * 0xBF58476D1CE4E5B9ull;
    }
    static void MixBlock(uint64_t* lanes, const unsigned char* bytes) {
        for (size_t i = 0; i < kLanes; ++i) lanes[i] = Mix(lanes[i], Word(bytes + 8 * i));
    }
    void AddToPending(unsigned char byte) {
        // The modulo only tells the optimiser what always holds (it warns otherwise).
        m_pending[m_pendingSize % sizeof m_pending] = byte;
        if (++m_pendingSize == sizeof m_pending) {
            MixBlock(m_lanes, m_pending);
            m_pendingSize = 0;
        }
    }

    uint64_t m_lanes[kLanes] = {kSeed, kSeed + 1, kSeed + 2, kSeed + 3};
    uint64_t m_length = 0;
    unsigned char m_pending[kBlock] = {};
    size_t m_pendingSize = 0;
};

}  // namespace inkflash
