#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "package/UpdatePackageInfoGetter.h"
#include "storage/BuiltinInfoGetter.h"
#include "tests/common/CountingStream.h"
#include "tests/common/PackageBuilder.h"
#include "tests/common/PerKind.h"
#include "tests/storage/RecordingProgress.h"
#include "tests/storage/StorageFixture.h"

namespace inkflash::test {
namespace {

using fault::Op;

const char kMismatchConsole[] =
    "\n\n!!!!!!!!!  ERROR : data not same !!!!!\n\n!!!!!!!!!!!!!!!!!!\n\n";
const std::vector<std::string> kMismatchTold = {"mismatch"};

// The calls that end an image ("mismatch", "done"), without the chunks before.
std::vector<std::string> Ending(const std::vector<std::string>& calls) {
    std::vector<std::string> ending;
    for (const std::string& call : calls) {
        if (call.rfind("started ", 0) != 0 && call.rfind("chunk ", 0) != 0) ending.push_back(call);
    }
    return ending;
}

// Where an image of the kind starts on its device.
uint64_t PlaceOf(ModuleKind kind, uint32_t sectors) {
    const ModuleKindInfo& info = Info(kind);
    return info.offsetFromEnd == 0 ? 0 : PlaceFromEnd(sectors, info.offsetFromEnd);
}

// The console lines of a write that went through, up to the copy.
std::string OpeningLines(ModuleKind kind, uint32_t sectors) {
    const ModuleKindInfo& info = Info(kind);
    std::string lines = Format("open  %s\n", info.device);
    if (info.offsetFromEnd != 0) {
        lines +=
            Format("lseek ret = %llu \n", static_cast<unsigned long long>(PlaceOf(kind, sectors)));
    }
    return lines + Format("offset = %d\n", static_cast<int>(info.offsetFromEnd));
}

std::vector<int64_t> Counts(const std::vector<fault::Operation>& ops) {
    std::vector<int64_t> counts;
    for (const auto& op : ops) counts.push_back(op.count);
    return counts;
}

// The whole eMMC of the row's size, the second partition, and a pattern
// around the image's place that must survive every write.
class WriterTest : public DeviceTest {
  protected:
    static constexpr size_t kGuard = 1024;

    void MakeBoard(uint32_t sectors, uint64_t partitionBytes = 16u << 20) {
        m_sectors = sectors;
        MakeDevice(kWholeEmmc, uint64_t{sectors} * kSectorSize);
        MakeDevice(kFileSystemPartition, partitionBytes);
    }

    // Pattern bytes from kGuard before the place to kGuard after `imageSize`.
    Bytes Surroundings(ModuleKind kind, size_t imageSize) {
        const uint64_t place = PlaceOf(kind, m_sectors);
        const uint64_t from = place < kGuard ? 0 : place - kGuard;
        return Pattern(static_cast<size_t>(place - from) + imageSize + kGuard, 0x5A);
    }
    uint64_t SurroundingsStart(ModuleKind kind) {
        const uint64_t place = PlaceOf(kind, m_sectors);
        return place < kGuard ? 0 : place - kGuard;
    }
    void FillSurroundings(ModuleKind kind, size_t imageSize) {
        WriteDevice(Info(kind).device, SurroundingsStart(kind), Surroundings(kind, imageSize));
    }
    // The surroundings with the first `written` bytes of `image` at the place.
    void ExpectDevice(ModuleKind kind, const Bytes& image, size_t written) {
        Bytes expected = Surroundings(kind, image.size());
        const size_t at = static_cast<size_t>(PlaceOf(kind, m_sectors) - SurroundingsStart(kind));
        std::copy(image.begin(), image.begin() + static_cast<long>(written), expected.begin() + at);
        EXPECT_EQ(ReadDevice(Info(kind).device, SurroundingsStart(kind), expected.size()), expected)
            << Info(kind).tag;
    }

    // A package that carries `image` for the kind, indexed, and standing at the
    // image's first byte as the update sequence leaves it.
    FILE* PackageStandingAtImage(ModuleKind kind, const Bytes& image) {
        FILE* package = BuildPackageFile([&](PackageWriter& w) {
            Header(w, 8);
            AddSection(w, {ModuleKind::Boot == kind ? ModuleKind::Logo : ModuleKind::Boot, 1, 3});
            EXPECT_TRUE(w.AddSection(kind, 2, image.data(), static_cast<int32_t>(image.size())));
        });
        UpdatePackageInfoGetter index;
        {
            StdoutCapture quiet;
            index.Init(package);
        }
        m_dataOffset = index.Slot(kind).offset;
        EXPECT_EQ(fseek(package, m_dataOffset, SEEK_SET), 0);
        return package;
    }

    // Runs the kind's writer with the console captured and the device ops recorded.
    int Write(BuiltinInfoGetter& getter, ModuleKind kind, FILE* source, int size) {
        fault::ClearOperations();
        m_progress.calls.clear();
        getter.SetProgress(m_progress);
        StdoutCapture capture;
        const int result = getter.Update(kind, source, size);
        m_console = capture.Finish();
        m_ops = fault::Operations();
        return result;
    }

    // What the last Write did on the device, before any check read it.
    std::vector<fault::Operation> Done(const char* path, Op op) const {
        std::vector<fault::Operation> found;
        for (const auto& operation : m_ops) {
            if (operation.path == path && operation.op == op) found.push_back(operation);
        }
        return found;
    }

    BuiltinInfoGetter Ready() {
        BuiltinInfoGetter getter;
        StdoutCapture quiet;
        EXPECT_EQ(getter.Init(m_sectors), 1);
        return getter;
    }

    uint32_t m_sectors = 0;
    long m_dataOffset = 0;
    std::string m_console;
    std::vector<fault::Operation> m_ops;
    RecordingProgress m_progress;
};

// ---- Every kind at its place ----

struct PlaceRow {
    ModuleKind kind;
    uint32_t sectors;
};

void PrintTo(const PlaceRow& row, std::ostream* out) {
    *out << Info(row.kind).tag << " on " << row.sectors << " sectors";
}

class WriterPlaces : public WriterTest, public ::testing::WithParamInterface<PlaceRow> {};

TEST_P(WriterPlaces, ImageLandsAtItsPlaceAndNothingElseChanges) {
    const auto [kind, sectors] = GetParam();
    const ModuleKindInfo& info = Info(kind);
    MakeBoard(sectors);
    const Bytes image = Pattern(1000, 0x31);
    FillSurroundings(kind, image.size());
    FILE* package = PackageStandingAtImage(kind, image);
    BuiltinInfoGetter getter = Ready();

    EXPECT_EQ(Write(getter, kind, package, 1000), 1);
    const bool fs = kind == ModuleKind::FileSystem;
    EXPECT_EQ(m_console, OpeningLines(kind, sectors));
    EXPECT_EQ(m_progress.calls, fs ? LandedInPercentages(0) : std::vector<std::string>{});
    ExpectDevice(kind, image, image.size());
    // One chunk of 512 and a rest of 488, or for the file system only a rest.
    const auto writes = Done(info.device, Op::Write);
    const std::vector<int64_t> chunks =
        fs ? std::vector<int64_t>{1000} : std::vector<int64_t>{512, 488};
    EXPECT_EQ(Counts(writes), chunks);
    EXPECT_EQ(writes.front().position, static_cast<int64_t>(PlaceOf(kind, sectors)));
    // Each chunk read back, then the flushed image read from the medium in one go.
    std::vector<int64_t> reads = Counts(writes);
    reads.push_back(1000);
    EXPECT_EQ(Counts(Done(info.device, Op::Read)), reads);
    EXPECT_EQ(Done(info.device, Op::Read).back().position,
              static_cast<int64_t>(PlaceOf(kind, sectors)));
    EXPECT_EQ(Done(info.device, Op::Flush).size(), 1u);
    EXPECT_EQ(Done(info.device, Op::DropCache).size(), 1u);
    EXPECT_EQ(Done(info.device, Op::Close).size(), 1u);
    EXPECT_EQ(ftell(package), m_dataOffset + 1000);
    fclose(package);
}

std::vector<PlaceRow> PlaceRows() {
    std::vector<PlaceRow> rows;
    for (uint32_t sectors : {kSmallBoard, kAbove2GiB, kAbove4GiB}) {
        for (int k = 0; k < kModuleKindCount; ++k) rows.push_back({ModuleKind(k), sectors});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Kinds, WriterPlaces, ::testing::ValuesIn(PlaceRows()),
                         [](const auto& info) {
                             return std::string(Info(info.param.kind).tag) + "_" +
                                    std::to_string(info.param.sectors);
                         });

TEST(WriterPlaceTable, PlacesAbove2GiB) {
    // 7,634,944 sectors: every image of the reserved area starts between 2 and 4 GiB.
    const PerKind<uint64_t> expected = {3908803584u, 3908040704u, 3908038656u, 3903844352u,
                                        3893358592u, 3887067136u, 3884969984u, 0};
    for (int k = 0; k < kModuleKindCount; ++k) {
        EXPECT_EQ(PlaceOf(ModuleKind(k), kAbove2GiB), expected[k]) << kModuleKinds[k].tag;
    }
    EXPECT_EQ(PlaceOf(ModuleKind::Boot, kAbove4GiB), 5119712256u);
}

// ---- Chunks at their corners ----

struct ChunkRow {
    ModuleKind kind;
    int size;
    std::vector<int64_t> writes;
};

class WriterChunks : public WriterTest {};

TEST_F(WriterChunks, WholeChunksThenTheRest) {
    const ChunkRow rows[] = {
        {ModuleKind::Boot, 0, {}},
        {ModuleKind::Boot, 1, {1}},
        {ModuleKind::Boot, 511, {511}},
        {ModuleKind::Boot, 512, {512}},
        {ModuleKind::Boot, 513, {512, 1}},
        {ModuleKind::Boot, 1024, {512, 512}},
        {ModuleKind::FileSystem, 0, {}},
        {ModuleKind::FileSystem, 262143, {262143}},
        {ModuleKind::FileSystem, 262144, {262144}},
        {ModuleKind::FileSystem, 262145, {262144, 1}},
    };
    MakeBoard(kSmallBoard);
    for (const auto& row : rows) {
        const Bytes image = Pattern(static_cast<size_t>(row.size), 0x77);
        FillSurroundings(row.kind, image.size());
        FILE* package = PackageStandingAtImage(row.kind, image);
        BuiltinInfoGetter getter = Ready();
        EXPECT_EQ(Write(getter, row.kind, package, row.size), 1) << row.size;
        EXPECT_EQ(Counts(Done(Info(row.kind).device, Op::Write)), row.writes) << row.size;
        ExpectDevice(row.kind, image, image.size());
        EXPECT_EQ(ftell(package), m_dataOffset + row.size);
        fclose(package);
    }
}

// ---- Read-back mismatch ----

TEST_F(WriterChunks, MismatchAtTheFourthChunk) {
    MakeBoard(kSmallBoard);
    const ModuleKind kind = ModuleKind::HardInfo;
    const uint64_t place = PlaceOf(kind, kSmallBoard);
    fault::Rule byOrder{kWholeEmmc, Op::Read, 4};
    byOrder.effect = fault::Effect::Corrupt;
    fault::Rule byPlace{kWholeEmmc, Op::Read};
    byPlace.firstByte = static_cast<int64_t>(place) + 3 * 512 + 100;
    byPlace.endByte = byPlace.firstByte + 1;
    byPlace.effect = fault::Effect::Corrupt;
    for (const auto& rule : {byOrder, byPlace}) {
        const Bytes image = Pattern(10 * 512, 0x42);
        FillSurroundings(kind, image.size());
        FILE* package = PackageStandingAtImage(kind, image);
        BuiltinInfoGetter getter = Ready();
        fault::AddRule(rule);
        EXPECT_EQ(Write(getter, kind, package, static_cast<int>(image.size())), -1);
        EXPECT_EQ(m_console, OpeningLines(kind, kSmallBoard) + kMismatchConsole);
        EXPECT_EQ(Ending(m_progress.calls), kMismatchTold);
        // Chunks 1 to 4 are on the device, the rest is as it was.
        ExpectDevice(kind, image, 4 * 512);
        EXPECT_EQ(Done(kWholeEmmc, Op::Write).size(), 4u);
        EXPECT_EQ(Done(kWholeEmmc, Op::Close).size(), 1u);
        EXPECT_EQ(ftell(package), m_dataOffset + 4 * 512);
        fclose(package);
        Rewatch();
    }
}

// ---- Durable writes: flushed, then read from the medium ----

TEST_F(WriterChunks, FlushedAndReadFromTheMediumBeforeSuccess) {
    MakeBoard(kSmallBoard);
    const Bytes image = Pattern(1000, 0x21);
    FILE* package = PackageStandingAtImage(ModuleKind::Boot, image);
    BuiltinInfoGetter getter = Ready();
    EXPECT_EQ(Write(getter, ModuleKind::Boot, package, 1000), 1);
    // The last chunk's write and read-back at its place, the flush, the drop of
    // the image's range from the page cache, one large read of the range, the
    // close.
    std::vector<Op> tail;
    for (size_t i = m_ops.size() - 7; i < m_ops.size(); ++i) tail.push_back(m_ops[i].op);
    EXPECT_EQ(tail, (std::vector<Op>{Op::Write, Op::Read, Op::Flush, Op::DropCache, Op::Seek,
                                     Op::Read, Op::Close}));
    const int64_t lastChunk = static_cast<int64_t>(PlaceOf(ModuleKind::Boot, kSmallBoard)) + 512;
    EXPECT_EQ(m_ops[m_ops.size() - 7].position, lastChunk);
    EXPECT_EQ(m_ops[m_ops.size() - 6].position, lastChunk);
    const auto drop = Done(kWholeEmmc, Op::DropCache).front();
    EXPECT_EQ(drop.position, static_cast<int64_t>(PlaceOf(ModuleKind::Boot, kSmallBoard)));
    EXPECT_EQ(drop.count, 1000);
    fclose(package);
}

// A device that fails under the image, or a medium that keeps other bytes than
// it was given: the error texts and -1.
struct DeviceFaultRow {
    const char* name;
    ModuleKind kind;
    int size;
    bool zeros;  // an image of zero bytes, as file systems have many of
    std::function<void(uint64_t place)> arrange;
    int result;
    int64_t landed;  // image bytes on the device afterwards; -1: not checked
};

void PrintTo(const DeviceFaultRow& row, std::ostream* out) {
    *out << row.name;
}

class WriterDeviceFaults : public WriterTest,
                           public ::testing::WithParamInterface<DeviceFaultRow> {};

TEST_P(WriterDeviceFaults, ErrorTextsAndMinusOne) {
    const DeviceFaultRow& row = GetParam();
    MakeBoard(kSmallBoard);
    const Bytes image = row.zeros ? Bytes(static_cast<size_t>(row.size), 0)
                                  : Pattern(static_cast<size_t>(row.size), 0x42);
    FillSurroundings(row.kind, image.size());
    FILE* package = PackageStandingAtImage(row.kind, image);
    BuiltinInfoGetter getter = Ready();
    row.arrange(PlaceOf(row.kind, kSmallBoard));

    EXPECT_EQ(Write(getter, row.kind, package, row.size), row.result);
    const std::string opening = OpeningLines(row.kind, kSmallBoard);
    if (row.result == 1) {
        EXPECT_EQ(m_console, opening);
        EXPECT_EQ(m_progress.calls, row.kind == ModuleKind::FileSystem
                                        ? LandedInPercentages(row.size / kFileSystemChunk)
                                        : std::vector<std::string>{});
    } else {
        EXPECT_EQ(m_console, opening + kMismatchConsole);
        EXPECT_EQ(Ending(m_progress.calls), kMismatchTold);
    }
    if (row.landed >= 0) ExpectDevice(row.kind, image, static_cast<size_t>(row.landed));
    EXPECT_EQ(Done(Info(row.kind).device, Op::Close).size(), 1u);
    fclose(package);
}

fault::Rule Nth(const char* path, Op op, int nth, int error = EIO) {
    fault::Rule rule{path, op, nth};
    rule.error = error;
    return rule;
}

fault::Rule FromByte(const char* path, Op op, int64_t first, fault::Effect effect, int error) {
    fault::Rule rule{path, op};
    rule.firstByte = first;
    rule.endByte = INT64_MAX;
    rule.effect = effect;
    rule.error = error;
    rule.times = -1;
    return rule;
}

const int kFsChunk = kFileSystemChunk;

const DeviceFaultRow kDeviceFaultRows[] = {
    {"write_eio", ModuleKind::HardInfo, 10 * 512, false,
     [](uint64_t) { fault::AddRule(Nth(kWholeEmmc, Op::Write, 4)); }, -1, 3 * 512},
    // The device already holds the image (the same one written again): the
    // read-back of a chunk whose write failed equals the data all the same.
    {"write_eio_over_the_same_image", ModuleKind::HardInfo, 10 * 512, false,
     [](uint64_t place) {
         WriteDevice(kWholeEmmc, place, Pattern(10 * 512, 0x42));
         fault::AddRule(Nth(kWholeEmmc, Op::Write, 4));
     },
     -1, 10 * 512},
    {"read_back_eio", ModuleKind::HardInfo, 10 * 512, false,
     [](uint64_t) { fault::AddRule(Nth(kWholeEmmc, Op::Read, 4)); }, -1, 4 * 512},
    {"flush_eio", ModuleKind::Kernel, 1000, false,
     [](uint64_t) { fault::AddRule(Nth(kWholeEmmc, Op::Flush, 1)); }, -1, 1000},
    // The second chunk would go past the end: a zero chunk read back from the
    // wrong place equals the data, yet nothing of it is on the device.
    {"zeros_past_the_end_of_the_partition", ModuleKind::FileSystem, 3 * kFsChunk, true,
     [](uint64_t) { fault::SetDeviceSize(kFileSystemPartition, kFsChunk); }, -1, kFsChunk},
    {"partition_ends_inside_a_chunk", ModuleKind::FileSystem, 2 * kFsChunk + 100, false,
     [](uint64_t) { fault::SetDeviceSize(kFileSystemPartition, kFsChunk + 1000); }, -1,
     kFsChunk + 1000},
    {"partition_ends_inside_the_rest", ModuleKind::FileSystem, kFsChunk + 100, true,
     [](uint64_t) { fault::SetDeviceSize(kFileSystemPartition, kFsChunk + 50); }, -1,
     kFsChunk + 50},
    {"device_full", ModuleKind::Logo, 4 * 512, true,
     [](uint64_t place) {
         fault::AddRule(FromByte(kWholeEmmc, Op::Write, static_cast<int64_t>(place) + 1024,
                                 fault::Effect::Fail, ENOSPC));
     },
     -1, 1024},
    // Every chunk reads back as written, from the page cache; the medium
    // holds other bytes in the seventh.
    {"medium_lies", ModuleKind::HardInfo, 10 * 512, false,
     [](uint64_t place) {
         fault::Rule lie{kWholeEmmc, Op::Write};
         lie.firstByte = static_cast<int64_t>(place) + 6 * 512 + 17;
         lie.endByte = lie.firstByte + 1;
         lie.effect = fault::Effect::Lie;
         fault::AddRule(lie);
     },
     -1, -1},
    {"medium_lies_in_the_rest_of_the_file_system", ModuleKind::FileSystem, kFsChunk + 300, true,
     [](uint64_t) {
         fault::Rule lie{kFileSystemPartition, Op::Write};
         lie.firstByte = kFsChunk + 299;
         lie.endByte = kFsChunk + 300;
         lie.effect = fault::Effect::Lie;
         fault::AddRule(lie);
     },
     -1, -1},
    // Where the cache cannot be dropped the medium check reads through it.
    {"cache_not_dropped", ModuleKind::Boot, 1000, false,
     [](uint64_t) { fault::AddRule(Nth(kWholeEmmc, Op::DropCache, 1, EINVAL)); }, 1, 1000},
    {"medium_read_eio", ModuleKind::Boot, 1000, false,
     [](uint64_t) { fault::AddRule(Nth(kWholeEmmc, Op::Read, 3)); }, -1, 1000},
    // The eMMC ends 500 bytes into the image once the chunks are through: the
    // medium read is short, and the zeros it leaves in the buffer equal the image.
    {"medium_read_short_over_zeros", ModuleKind::Boot, 1000, true,
     [](uint64_t place) {
         fault::Rule shrink = Nth(kWholeEmmc, Op::Read, 3);
         shrink.effect = fault::Effect::Pass;
         shrink.before = [place] {
             fault::SetDeviceSize(kWholeEmmc, static_cast<int64_t>(place) + 500);
         };
         fault::AddRule(shrink);
     },
     -1, 1000},
    // The first chunk's read-back fails, or comes back short, where the device
    // holds zeros: the read-back buffer's zeros equal the data, and only the
    // read-back's count tells that the chunk was not read.
    {"read_back_fails_over_zeros", ModuleKind::HardInfo, 10 * 512, true,
     [](uint64_t place) {
         WriteDevice(kWholeEmmc, place, Bytes(10 * 512, 0));
         fault::AddRule(Nth(kWholeEmmc, Op::Read, 1, EINVAL));
     },
     -1, 10 * 512},
    {"read_back_short_over_zeros", ModuleKind::HardInfo, 10 * 512, true,
     [](uint64_t place) {
         WriteDevice(kWholeEmmc, place, Bytes(10 * 512, 0));
         // The eMMC ends 100 bytes into the chunk for its read-back alone.
         fault::Rule shrink = Nth(kWholeEmmc, Op::Read, 1);
         shrink.effect = fault::Effect::Pass;
         shrink.before = [place] {
             fault::SetDeviceSize(kWholeEmmc, static_cast<int64_t>(place) + 100);
         };
         fault::Rule grow = Nth(kWholeEmmc, Op::Write, 2);
         grow.effect = fault::Effect::Pass;
         grow.before = [] { fault::SetDeviceSize(kWholeEmmc, -1); };
         fault::AddRule(shrink);
         fault::AddRule(grow);
     },
     -1, 10 * 512},
};

INSTANTIATE_TEST_SUITE_P(Faults, WriterDeviceFaults, ::testing::ValuesIn(kDeviceFaultRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriterChunks, ALyingMediumPassesEveryChunkReadBack) {
    MakeBoard(kSmallBoard);
    const ModuleKind kind = ModuleKind::HardInfo;
    const uint64_t place = PlaceOf(kind, kSmallBoard);
    const Bytes image = Pattern(10 * 512, 0x42);
    FILE* package = PackageStandingAtImage(kind, image);
    BuiltinInfoGetter getter = Ready();
    fault::Rule lie{kWholeEmmc, Op::Write};
    lie.firstByte = static_cast<int64_t>(place) + 6 * 512 + 17;
    lie.endByte = lie.firstByte + 1;
    lie.effect = fault::Effect::Lie;
    fault::AddRule(lie);

    EXPECT_EQ(Write(getter, kind, package, static_cast<int>(image.size())), -1);
    // All ten chunks went out and came back equal: the error is the medium's.
    EXPECT_EQ(Done(kWholeEmmc, Op::Write).size(), 10u);
    EXPECT_EQ(m_console, OpeningLines(kind, kSmallBoard) + kMismatchConsole);
    Bytes onMedium = ReadDevice(kWholeEmmc, place, image.size());
    EXPECT_EQ(onMedium[6 * 512 + 17], static_cast<unsigned char>(~image[6 * 512 + 17]));
    onMedium[6 * 512 + 17] = image[6 * 512 + 17];
    EXPECT_EQ(onMedium, image);
    EXPECT_EQ(ftell(package), m_dataOffset + static_cast<long>(image.size()));
    fclose(package);
}

// ---- Refusals: nothing is written where the row does not say ----

struct RefusalRow {
    const char* name;
    ModuleKind kind;
    bool init;            // Init accepted the sector count
    fault::Rule rule;     // path empty: none
    int size;             // asked for
    int streamHolds;      // bytes the stream really has
    std::string console;  // %llu: the image's place
    std::vector<int64_t> writes;
};

class WriterRefusals : public WriterTest, public ::testing::WithParamInterface<RefusalRow> {};

void PrintTo(const RefusalRow& row, std::ostream* out) {
    *out << row.name;
}

TEST_P(WriterRefusals, ResultMinusOneAndOnlyWholeChunksWritten) {
    const RefusalRow& row = GetParam();
    MakeBoard(kSmallBoard);
    const Bytes image = Pattern(static_cast<size_t>(row.streamHolds), 0x13);
    const Bytes claimed = Pattern(static_cast<size_t>(row.size > 0 ? row.size : 0), 0x13);
    FillSurroundings(row.kind, claimed.size());
    FILE* source = std::tmpfile();
    if (!image.empty()) {
        EXPECT_EQ(fwrite(image.data(), 1, image.size(), source), image.size());
    }
    rewind(source);
    BuiltinInfoGetter getter;
    if (row.init) getter = Ready();
    if (!row.rule.path.empty()) fault::AddRule(row.rule);

    EXPECT_EQ(Write(getter, row.kind, source, row.size), -1);
    EXPECT_EQ(m_console, Format(row.console.c_str(),
                                static_cast<unsigned long long>(PlaceOf(row.kind, kSmallBoard))));
    EXPECT_EQ(Counts(Done(Info(row.kind).device, Op::Write)), row.writes);
    size_t written = 0;
    for (int64_t n : row.writes) written += static_cast<size_t>(n);
    ExpectDevice(row.kind, claimed, written);
    // A refusal is no mismatch, and the image is not done: whole chunks that
    // landed before it may have been told.
    EXPECT_EQ(Ending(m_progress.calls), std::vector<std::string>{});
    fclose(source);
}

fault::Rule FailOn(const char* path, Op op) {
    return fault::Rule{path, op};
}

const std::string kBootOpening = "open  /dev/mmcblk0\nlseek ret = %llu \noffset = 287744\n";

const RefusalRow kRefusalRows[] = {
    {"no_sector_count",
     ModuleKind::Boot,
     false,
     {},
     1000,
     1000,
     "no place for /dev/mmcblk0: sector count 0; nothing written\n",
     {}},
    {"no_sector_count_fs",
     ModuleKind::FileSystem,
     false,
     {},
     1000,
     1000,
     "no place for /dev/mmcblk0p2: sector count 0; nothing written\n",
     {}},
    {"negative_size",
     ModuleKind::Boot,
     true,
     {},
     -5,
     0,
     "bad size -5 for /dev/mmcblk0; nothing written\n",
     {}},
    {"seek_fails",
     ModuleKind::Boot,
     true,
     FailOn(kWholeEmmc, Op::Seek),
     1000,
     1000,
     "open  /dev/mmcblk0\nlseek ret = 4294967295 \nseek to %llu failed; nothing written\n",
     {}},
    {"open_fails", ModuleKind::Boot, true, FailOn(kWholeEmmc, Op::Open), 1000, 1000, "", {}},
    {"open_fails_fs",
     ModuleKind::FileSystem,
     true,
     FailOn(kFileSystemPartition, Op::Open),
     1000,
     1000,
     "",
     {}},
    {"stream_short_in_rest",
     ModuleKind::Boot,
     true,
     {},
     1000,
     700,
     kBootOpening + "short read from the package: 188 of 488 bytes, not written\n",
     {512}},
    {"stream_short_in_chunk",
     ModuleKind::Boot,
     true,
     {},
     1000,
     300,
     kBootOpening + "short read from the package: 300 of 512 bytes, not written\n",
     {}},
    {"stream_short_fs",
     ModuleKind::FileSystem,
     true,
     {},
     300000,
     100000,
     "open  /dev/mmcblk0p2\noffset = 0\n"
     "short read from the package: 100000 of 262144 bytes, not written\n",
     {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, WriterRefusals, ::testing::ValuesIn(kRefusalRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriterChunks, UnopenableDeviceReadsNothingFromTheStream) {
    MakeBoard(kSmallBoard);
    RemoveDevice(kFileSystemPartition);
    FILE* package = PackageStandingAtImage(ModuleKind::FileSystem, Pattern(100));
    BuiltinInfoGetter getter = Ready();
    EXPECT_EQ(Write(getter, ModuleKind::FileSystem, package, 100), -1);
    EXPECT_EQ(m_console, "");
    EXPECT_EQ(ftell(package), m_dataOffset);
    EXPECT_TRUE(m_progress.calls.empty());
    fclose(package);
}

// ---- Progress of the file system image ----

struct ProgressRow {
    const char* name;
    int64_t size;
    int chunks;  // whole chunks told, before the rest
};

void PrintTo(const ProgressRow& row, std::ostream* out) {
    *out << row.name;
}

class WriterProgress : public WriterTest, public ::testing::WithParamInterface<ProgressRow> {};

// Every whole chunk is told once it is verified, the rest is not, and "done"
// only once the image is on the medium. What the screen makes of it is the
// screen side's (storage_screen_test).
TEST_P(WriterProgress, TellsEachVerifiedChunkThenDone) {
    MakeBoard(kSmallBoard, 300u << 20);
    const int64_t size = GetParam().size;
    CountingStream zeros({}, size, true, 1 << 16);
    BuiltinInfoGetter getter = Ready();
    EXPECT_EQ(Write(getter, ModuleKind::FileSystem, zeros.stream(), static_cast<int>(size)), 1);
    EXPECT_EQ(zeros.bytesRead(), size);
    EXPECT_EQ(m_console, "open  /dev/mmcblk0p2\noffset = 0\n");
    EXPECT_EQ(m_progress.calls, LandedInPercentages(GetParam().chunks));
}

const int64_t kChunk = kFileSystemChunk;

INSTANTIATE_TEST_SUITE_P(Sizes, WriterProgress,
                         ::testing::Values(ProgressRow{"zero", 0, 0},
                                           ProgressRow{"below_one_chunk", kChunk - 1, 0},
                                           ProgressRow{"one_chunk", kChunk, 1},
                                           ProgressRow{"two_chunks_and_rest", 2 * kChunk + 7, 2},
                                           ProgressRow{"four_chunks", 4 * kChunk, 4},
                                           ProgressRow{"thousand_chunks", 1000 * kChunk, 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace inkflash::test
