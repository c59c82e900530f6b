/*
 * Reads the four primary entries of a DOS partition table out of a disk's first sector.
 */
#include "common/DosTable.h"

#include "common/LittleEndian.h"

namespace inkflash {
namespace {

constexpr size_t kTableOffset = 446;
constexpr size_t kEntrySize = 16;

uint32_t Le32(const std::string& bytes, size_t at) {
    return static_cast<uint32_t>(LoadLE32(bytes.data() + at));
}

}  // namespace

std::vector<DosPartition> ParseDosTable(const std::string& firstSector) {
    std::vector<DosPartition> partitions;
    if (firstSector.size() < 512 || static_cast<uint8_t>(firstSector[510]) != 0x55 ||
        static_cast<uint8_t>(firstSector[511]) != 0xAA) {
        return partitions;
    }
    for (int i = 0; i < 4; ++i) {
        // The second entry starts at 446 + 16 = 462; the fourth ends at 510, right before the
        // signature.
        const size_t entry = kTableOffset + static_cast<size_t>(i) * kEntrySize;
        DosPartition partition{i + 1, static_cast<uint8_t>(firstSector[entry + 4]),
                               Le32(firstSector, entry + 8), Le32(firstSector, entry + 12)};
        // Unused slots are dropped without renumbering: slots 1 and 3 in use keep the numbers 1
        // and 3.
        if (partition.type != 0 && partition.sectors != 0) partitions.push_back(partition);
    }
    return partitions;
}

}  // namespace inkflash
