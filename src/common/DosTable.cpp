#include "common/DosTable.h"

namespace inkflash {
namespace {

constexpr size_t kTableOffset = 446;
constexpr size_t kEntrySize = 16;

uint32_t Le32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

}  // namespace

std::vector<DosPartition> ParseDosTable(const std::string& firstSector) {
    std::vector<DosPartition> partitions;
    if (firstSector.size() < 512 || static_cast<uint8_t>(firstSector[510]) != 0x55 ||
        static_cast<uint8_t>(firstSector[511]) != 0xAA) {
        return partitions;
    }
    for (int i = 0; i < 4; ++i) {
        const size_t entry = kTableOffset + i * kEntrySize;
        DosPartition partition{i + 1, static_cast<uint8_t>(firstSector[entry + 4]),
                               Le32(firstSector, entry + 8), Le32(firstSector, entry + 12)};
        if (partition.type != 0 && partition.sectors != 0) partitions.push_back(partition);
    }
    return partitions;
}

}  // namespace inkflash
