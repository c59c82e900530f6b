// The places of an eMMC: the partition table read from the first sector, a
// cover of every byte with the reserved area's rooms, and changed bytes
// counted where they lie.
#include <gtest/gtest.h>

#include <map>

#include "common/ModuleKinds.h"
#include "tests/tools/ToolTestSupport.h"
#include "tools/inksim/EmmcPlaces.h"
#include "tools/inksim/Files.h"

namespace inksim {
namespace {

// Checks how a partition table and a device size become named places, and how the bytes that
// differ between two images are charged to those places. Tables come from FirstSector through
// ParseDosTable or are written out in a case; WholeEmmcPlaces turns them into a list that
// ExpectCover holds to be gapless. The ChangeCounting tests write a before and an after image and
// compare totals per place name. That fixture declares a smaller kSectors of its own, which hides
// this one inside its tests.
constexpr uint64_t kSectors = 131072;  // 64 MiB

using inkflash::test::FirstSector;

// The slot number is compared too, so an entry with the right values that took another slot's
// number does not match.
bool SameEntry(const DosPartition& a, const DosPartition& b) {
    return a.number == b.number && a.type == b.type && a.start == b.start && a.sectors == b.sectors;
}

TEST(DosTable, ReadsTheUsedEntries) {
    // The first partition ends at 2048 + 38912 = 40960, exactly where the second starts.
    const std::vector<DosPartition> two = {{1, 0x0c, 2048, 38912}, {2, 0x83, 40960, 43000}};
    // A sector that holds no usable table gives an empty list, not an error. After an empty slot
    // the next entry is still number 3, since the number follows the slot and not the position in
    // the result. Start 0x90000000 would be negative as a signed 32-bit value, and start plus size
    // passes 2^32.
    const struct {
        const char* what;
        std::string sector;
        std::vector<DosPartition> expected;
    } cases[] = {
        {"two partitions", FirstSector(two), two},
        {"no signature", FirstSector(two, false), {}},
        {"an empty slot between",
         FirstSector({{1, 0x0c, 2048, 100}, {3, 0x83, 4096, 200}}),
         {{1, 0x0c, 2048, 100}, {3, 0x83, 4096, 200}}},
        {"a slot of type 0 or size 0", FirstSector({{1, 0x00, 2048, 100}, {2, 0x83, 4096, 0}}), {}},
        {"a sector cut short", FirstSector(two).substr(0, 300), {}},
        {"start and size above 2^31",
         FirstSector({{1, 0x83, 0x90000000u, 0xF0000000u}}),
         {{1, 0x83, 0x90000000u, 0xF0000000u}}},
    };
    for (const auto& c : cases) {
        const auto got = ParseDosTable(c.sector);
        // The loop indexes the expected list by the result's length, so a differing size has to
        // end the test here.
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(SameEntry(got[i], c.expected[i])) << c.what;
    }
}

// Every byte once, in ascending order.
void ExpectCover(const std::vector<Place>& places, uint64_t bytes) {
    // Holds the end of the previous place. A gap or an overlap shows as an offset that differs
    // from it, and a missing tail shows in the last check against the device's size.
    uint64_t at = 0;
    for (const auto& p : places) {
        EXPECT_EQ(p.offset, at) << p.name;
        // An empty place would pass the offset check unnoticed, so it is refused separately.
        EXPECT_GT(p.length, 0u) << p.name;
        at = p.offset + p.length;
    }
    EXPECT_EQ(at, bytes);
}

// Offsets and lengths are divided down to whole sectors. A name that occurs twice keeps its last
// place, so look up names that stand once in the list.
std::map<std::string, std::pair<uint64_t, uint64_t>> SectorsByName(
    const std::vector<Place>& places) {
    std::map<std::string, std::pair<uint64_t, uint64_t>> byName;
    for (const auto& p : places) byName[p.name] = {p.offset / 512, p.length / 512};
    return byName;
}

TEST(EmmcPlaces, ReservedAreaRoomsCountBackFromTheEnd) {
    const auto places = WholeEmmcPlaces("emmc", kSectors, {});
    ExpectCover(places, kSectors * 512);
    const auto byName = SectorsByName(places);
    // The rooms follow one another without a gap: each distance from the end less its size is the
    // next distance, as in 47112 - 4096 = 43016, down to 562 - 562 = 0. Changing one room's size
    // therefore moves its neighbours' rows too.
    const struct {
        const char* name;
        uint64_t fromEnd;
        uint64_t sectors;
    } rooms[] = {
        {"logo", 47112, 4096},
        {"kernel", 43016, 12288},
        {"recovery file system", 30728, 20480},
        {"recovery kernel", 10248, 8192},
        {"OEM info", 2056, 3},
        {"version record", 2053, 1},
        {"hard info", 2052, 1490},
        {"boot", 562, 562},
    };
    for (const auto& room : rooms) {
        // Without this stop, at() would throw for a missing room and hide its name.
        ASSERT_EQ(byName.count(room.name), 1u) << room.name;
        EXPECT_EQ(byName.at(room.name).first, kSectors - room.fromEnd) << room.name;
        EXPECT_EQ(byName.at(room.name).second, room.sectors) << room.name;
    }
    EXPECT_EQ(places.front().name, "partition table");
    EXPECT_EQ(places[1].name, "unassigned");
    EXPECT_EQ(places.back().name, "boot");
}

TEST(EmmcPlaces, PartitionsTakeTheirSectorsAndOverlapsAreCut) {
    // In the first case partition 2 ends at 40960 + 43000 = 83960, which is 131072 - 47112, so no
    // unassigned place comes before the logo. In the second it would reach 100960 and is cut
    // there. In the third the table keeps its own place and the partition gets what lies behind
    // it.
    const struct {
        const char* what;
        std::vector<DosPartition> table;
        std::vector<std::string> names;  // the places up to the logo's room
    } cases[] = {
        {"the reader's layout",
         {{1, 0x0c, 2048, 38912}, {2, 0x83, 40960, 43000}},
         {"partition table", "unassigned", "partition 1 (books)", "partition 2 (file system)",
          "logo"}},
        {"a second partition reaching into the reserved area",
         {{1, 0x0c, 2048, 38912}, {2, 0x83, 40960, 60000}},
         {"partition table", "unassigned", "partition 1 (books)", "partition 2 (file system)",
          "logo"}},
        {"a partition over the table itself",
         {{1, 0x0c, 0, 4096}},
         {"partition table", "partition 1 (books)", "unassigned", "logo"}},
    };
    for (const auto& c : cases) {
        const auto places = WholeEmmcPlaces("emmc", kSectors, c.table);
        ExpectCover(places, kSectors * 512);
        std::vector<std::string> names;
        for (const auto& p : places) {
            names.push_back(p.name);
            // The rooms behind the logo do not depend on the table, so the comparison stops here.
            if (p.name == "logo") break;
        }
        EXPECT_EQ(names, c.names) << c.what;
    }
    const auto cut = SectorsByName(WholeEmmcPlaces("emmc", kSectors, cases[1].table));
    // The table asks for 60000 sectors; 131072 - 47112 - 40960 leaves 43000.
    EXPECT_EQ(cut.at("partition 2 (file system)").second,
              kSectors - inkflash::kReservedSectors - 40960);
}

TEST(EmmcPlaces, ADeviceBelowTheReservedAreaHasNoRooms) {
    // 1000 sectors are fewer than the 47112 reserved ones, so counting back from the end would
    // wrap around in uint64_t.
    const auto places = WholeEmmcPlaces("emmc", 1000, {});
    ExpectCover(places, 1000 * 512);
    EXPECT_EQ(places.size(), 2u);
}

class ChangeCounting : public ::testing::Test {
  protected:
    // Leaves the after image unwritten: a test has to write it before it calls Changes, which
    // reads its first sector.
    void SetUp() override {
        m_before = m_dir / "before";
        m_after = m_dir / "after";
        WriteFile(m_before, std::string(kSectors * 512, '\0'));
    }
    // Takes the partitions from the after image. The callback ignores its argument because one
    // file backs every place here. Counts are added up by name, since a name such as "unassigned"
    // can stand for several places, and places without a change are left out.
    std::map<std::string, uint64_t> Changes(const std::string& snapshot) {
        std::map<std::string, uint64_t> byName;
        const auto places =
            WholeEmmcPlaces(m_after, kSectors, ParseDosTable(ReadRange(m_after, 0, 512)));
        for (const auto& c : CountChanges(places, [&](const std::string&) { return snapshot; })) {
            if (c.changedBytes > 0) byName[c.place.name] += c.changedBytes;
        }
        return byName;
    }
    static constexpr uint64_t kSectors = 65536;  // 32 MiB
    inkflash::test::TempDir m_dir;
    std::string m_before, m_after;
};

TEST_F(ChangeCounting, EachChangedByteCountsWhereItLies) {
    std::string after(kSectors * 512, '\0');
    const uint64_t end = kSectors * 512;
    // The texts are C strings compared with an image of zeros, so a zero byte could neither be
    // stored here nor count as a change. The two writes around sector kSectors - 2053 lie 64 bytes
    // apart, yet belong to different rooms.
    const struct {
        uint64_t at;
        std::string bytes;
    } writes[] = {
        {0, "\x01\x02"},                      // partition table
        {5000 * 512, "abc"},                  // before any partition: unassigned
        {(kSectors - 2053) * 512 + 63, "v"},  // last byte of the version record
        {(kSectors - 2053) * 512 - 1, "o"},   // last byte of the OEM info room
        {end - 1, "z"},                       // last byte of boot
        {(kSectors - inkflash::kReservedSectors) * 512, "logo!"},  // first bytes of the logo's room
    };
    for (const auto& w : writes) after.replace(w.at, w.bytes.size(), w.bytes);
    WriteFile(m_after, after);
    const std::map<std::string, uint64_t> expected = {
        {"partition table", 2}, {"unassigned", 3}, {"version record", 1},
        {"OEM info", 1},        {"boot", 1},       {"logo", 5},
    };
    EXPECT_EQ(Changes(m_before), expected);
}

TEST_F(ChangeCounting, BytesWrittenBackUnchangedDoNotCount) {
    std::string before(kSectors * 512, '\0');
    // Both images hold these four letters, so a count of non-zero bytes would give 4 where a
    // comparison gives none.
    before.replace((kSectors - 562) * 512, 4, "boot");
    WriteFile(m_before, before);
    WriteFile(m_after, before);
    EXPECT_TRUE(Changes(m_before).empty());
}

TEST_F(ChangeCounting, AMissingSnapshotReadsAsZeroBytes) {
    std::string after(kSectors * 512, '\0');
    after.replace((kSectors - 562) * 512, 4, "boot");
    WriteFile(m_after, after);
    EXPECT_EQ(Changes(m_dir / "no-such-snapshot"), (std::map<std::string, uint64_t>{{"boot", 4}}));
}

}  // namespace
}  // namespace inksim
