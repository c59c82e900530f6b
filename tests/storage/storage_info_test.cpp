/*
 * Checks how BuiltinInfoGetter reads and writes the small records near the end of the whole-device
 * file: version record, OEM info record and serial number. Most tests make a sized device, lay
 * records straight on its medium, run Init, then compare the console text, the getters and the
 * operations recorded by the fault injector. The write tests go on through SetVersion, which
 * changes the version in memory, to UpdateVersion, which puts the record on the device. Rules and
 * records of the injector are shared state: tests with several failures in one body call Rewatch
 * after each row, so that one row's rule cannot hit the next.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "common/LittleEndian.h"
#include "storage/BuiltinInfoGetter.h"
#include "tests/common/PerKind.h"
#include "tests/storage/StorageFixture.h"

namespace inkflash::test {
namespace {

using fault::Op;

// Lays out entries of 8 bytes, a 4-byte tag and then a 4-byte version. Tags after the first stay
// zero, and entry k above 0 gets version 100 + k, so entry 3 holds 103 at bytes 28 to 31. The
// array type takes literals of exactly four characters, which lets "boo\0" carry its zero as the
// fourth tag byte.
Bytes VersionRecord(const char (&firstTag)[5], int32_t firstVersion = 0) {
    Bytes record(kVersionRecordSize, 0);
    std::memcpy(record.data(), firstTag, 4);
    for (int k = 0; k < kModuleKindCount; ++k) {
        const int32_t version = k == 0 ? firstVersion : 100 + k;
        std::memcpy(record.data() + 8 * k + 4, &version, 4);
    }
    return record;
}

// The name goes in behind the 4-byte tag without a terminator of its own; a shorter name ends at
// the zeros the record was filled with. Nothing checks the length here, so the name must fit in
// the record after the tag.
Bytes OemRecord(const char (&tag)[5], const std::string& name) {
    Bytes record(kOEMInfoRecordSize, 0);
    std::memcpy(record.data(), tag, 4);
    std::memcpy(record.data() + 4, name.data(), name.size());
    return record;
}

// Counts up from 0x80, so a serial number that was read cannot be mistaken for the zeros expected
// when it was not.
Bytes SerialNumber() {
    Bytes sn(kSerialNumberSize);
    for (int i = 0; i < kSerialNumberSize; ++i) sn[i] = static_cast<unsigned char>(0x80 + i);
    return sn;
}

// Both texts are printf formats: %llu takes the version record's byte position. The count of 64 is
// that record's size, and it is read in full in both cases; the tag decides which of the two lines
// follows.
const char kNothing[] =
    "seek ret = %llu\nread ret = 64\n\n********* There is nothing in it! ***********\n";
const char kFound[] =
    "seek ret = %llu\nread ret = 64\n\n******   I find some info in it! **********\n";

// One layout of the records and what Init must make of it. An empty record is not written, so its
// place keeps the zeros of the new device.
struct InfoCase {
    const char* name;
    Bytes versionRecord;     // at N - 2053; empty: zero-filled
    Bytes oemRecord;         // at N - 2056
    const char* transcript;  // with the version record's position for %llu
    int hasInfo;
    int bootVersion;
    int otherVersions;  // entries 1 to 7: 100 + k, or 0 on a zero-filled device
    std::string fileName;
    bool serialRead;
};

// Two tags decide the result. The first must be exactly "boot", or the OEM info record is left out
// of account even when it is good, as in capital_boot. The OEM tag counts by its first three
// bytes: "oemX" passes and "oe" does not. A tag that counts brings in the serial number even if
// the name is empty, and an empty name leaves the default file name in place.
const InfoCase kInfoCases[] = {
    {"zero_filled", {}, {}, kNothing, 0, 0, 0, "talvrin.img", false},
    // The versions are the raw bytes even when the tag does not count.
    {"capital_boot", VersionRecord("Boot", 9), OemRecord("oemX", "a.img"), kNothing, 0, 9, 100,
     "talvrin.img", false},
    {"boo_zero", VersionRecord("boo\0", 9), {}, kNothing, 0, 9, 100, "talvrin.img", false},
    {"oem_absent", VersionRecord("boot", 3), OemRecord("oe\0\0", "a.img"), kFound, 1, 3, 100,
     "talvrin.img", false},
    {"oem_any_fourth_byte", VersionRecord("boot", 3), OemRecord("oemX", "custom.img"), kFound, 1, 3,
     100, "custom.img", true},
    {"oem_empty_name", VersionRecord("boot", 3), OemRecord("oem\0", ""), kFound, 1, 3, 100,
     "talvrin.img", true},
};

struct InfoRow {
    InfoCase info;
    uint32_t sectors;
};

// GoogleTest finds this by argument lookup and shows it for a failing row; otherwise it would
// print the struct as raw bytes.
void PrintTo(const InfoRow& row, std::ostream* out) {
    *out << row.info.name << " on " << row.sectors << " sectors";
}

class InfoBlock : public DeviceTest, public ::testing::WithParamInterface<InfoRow> {};

TEST_P(InfoBlock, ReadsTheBlockAtTheEnd) {
    const InfoCase& row = GetParam().info;
    const uint32_t n = GetParam().sectors;
    MakeDevice(kWholeEmmc, uint64_t{n} * kSectorSize);
    const uint64_t versionAt = SectorPosition(n, kVersionRecordSectorFromEnd);
    if (!row.versionRecord.empty()) WriteDevice(kWholeEmmc, versionAt, row.versionRecord);
    if (!row.oemRecord.empty()) {
        WriteDevice(kWholeEmmc, SectorPosition(n, kOEMInfoSectorFromEnd), row.oemRecord);
    }
    // Written for every row, also where serialRead is false, so the zeros expected there show that
    // the number was not taken rather than that it was absent.
    WriteDevice(kWholeEmmc, SectorPosition(n, kSerialNumberSectorFromEnd), SerialNumber());

    BuiltinInfoGetter getter;
    StdoutCapture capture;
    EXPECT_EQ(getter.Init(n), 1);
    EXPECT_EQ(capture.Finish(), Format(row.transcript, static_cast<unsigned long long>(versionAt)));
    EXPECT_EQ(getter.HasBuiltinInfo(), row.hasInfo);
    EXPECT_EQ(getter.Version(ModuleKind::Boot), row.bootVersion);
    for (int k = 1; k < kModuleKindCount; ++k) {
        // otherVersions works as a switch here: 0 means the zero-filled device, anything else
        // means 100 + k for entry k.
        EXPECT_EQ(getter.Version(ModuleKind(k)), row.otherVersions == 0 ? 0 : 100 + k);
    }
    EXPECT_STREQ(getter.GetUpdateFileName(), row.fileName.c_str());
    // The serial number is binary with no terminator, so it is compared by its fixed length and
    // not as a string.
    const Bytes sn(getter.GetSN(), getter.GetSN() + kSerialNumberSize);
    EXPECT_EQ(sn, row.serialRead ? SerialNumber() : Bytes(kSerialNumberSize, 0));
    EXPECT_EQ(getter.SectorCount(), n);
    // Init must leave the device as it was. The layouts above do not count, as WriteDevice works
    // below the injector's records.
    EXPECT_TRUE(Ops(kWholeEmmc, Op::Write).empty());
}

// Crosses the six layouts with the three device sizes, 18 rows in all.
std::vector<InfoRow> InfoRows() {
    std::vector<InfoRow> rows;
    for (uint32_t n : {kSmallBoard, kAbove2GiB, kAbove4GiB}) {
        for (const auto& info : kInfoCases) rows.push_back({info, n});
    }
    return rows;
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique, so
// a new row in kInfoCases needs a name of that kind. An example is zero_filled_131072.
INSTANTIATE_TEST_SUITE_P(Layouts, InfoBlock, ::testing::ValuesIn(InfoRows()), [](const auto& info) {
    return std::string(info.param.info.name) + "_" + std::to_string(info.param.sectors);
});

class InfoBlockEdges : public DeviceTest {};

TEST_F(InfoBlockEdges, PlacesAbove2GiB) {
    // 7,634,944 sectors: every record lies between 2 GiB and 4 GiB.
    EXPECT_EQ(SectorPosition(kAbove2GiB, kVersionRecordSectorFromEnd), 3908040192u);
    // 7,634,944 sectors of 512 bytes are 3,909,091,328 bytes; less 2056 sectors, or 1,052,672
    // bytes, that gives 3,908,038,656. In a signed 32-bit number such a position would turn
    // negative.
    EXPECT_EQ(SectorPosition(kAbove2GiB, kOEMInfoSectorFromEnd), 3908038656u);
    EXPECT_EQ(SectorPosition(kAbove2GiB, kSerialNumberSectorFromEnd), 3908039680u);
    MakeDevice(kWholeEmmc, uint64_t{kAbove2GiB} * kSectorSize);
    WriteDevice(kWholeEmmc, 3908040192u, VersionRecord("boot", 1));
    WriteDevice(kWholeEmmc, 3908038656u, OemRecord("oem\0", "x.img"));
    WriteDevice(kWholeEmmc, 3908039680u, SerialNumber());
    BuiltinInfoGetter getter;
    StdoutCapture capture;
    ASSERT_EQ(getter.Init(kAbove2GiB), 1);
    capture.Finish();
    EXPECT_STREQ(getter.GetUpdateFileName(), "x.img");
    EXPECT_EQ(Bytes(getter.GetSN(), getter.GetSN() + kSerialNumberSize), SerialNumber());
    // The order is fixed as well as the places: version record, OEM info record, serial number.
    // The later two depend on the tags found before them.
    const auto reads = Ops(kWholeEmmc, Op::Read);
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].position, 3908040192);
    EXPECT_EQ(reads[1].position, 3908038656);
    EXPECT_EQ(reads[2].position, 3908039680);
}

TEST_F(InfoBlockEdges, NameFillingAll64Bytes) {
    MakeDevice(kWholeEmmc, uint64_t{kSmallBoard} * kSectorSize);
    WriteDevice(kWholeEmmc, SectorPosition(kSmallBoard, kVersionRecordSectorFromEnd),
                VersionRecord("boot"));
    // With the 4-byte tag in front, this name takes bytes 4 to 67 of the record.
    const std::string name(64, 'n');
    WriteDevice(kWholeEmmc, SectorPosition(kSmallBoard, kOEMInfoSectorFromEnd),
                OemRecord("oem\0", name));
    BuiltinInfoGetter getter;
    StdoutCapture capture;
    ASSERT_EQ(getter.Init(kSmallBoard), 1);
    capture.Finish();
    // No terminating zero in the record: its users bound the name by its 64 bytes.
    EXPECT_EQ(std::string(getter.GetUpdateFileName(), 64), name);
}

// Counts the reserved area does not fit are refused like 0, before any access.
TEST_F(InfoBlockEdges, UnusableSectorCountsTouchNothing) {
    MakeDevice(kWholeEmmc, uint64_t{kSmallBoard} * kSectorSize);
    fault::ClearOperations();
    // With 2056 sectors the OEM info record would still fit, at position 0, but the count is
    // refused because the whole reserved area must fit. The last value is the largest count
    // refused; one more is served in the next test.
    for (uint32_t n : {0u, 1u, 2056u, kReservedSectors - 1}) {
        BuiltinInfoGetter getter;
        StdoutCapture capture;
        EXPECT_EQ(getter.Init(n), -1) << n;
        EXPECT_EQ(capture.Finish(), "") << n;
        EXPECT_EQ(getter.SectorCount(), 0u) << n;
        // The name stays empty here: the default name is not set for a refused count, just as it
        // is not when the open fails.
        EXPECT_STREQ(getter.GetUpdateFileName(), "") << n;
        EXPECT_EQ(getter.HasBuiltinInfo(), 0) << n;
    }
    EXPECT_TRUE(fault::Operations().empty());
}

TEST_F(InfoBlockEdges, SmallestDeviceIsServed) {
    MakeDevice(kWholeEmmc, uint64_t{kReservedSectors} * kSectorSize);
    BuiltinInfoGetter getter;
    StdoutCapture capture;
    EXPECT_EQ(getter.Init(kReservedSectors), 1);
    EXPECT_EQ(capture.Finish(),
              Format(kNothing, static_cast<unsigned long long>(
                                   SectorPosition(kReservedSectors, kVersionRecordSectorFromEnd))));
}

struct FailureCase {
    const char* name;
    fault::Rule rule;
    const char* transcript;
    int result;
    int64_t reads;
    int hasInfo;
    const char* fileName;
};

TEST_F(InfoBlockEdges, DeviceFailures) {
    // A failed open ends Init with -1, while a failed seek or read still gives 1 and the default
    // file name, as if the record held nothing. The seek's -1 is printed as unsigned 32-bit, hence
    // 4294967295. The good position is (131072 - 2053) * 512 = 66057728. A read that fails is
    // still recorded, so the read row expects one.
    const FailureCase cases[] = {
        {"open", {kWholeEmmc, Op::Open}, "open /dev/mmcblk0 failed !\n", -1, 0, 0, ""},
        {"seek",
         {kWholeEmmc, Op::Seek},
         "seek ret = 4294967295\nseek failed, nothing read\n\n"
         "********* There is nothing in it! ***********\n",
         1,
         0,
         0,
         "talvrin.img"},
        {"read",
         {kWholeEmmc, Op::Read},
         "seek ret = 66057728\nread ret = -1\n\n********* There is nothing in it! ***********\n",
         1,
         1,
         0,
         "talvrin.img"},
        // The OEM info record's seek misses: it is not read, so it counts as absent.
        {"oem_seek",
         {kWholeEmmc, Op::Seek, 2},
         "seek ret = 66057728\nread ret = 64\n\n******   I find some info in it! **********\n"
         "seek failed, nothing read\n",
         1,
         1,
         1,
         "talvrin.img"},
    };
    for (const auto& row : cases) {
        // Making the device again cuts the file to zero length first, so nothing from the row
        // before is left on it.
        MakeDevice(kWholeEmmc, uint64_t{kSmallBoard} * kSectorSize);
        WriteDevice(kWholeEmmc, SectorPosition(kSmallBoard, kVersionRecordSectorFromEnd),
                    VersionRecord("boot", 5));
        fault::ClearOperations();
        fault::AddRule(row.rule);
        BuiltinInfoGetter getter;
        StdoutCapture capture;
        EXPECT_EQ(getter.Init(kSmallBoard), row.result) << row.name;
        EXPECT_EQ(capture.Finish(), row.transcript) << row.name;
        // The sector count is kept even when the open fails, unlike a count that is refused.
        EXPECT_EQ(getter.SectorCount(), kSmallBoard) << row.name;
        EXPECT_EQ(getter.HasBuiltinInfo(), row.hasInfo) << row.name;
        EXPECT_EQ(getter.Version(ModuleKind::Boot), row.hasInfo == 1 ? 5 : 0) << row.name;
        EXPECT_EQ(static_cast<int64_t>(Ops(kWholeEmmc, Op::Read).size()), row.reads) << row.name;
        EXPECT_STREQ(getter.GetUpdateFileName(), row.fileName) << row.name;
        EXPECT_EQ(Bytes(getter.GetSN(), getter.GetSN() + kSerialNumberSize),
                  Bytes(kSerialNumberSize, 0))
            << row.name;
        Rewatch();
    }
}

// ---- Writing the version record ----

class VersionRecordWrite : public DeviceTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(VersionRecordWrite, TagsWithTheirLengthsAndLittleEndianVersions) {
    const uint32_t n = GetParam();
    MakeDevice(kWholeEmmc, uint64_t{n} * kSectorSize);
    const uint64_t at = SectorPosition(n, kVersionRecordSectorFromEnd);
    // The sector around the record, and its neighbours, hold a pattern that must survive;
    // the record's tag bytes hold 0xAA where short tags do not reach.
    Bytes around(3 * kSectorSize);
    // Neighbouring bytes differ by 13, modulo 256, so a write that is shifted or too long shows up
    // in the comparison.
    for (size_t i = 0; i < around.size(); ++i) around[i] = static_cast<unsigned char>(i * 13);
    Bytes record = VersionRecord("boot", 1);
    for (int k = 1; k < kModuleKindCount; ++k) std::memset(record.data() + 8 * k, 0xAA, 4);
    std::copy(record.begin(), record.end(), around.begin() + kSectorSize);
    WriteDevice(kWholeEmmc, at - kSectorSize, around);

    BuiltinInfoGetter getter;
    {
        StdoutCapture quiet;
        ASSERT_EQ(getter.Init(n), 1);
    }
    // One positive and one negative version change in memory; the other six must go back with the
    // values Init read.
    EXPECT_EQ(getter.SetVersion(ModuleKind::Logo, 7), 1);
    EXPECT_EQ(getter.SetVersion(ModuleKind::Kernel, -2), 1);
    fault::ClearOperations();
    StdoutCapture capture;
    EXPECT_EQ(getter.UpdateVersion(), 1);
    EXPECT_EQ(capture.Finish(),
              Format("seek ret = %llu\nwrite ret = 64 \n", static_cast<unsigned long long>(at)));

    Bytes expected = around;
    // Tags are written at their own length, so "kn" leaves two bytes of 0xAA behind it. As the
    // record goes out in a single 64-byte write, those bytes must come from what Init read.
    const PerKind<const char*> tags = {"boot", "hard",       "oem\xAA", "rckn",
                                       "rcfs", "kn\xAA\xAA", "logo",    "fs\xAA\xAA"};
    const PerKind<int32_t> versions = {1, 101, 102, 103, 104, -2, 7, 107};
    for (int k = 0; k < kModuleKindCount; ++k) {
        unsigned char* entry = expected.data() + kSectorSize + 8 * k;
        std::memcpy(entry, tags[k], 4);
        StoreLE32(versions[k], entry + 4);
    }
    // Compares all three sectors, so a stray byte on either side of the record fails as well. The
    // -2 of entry 5 stands at bytes 44 to 47 as FE FF FF FF.
    EXPECT_EQ(ReadDevice(kWholeEmmc, at - kSectorSize, around.size()), expected);
    // Bytes 48 to 55: "logo" and 7, little-endian.
    const Bytes logo = ReadDevice(kWholeEmmc, at + 48, 8);
    EXPECT_EQ(logo, (Bytes{'l', 'o', 'g', 'o', 7, 0, 0, 0}));
    const auto writes = Ops(kWholeEmmc, Op::Write);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].position, static_cast<int64_t>(at));
    EXPECT_EQ(writes[0].count, kVersionRecordSize);
}

// The largest size puts the record at 5,118,948,864, past what 32 bits can hold, so a position cut
// short anywhere on the way would miss it.
INSTANTIATE_TEST_SUITE_P(SectorCounts, VersionRecordWrite,
                         ::testing::Values(kSmallBoard, kAbove2GiB, kAbove4GiB));

TEST_F(InfoBlockEdges, VersionRecordRefusals) {
    struct Row {
        const char* name;
        uint32_t initWith;
        fault::Rule rule;  // path empty: none
        const char* transcript;
    } rows[] = {
        {"no_sector_count", 0, {}, "update version failed.\n"},
        {"open_fails", kSmallBoard, {kWholeEmmc, Op::Open}, "update version failed.\n"},
        {"seek_fails",
         kSmallBoard,
         {kWholeEmmc, Op::Seek},
         "seek ret = 4294967295\nupdate version failed.\n"},
    };
    for (const auto& row : rows) {
        MakeDevice(kWholeEmmc, uint64_t{kSmallBoard} * kSectorSize);
        BuiltinInfoGetter getter;
        {
            StdoutCapture quiet;
            (void)getter.Init(row.initWith);
        }
        (void)getter.SetVersion(ModuleKind::Boot, 4);
        fault::ClearOperations();
        // Added after Init, so that the rule hits the open or seek of UpdateVersion and not those
        // of Init.
        if (!row.rule.path.empty()) fault::AddRule(row.rule);
        StdoutCapture capture;
        EXPECT_EQ(getter.UpdateVersion(), -1) << row.name;
        EXPECT_EQ(capture.Finish(), row.transcript) << row.name;
        EXPECT_TRUE(Ops(kWholeEmmc, Op::Write).empty()) << row.name;
        // A refused update keeps the new version in memory, though nothing was written.
        EXPECT_EQ(getter.Version(ModuleKind::Boot), 4) << row.name;
        Rewatch();
    }
}

// A record that did not reach the medium is no success, though the console
// shows only the write's count.
TEST_F(InfoBlockEdges, VersionRecordWriteFailures) {
    // Unlike the refusals above, these failures come once the seek has succeeded, and "update
    // version failed." is not printed. With a failed flush the console even shows the full 64
    // bytes, so the return value is the one sign of trouble.
    const uint64_t at = SectorPosition(kSmallBoard, kVersionRecordSectorFromEnd);
    const std::string seekLine = Format("seek ret = %llu\n", static_cast<unsigned long long>(at));
    struct Row {
        const char* name;
        fault::Rule rule;
        std::string transcript;
    } rows[] = {
        {"write_fails", {kWholeEmmc, Op::Write}, seekLine + "write ret = -1 \n"},
        {"flush_fails", {kWholeEmmc, Op::Flush}, seekLine + "write ret = 64 \n"},
    };
    for (const auto& row : rows) {
        MakeDevice(kWholeEmmc, uint64_t{kSmallBoard} * kSectorSize);
        BuiltinInfoGetter getter;
        {
            StdoutCapture quiet;
            ASSERT_EQ(getter.Init(kSmallBoard), 1);
        }
        fault::ClearOperations();
        fault::AddRule(row.rule);
        StdoutCapture capture;
        EXPECT_EQ(getter.UpdateVersion(), -1) << row.name;
        EXPECT_EQ(capture.Finish(), row.transcript) << row.name;
        Rewatch();
    }
}

// Works without Init or a device. Each kind gets a different number, so an entry stored under the
// wrong kind would show.
TEST_F(InfoBlockEdges, VersionsByKindTouchOnlyMemory) {
    BuiltinInfoGetter getter;
    for (int k = 0; k < kModuleKindCount; ++k) {
        EXPECT_EQ(getter.SetVersion(ModuleKind(k), 1000 + k), 1);
    }
    for (int k = 0; k < kModuleKindCount; ++k) {
        EXPECT_EQ(getter.Version(ModuleKind(k)), 1000 + k) << kModuleKinds[k].tag;
    }
    EXPECT_TRUE(fault::Operations().empty());
}

// The record is on the medium, not in a cache, when UpdateVersion returns: a
// power cut right after it (before the reboot flag is set) keeps it.
TEST_F(InfoBlockEdges, VersionRecordIsFlushedBeforeItReturns) {
    MakeDevice(kWholeEmmc, uint64_t{kSmallBoard} * kSectorSize);
    WriteDevice(kWholeEmmc, SectorPosition(kSmallBoard, kVersionRecordSectorFromEnd),
                VersionRecord("boot", 1));
    BuiltinInfoGetter getter;
    {
        StdoutCapture quiet;
        ASSERT_EQ(getter.Init(kSmallBoard), 1);
    }
    // Switched on after the layout and Init, so that the write under test is UpdateVersion's own.
    fault::KeepWriteCache(kWholeEmmc);
    (void)getter.SetVersion(ModuleKind::Boot, 4);
    {
        StdoutCapture quiet;
        EXPECT_EQ(getter.UpdateVersion(), 1);
    }
    EXPECT_EQ(fault::CutPower(), 0);
    // The medium held version 1 before, so reading 4 after the power cut shows that the new record
    // had got there.
    EXPECT_EQ(ReadDevice(kWholeEmmc, SectorPosition(kSmallBoard, kVersionRecordSectorFromEnd), 8),
              (Bytes{'b', 'o', 'o', 't', 4, 0, 0, 0}));
}

}  // namespace
}  // namespace inkflash::test
