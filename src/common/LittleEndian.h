// The byte order of every number in the board's records, in the packages and
// in a DOS partition table.
#pragma once

#include <cstdint>

namespace inkflash {

inline int32_t LoadLE32(const unsigned char bytes[4]) {
    const uint32_t value = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                           uint32_t{bytes[3]} << 24;
    return static_cast<int32_t>(value);
}

inline void StoreLE32(int32_t value, unsigned char bytes[4]) {
    const auto bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
}

// The same over the chars of a std::string.
inline int32_t LoadLE32(const char bytes[4]) {
    return LoadLE32(reinterpret_cast<const unsigned char*>(bytes));
}

inline void StoreLE32(int32_t value, char bytes[4]) {
    StoreLE32(value, reinterpret_cast<unsigned char*>(bytes));
}

}  // namespace inkflash
