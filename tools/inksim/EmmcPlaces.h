// The places of a simulated eMMC, and which of them a run changed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/DosTable.h"

namespace inksim {

// The eMMC's partition table, read as the updater's tools read it.
using inkflash::DosPartition;
using inkflash::ParseDosTable;

// "partition 1 (books)", "partition 2 (file system)", "partition 3".
std::string PartitionName(int number);

// The place of the version record's sector.
constexpr const char* kVersionRecordPlace = "version record";

// A named byte range of one file: a region of the whole eMMC, or a whole
// partition file where partitions are separate files.
struct Place {
    std::string name;
    std::string file;  // file the range lies in
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string where;  // for people: "sectors 2048-43007"
};

// The places of a whole eMMC of `sectorCount` sectors, in ascending order and
// covering every byte: the partition table, the partitions it names, the
// module images' rooms of the reserved area (the version record and the rest
// of the info block apart), and the stretches between them.
std::vector<Place> WholeEmmcPlaces(const std::string& file, uint64_t sectorCount,
                                   const std::vector<DosPartition>& partitions);

struct PlaceChange {
    Place place;
    uint64_t changedBytes = 0;
};

// Byte by byte, for each place: its range in the snapshot that `snapshotOf`
// names for the place's file, against the same range of the file as it is
// now. A file that is missing or too short reads as zero bytes.
std::vector<PlaceChange> CountChanges(
    const std::vector<Place>& places,
    const std::function<std::string(const std::string& file)>& snapshotOf);

}  // namespace inksim
