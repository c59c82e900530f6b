/*
 * Splits an eMMC image into consecutive named byte ranges and counts how many bytes of a range
 * differ between a snapshot and the present file. WholeEmmcPlaces gathers ranges in sectors from
 * three sources (the table sector, the partitions and the reserved rooms) and hands them to Cover,
 * which orders them, trims overlaps and fills the gaps. CountChanges takes the finished list and
 * compares the two files block by block through RangeReader. Nothing is shared between calls; the
 * order of the list carries through to the result.
 */
#include "tools/inksim/EmmcPlaces.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/ModuleKinds.h"

namespace inksim {
namespace {

using inkflash::kModuleKinds;
using inkflash::kSectorSize;

// The end is inclusive: first 2048 and count 40960 give "sectors 2048-43007".
std::string SectorRange(uint64_t first, uint64_t count) {
    if (count == 1) return "sector " + std::to_string(first);
    return "sectors " + std::to_string(first) + "-" + std::to_string(first + count - 1);
}

Place SectorPlace(const std::string& name, const std::string& file, uint64_t first,
                  uint64_t count) {
    return Place{name, file, first * kSectorSize, count * kSectorSize, SectorRange(first, count)};
}

// The reserved area, the info block split into the version record's sector
// and the rest of the OEM info image's room.
void AddReservedPlaces(std::vector<Place>& places, const std::string& file, uint64_t n) {
    // offsetFromEnd is in bytes and is divided down to sectors, while kVersionRecordSectorFromEnd
    // is in sectors already.
    for (const auto& kind : kModuleKinds) {
        if (kind.roomSectors == 0) continue;
        const uint64_t first = n - kind.offsetFromEnd / kSectorSize;
        if (kind.kind == inkflash::ModuleKind::OEMInfo) {
            const uint64_t record = n - inkflash::kVersionRecordSectorFromEnd;
            // The length is the distance to the record's sector, not roomSectors, so the two
            // ranges meet without overlapping.
            places.push_back(SectorPlace(kind.label, file, first, record - first));
            places.push_back(SectorPlace(kVersionRecordPlace, file, record, 1));
            continue;
        }
        places.push_back(SectorPlace(kind.label, file, first, kind.roomSectors));
    }
}

// Sorted, overlaps cut off the later place, gaps named "unassigned".
std::vector<Place> Cover(std::vector<Place> named, const std::string& file, uint64_t end) {
    // Ranges with the same start keep the order they were added in, so the partition table, added
    // first, wins sector 0.
    std::stable_sort(named.begin(), named.end(),
                     [](const Place& a, const Place& b) { return a.offset < b.offset; });
    std::vector<Place> places;
    uint64_t at = 0;
    for (Place& place : named) {
        // `at` is the first byte not yet covered. A range that ends at or before it lies wholly
        // under earlier ones and is dropped.
        const uint64_t placeEnd = std::min(place.offset + place.length, end);
        if (placeEnd <= at) continue;
        // With 512-byte sectors, the table's sector covered and the next range starting at sector
        // 2048, the gap becomes "sectors 1-2047".
        if (place.offset > at) {
            places.push_back(SectorPlace("unassigned", file, at / kSectorSize,
                                         (place.offset - at) / kSectorSize));
        }
        if (place.offset < at) {
            place.length = placeEnd - at;
            place.offset = at;
        } else {
            place.length = placeEnd - place.offset;
        }
        places.push_back(place);
        at = placeEnd;
    }
    if (at < end) {
        places.push_back(
            SectorPlace("unassigned", file, at / kSectorSize, (end - at) / kSectorSize));
    }
    return places;
}

class RangeReader {
  public:
    explicit RangeReader(const std::string& path)
        : m_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~RangeReader() {
        if (m_fd >= 0) close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    RangeReader(const RangeReader&) = delete;
    RangeReader& operator=(const RangeReader&) = delete;

    // Zero bytes past the end of the file, or all of them without a file.
    void Read(char* into, size_t length, uint64_t at) const {
        size_t done = 0;
        // pread may return fewer bytes than asked, so the loop goes on until the length is
        // reached. End of file or an error stops it, and the memset then clears the remainder, so
        // the caller's reused buffer keeps nothing of the previous block.
        while (m_fd >= 0 && done < length) {
            ssize_t n = pread(m_fd, into + done, length - done, static_cast<off_t>(at + done));
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        memset(into + done, 0, length - done);
    }

  private:
    int m_fd;
};

uint64_t CountDifferences(const std::string& beforePath, const std::string& afterPath,
                          uint64_t offset, uint64_t length) {
    constexpr size_t kBlock = 1 << 20;
    RangeReader before(beforePath), after(afterPath);
    std::string a(kBlock, '\0'), b(kBlock, '\0');
    uint64_t changed = 0;
    for (uint64_t done = 0; done < length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, length - done));
        before.Read(a.data(), n, offset + done);
        after.Read(b.data(), n, offset + done);
        // Equal blocks are settled by one memcmp; the slower count by bytes runs just for blocks
        // that differ.
        if (memcmp(a.data(), b.data(), n) != 0) {
            for (size_t i = 0; i < n; ++i) changed += a[i] != b[i];
        }
        done += n;
    }
    return changed;
}

}  // namespace

std::string PartitionName(int number) {
    if (number == 1) return "partition 1 (books)";
    if (number == 2) {
        return std::string("partition 2 (") +
               inkflash::Info(inkflash::ModuleKind::FileSystem).label + ")";
    }
    return "partition " + std::to_string(number);
}

std::vector<Place> WholeEmmcPlaces(const std::string& file, uint64_t sectorCount,
                                   const std::vector<DosPartition>& partitions) {
    std::vector<Place> named;
    named.push_back(SectorPlace("partition table", file, 0, 1));
    // The reserved area's rooms are fixed; a partition that reaches into them
    // is shown up to where they begin.
    const uint64_t partitionsEnd = sectorCount >= inkflash::kReservedSectors
                                       ? sectorCount - inkflash::kReservedSectors
                                       : sectorCount;
    for (const auto& partition : partitions) {
        // This test must come before the subtraction below, which is unsigned and would wrap for a
        // start past the end. With partitionsEnd 1000, a partition at 900 with 300 sectors is
        // shown with 100.
        if (partition.start >= partitionsEnd) continue;
        const uint64_t sectors = std::min(partition.sectors, partitionsEnd - partition.start);
        named.push_back(
            SectorPlace(PartitionName(partition.number), file, partition.start, sectors));
    }
    // On an eMMC smaller than the reserved area the offsets from the end would wrap below zero, so
    // its rooms are left out.
    if (sectorCount >= inkflash::kReservedSectors) AddReservedPlaces(named, file, sectorCount);
    return Cover(std::move(named), file, sectorCount * kSectorSize);
}

std::vector<PlaceChange> CountChanges(
    const std::vector<Place>& places,
    const std::function<std::string(const std::string& file)>& snapshotOf) {
    std::vector<PlaceChange> changes;
    for (const auto& place : places) {
        changes.push_back({place, CountDifferences(snapshotOf(place.file), place.file, place.offset,
                                                   place.length)});
    }
    return changes;
}

}  // namespace inksim
