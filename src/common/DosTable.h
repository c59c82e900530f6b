// The DOS partition table in the first sector of the eMMC, as the platform's
// partitioning tool writes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace inkflash {

// One entry of a DOS partition table, in sectors.
struct DosPartition {
    int number = 0;  // 1 to 4
    uint8_t type = 0;
    uint64_t start = 0;
    uint64_t sectors = 0;
};

// The used entries of the DOS table in a first sector of 512 bytes; empty
// when the sector carries no table signature.
std::vector<DosPartition> ParseDosTable(const std::string& firstSector);

}  // namespace inkflash
