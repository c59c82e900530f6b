// What the board probe writes and draws on the emulated reader, shared by the
// probe (on the board) and its checks (on the host), so both sides compute
// the same bytes and pixels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/ModuleKinds.h"

namespace board_probe {

constexpr int kWidth = 608;
constexpr int kHeight = 800;

// A write somewhere on the device: where, how long, and the seed of its bytes.
struct Place {
    std::uint64_t offset;
    std::size_t size;
    unsigned seed;
};

// Close to the end, not sector-aligned at either side: the kernel must
// read-modify-write both sectors, and the device's end must be addressed right.
inline Place TailPlace(std::uint64_t sectors) {
    return {sectors * 512 - 1024, 1000, 1};
}
// On a sector boundary far from both ends.
inline Place SectorPlace(std::uint64_t sectors) {
    return {(sectors - inkflash::kReservedSectors) * 512, 512, 2};
}
// From the first byte of the second partition (written through /dev/mmcblk0p2).
constexpr Place kPartitionPlace = {0, 4096, 3};

// Different seeds give different bytes at the same index, so a write that
// lands at another place shows.
inline std::uint8_t PatternByte(unsigned seed, std::size_t i) {
    return static_cast<std::uint8_t>((i * 131 + seed * 71 + (i >> 8) * 7 + 1) & 0xFF);
}

// The first start draws in two steps with a refresh after each; the second
// start draws once.
enum class Drawing { kFirstRectangle, kFirstComplete, kSecond };

constexpr int kRectX = 16, kRectY = 16, kRectW = 192, kRectH = 96;
constexpr int kBandY = 200, kBandH = 16;

inline std::uint16_t Pixel(Drawing drawing, int x, int y) {
    if (drawing == Drawing::kSecond) return (y / 8) % 2 ? 0xF800 : 0x07E0;
    bool in_rect = x >= kRectX && x < kRectX + kRectW && y >= kRectY && y < kRectY + kRectH;
    if (in_rect) return 0x0000;
    bool in_band = y >= kBandY && y < kBandY + kBandH;
    // Every bit of the 16 takes both values across the band.
    if (drawing == Drawing::kFirstComplete && in_band)
        return static_cast<std::uint16_t>(x * 107 + y);
    return 0xFFFF;
}

}  // namespace board_probe
