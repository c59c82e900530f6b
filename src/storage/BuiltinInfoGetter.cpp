#include "storage/BuiltinInfoGetter.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "storage/ImageBounds.h"
#include "storage/InfoBlock.h"
#include "storage/MediumDigest.h"

using inkflash::Info;
using inkflash::kModuleKinds;
using inkflash::ModuleKind;

// The records go to the eMMC as raw memory images; the board is little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "raw records are little-endian");
static_assert(sizeof(off_t) == 8, "positions on the eMMC reach past 4 GiB");

namespace {

// A test build leaves the image flush out, to show what power cuts then do.
#ifdef INKFLASH_WITHOUT_IMAGE_FLUSH
constexpr bool kFlushImages = false;
#else
constexpr bool kFlushImages = true;
#endif

// Bytes the device holds: a block device's size, a file's length (a board
// whose devices are files). -1 when neither tells.
int64_t BytesOf(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return -1;
    if (S_ISREG(st.st_mode)) return st.st_size;
    uint64_t bytes = 0;
    if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &bytes) == 0) {
        return static_cast<int64_t>(bytes);
    }
    return -1;
}

// A test build reaches the node through stdio, to show that the power model
// sees such writes.
#ifdef INKFLASH_STDIO_DEVICE
class Device {
  public:
    Device(const char* path, int flags)
        : m_file(std::fopen(path, (flags & O_ACCMODE) == O_RDONLY ? "rb" : "r+b")) {}
    ~Device() {
        if (m_file != nullptr) std::fclose(m_file);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool IsOpen() const { return m_file != nullptr; }
    int64_t Bytes() const { return BytesOf(fileno(m_file)); }
    off_t SeekTo(uint64_t position) {
        const off_t at = static_cast<off_t>(position);
        return fseeko(m_file, at, SEEK_SET) == 0 ? at : -1;
    }
    ssize_t Read(void* bytes, size_t count) {
        const size_t got = std::fread(bytes, 1, count, m_file);
        return got == 0 && std::ferror(m_file) != 0 ? -1 : static_cast<ssize_t>(got);
    }
    ssize_t Write(const void* bytes, size_t count) {
        const size_t put = std::fwrite(bytes, 1, count, m_file);
        return put == 0 && std::ferror(m_file) != 0 ? -1 : static_cast<ssize_t>(put);
    }
    ssize_t ReadAt(void* bytes, size_t count, uint64_t position) {
        return SeekTo(position) < 0 ? -1 : Read(bytes, count);
    }
    ssize_t WriteAt(const void* bytes, size_t count, uint64_t position) {
        return SeekTo(position) < 0 ? -1 : Write(bytes, count);
    }
    bool Flush() { return std::fflush(m_file) == 0 && fdatasync(fileno(m_file)) == 0; }
    bool DropFromCache(uint64_t position, uint64_t count) {
        return std::fflush(m_file) == 0 &&
               posix_fadvise(fileno(m_file), static_cast<off_t>(position),
                             static_cast<off_t>(count), POSIX_FADV_DONTNEED) == 0;
    }

  private:
    FILE* m_file;
};
#else
// A test build writes through a copy of the descriptor that open gave, as dd
// does, to show that the power model sees such writes.
#ifdef INKFLASH_DUPLICATED_DEVICE
int OpenDevice(const char* path, int flags) {
    const int fd = open(path, flags);
    if (fd < 0) return fd;
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    close(fd);
    return copy;
}
#else
int OpenDevice(const char* path, int flags) {
    return open(path, flags);
}
#endif

// The one place that touches the eMMC's device nodes: open, size, seek, read
// and write (at the position, or at a place given with the call), flush, cache
// drop and close, nothing else (the fault injector in the tests sits exactly
// here; it does not see the size).
class Device {
  public:
    Device(const char* path, int flags) : m_fd(OpenDevice(path, flags)) {}
    ~Device() {
        if (m_fd >= 0) close(m_fd);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    // Bytes the device holds: a block device's size, a file's length (a
    // board whose devices are files). -1 when neither tells.
    int64_t Bytes() const { return BytesOf(m_fd); }
    off_t SeekTo(uint64_t position) { return lseek(m_fd, static_cast<off_t>(position), SEEK_SET); }
    ssize_t Read(void* bytes, size_t count) { return read(m_fd, bytes, count); }
    ssize_t Write(const void* bytes, size_t count) { return write(m_fd, bytes, count); }
    ssize_t ReadAt(void* bytes, size_t count, uint64_t position) {
        return pread(m_fd, bytes, count, static_cast<off_t>(position));
    }
    ssize_t WriteAt(const void* bytes, size_t count, uint64_t position) {
        return pwrite(m_fd, bytes, count, static_cast<off_t>(position));
    }
    // Through the page cache and the eMMC's own write cache onto the medium.
    bool Flush() { return fdatasync(m_fd) == 0; }
    // Clean pages of the range leave the page cache, so the next read comes
    // from the device. False where the kernel cannot do it.
    bool DropFromCache(uint64_t position, uint64_t count) {
        return posix_fadvise(m_fd, static_cast<off_t>(position), static_cast<off_t>(count),
                             POSIX_FADV_DONTNEED) == 0;
    }

  private:
    int m_fd;
};
#endif

bool SectorCountUsable(uint32_t sectorCount) {
    return sectorCount >= inkflash::kReservedSectors;
}

uint64_t SectorPlace(uint32_t sectorCount, uint32_t sectorsFromEnd) {
    return inkflash::PlaceFromEnd(sectorCount, uint64_t{sectorsFromEnd} * inkflash::kSectorSize);
}

// Up to 4 GiB this is the 32-bit decimal of the position (4294967295 for a
// failed seek); on larger devices it is the whole 64-bit position.
unsigned long long PrintedPosition(off_t result) {
    return result < 0 ? 4294967295ull : static_cast<unsigned long long>(result);
}

// Seeks to a record's place; prints the seek line. False when the device is
// not there, so that nothing is read or written at another place.
bool SeekToRecord(Device& device, uint64_t place) {
    const off_t result = device.SeekTo(place);
    printf("seek ret = %llu\n", PrintedPosition(result));
    return result >= 0 && static_cast<uint64_t>(result) == place;
}

// The OEM info record and the serial number are read without a seek line;
// a seek that misses the place means no read at all.
void ReadAt(Device& device, uint64_t place, void* bytes, size_t count) {
    const off_t result = device.SeekTo(place);
    if (result >= 0 && static_cast<uint64_t>(result) == place) {
        device.Read(bytes, count);
    } else {
        printf("seek failed, nothing read\n");
    }
}

}  // namespace

BuiltinInfoGetter::BuiltinInfoGetter() : m_hasInfo(0), m_sectorCount(0), m_serialNumber() {}

BuiltinInfoGetter::~BuiltinInfoGetter() = default;

int BuiltinInfoGetter::Init(unsigned int sectorCount) {
    // Below the reserved area's size no place of it exists on the device.
    if (!SectorCountUsable(sectorCount)) return -1;
    m_sectorCount = sectorCount;
    return _GetBuiltinInfo();
}

namespace {

void PutDefaultFileName(char* name) {
    std::memcpy(name, inkflash::kDefaultUpdateFileName,
                std::strlen(inkflash::kDefaultUpdateFileName) + 1);
}

}  // namespace

int BuiltinInfoGetter::_GetBuiltinInfo() {
    Device device(inkflash::kWholeEmmc, O_RDONLY);
    if (!device.IsOpen()) {
        printf("open %s failed !\n", inkflash::kWholeEmmc);
        return -1;
    }
    if (SeekToRecord(device, SectorPlace(m_sectorCount, inkflash::kVersionRecordSectorFromEnd))) {
        printf("read ret = %d\n", static_cast<int>(device.Read(&m_versions, sizeof m_versions)));
    } else {
        printf("seek failed, nothing read\n");
    }
    if (!inkflash::HasVersionRecord(reinterpret_cast<const unsigned char*>(&m_versions))) {
        printf("\n********* There is nothing in it! ***********\n");
        PutDefaultFileName(m_oemInfo.updateFileName);
        m_hasInfo = 0;
        return 1;
    }
    printf("\n******   I find some info in it! **********\n");
    m_hasInfo = 1;
    ReadAt(device, SectorPlace(m_sectorCount, inkflash::kOEMInfoSectorFromEnd), &m_oemInfo,
           sizeof m_oemInfo);
    if (!inkflash::HasOEMInfoRecord(reinterpret_cast<const unsigned char*>(&m_oemInfo))) {
        PutDefaultFileName(m_oemInfo.updateFileName);
        return 1;
    }
    if (m_oemInfo.updateFileName[0] == '\0') PutDefaultFileName(m_oemInfo.updateFileName);
    ReadAt(device, SectorPlace(m_sectorCount, inkflash::kSerialNumberSectorFromEnd), m_serialNumber,
           sizeof m_serialNumber);
    return 1;
}

int BuiltinInfoGetter::UpdateVersion() {
    if (!SectorCountUsable(m_sectorCount)) {
        printf("update version failed.\n");
        return -1;
    }
    Device device(inkflash::kWholeEmmc, O_RDWR);
    if (!device.IsOpen() ||
        !SeekToRecord(device, SectorPlace(m_sectorCount, inkflash::kVersionRecordSectorFromEnd))) {
        printf("update version failed.\n");
        return -1;
    }
    // Only as many tag bytes as each tag has; the rest keep what the record held.
    for (const auto& kind : kModuleKinds) {
        std::memcpy(m_versions.entries[static_cast<int>(kind.kind)].tag, kind.tag,
                    static_cast<size_t>(kind.tagLength));
    }
    const ssize_t written = device.Write(&m_versions, sizeof m_versions);
    printf("write ret = %d \n", static_cast<int>(written));
    // On the medium before the caller sets the reboot flag or reboots: a record
    // that named images still in a cache could outlive them at a power cut.
    // A failed write or flush prints nothing more; only the result tells.
    const bool flushed = device.Flush();
    return written == static_cast<ssize_t>(sizeof m_versions) && flushed ? 1 : -1;
}

int BuiltinInfoGetter::HasBuiltinInfo() const {
    return m_hasInfo;
}

int BuiltinInfoGetter::Version(ModuleKind kind) const {
    return m_versions.entries[static_cast<int>(kind)].version;
}

int BuiltinInfoGetter::SetVersion(ModuleKind kind, int version) {
    m_versions.entries[static_cast<int>(kind)].version = version;
    return 1;
}

char* BuiltinInfoGetter::GetUpdateFileName() {
    return m_oemInfo.updateFileName;
}

unsigned char* BuiltinInfoGetter::GetSN() {
    return m_serialNumber;
}

// ---- Module image writer ----

namespace {

struct FreeBuffer {
    void operator()(unsigned char* bytes) const { std::free(bytes); }
};
using Buffer = std::unique_ptr<unsigned char, FreeBuffer>;

Buffer ZeroedBuffer(int size) {
    return Buffer(static_cast<unsigned char*>(std::calloc(static_cast<size_t>(size), 1)));
}

using inkflash::kMediumReadBlock;

enum class ChunkResult { Same, Differs, StreamShort };

void ReportMismatch(inkflash::WriteProgress& progress) {
    printf("\n\n!!!!!!!!!  ERROR : data not same !!!!!\n\n!!!!!!!!!!!!!!!!!!\n\n");
    progress.Mismatch();
}

// One chunk: from the package, to its place on the device, back from there,
// compared.
ChunkResult CopyChunk(Device& device, uint64_t at, FILE* source, unsigned char* data,
                      unsigned char* back, int count, inkflash::WriteProgress& progress) {
    const auto n = static_cast<size_t>(count);
    const size_t got = fread(data, 1, n, source);
    if (got != n) {
        // Only bytes that the package holds ever go to the device.
        printf("short read from the package: %d of %d bytes, not written\n", static_cast<int>(got),
               count);
        return ChunkResult::StreamShort;
    }
    const ssize_t written = device.WriteAt(data, n, at);
    const ssize_t readBack = device.ReadAt(back, n, at);
    // After a short or failed call `back` may hold stale bytes that happen to
    // equal the data (a zero chunk past the end of a partition): only whole
    // counts make a verified chunk.
    const bool whole = written == count && readBack == count;
    if (whole && std::memcmp(data, back, n) == 0) return ChunkResult::Same;
    ReportMismatch(progress);
    return ChunkResult::Differs;
}

// The read-back of each chunk comes from the page cache and proves nothing
// about the medium. So once the image is flushed, its range is dropped from
// the cache and read again in large reads; what comes back must have the
// digest of what was written. Where the cache cannot be dropped (a plain file
// on a memory file system) the read goes through it: there the cache is the
// medium.
bool MediumHolds(Device& device, uint64_t start, int size,
                 const inkflash::MediumDigest::Value& writtenDigest, unsigned char* block) {
    if (kFlushImages && !device.Flush()) return false;
    if (size == 0) return true;
    (void)device.DropFromCache(start, static_cast<uint64_t>(size));
    const off_t at = device.SeekTo(start);
    if (at < 0 || static_cast<uint64_t>(at) != start) return false;
    inkflash::MediumDigest onMedium;
    for (int done = 0; done < size;) {
        const int n = std::min(kMediumReadBlock, size - done);
        if (device.Read(block, static_cast<size_t>(n)) != n) return false;
        onMedium.Add(block, static_cast<size_t>(n));
        done += n;
    }
    return onMedium.Finish() == writtenDigest;
}

// With the device open: its console lines, the seek to the image's place and
// the check that the image fits. False, with its line, when the seek misses
// or the image would run past the end: nothing is written then.
bool ReadyAtPlace(Device& out, const char* device, unsigned int offsetFromEnd, uint64_t place,
                  int size) {
    printf("open  %s\n", device);
    if (offsetFromEnd != 0) {
        const off_t result = out.SeekTo(place);
        printf("lseek ret = %llu \n", PrintedPosition(result));
        if (result < 0 || static_cast<uint64_t>(result) != place) {
            printf("seek to %llu failed; nothing written\n",
                   static_cast<unsigned long long>(place));
            return false;
        }
    }
    printf("offset = %d\n", static_cast<int>(offsetFromEnd));
    // Past its end a block device refuses the writes only after the chunks
    // before them landed, and a file grows: an image that does not fit is
    // refused before its first byte.
    const int64_t deviceBytes = out.Bytes();
    if (deviceBytes >= 0 && inkflash::RunsPastTheEnd(place, size, uint64_t(deviceBytes))) {
        printf("%d bytes from byte %llu run past the end of %s at %lld; nothing written\n", size,
               static_cast<unsigned long long>(place), device, static_cast<long long>(deviceBytes));
        return false;
    }
    return true;
}

#ifdef INKFLASH_SHORTCUT_FIRST_AND_LAST_CHUNK
// A test build trusts an image whose first and last chunks are on the device
// already, as a recovery shortcut would: the power-cut campaign must catch it.
bool FirstAndLastChunkThere(Device& device, uint64_t place, FILE* source, int size, int chunk) {
    if (size < 2 * chunk) return false;
    const long start = ftell(source);
    // The writer's chunks: the first, and the last (the rest when there is one).
    const int lastAt = size % chunk != 0 ? size / chunk * chunk : size - chunk;
    Buffer mine = ZeroedBuffer(chunk), there = ZeroedBuffer(chunk);
    bool same = mine && there;
    for (const int at : {0, lastAt}) {
        const auto n = static_cast<size_t>(std::min(chunk, size - at));
        same = same && fseek(source, start + at, SEEK_SET) == 0 &&
               fread(mine.get(), 1, n, source) == n &&
               device.ReadAt(there.get(), n, place + static_cast<uint64_t>(at)) ==
                   static_cast<ssize_t>(n) &&
               std::memcmp(mine.get(), there.get(), n) == 0;
    }
    (void)fseek(source, start, SEEK_SET);
    return same;
}
#endif

}  // namespace

#ifdef INKFLASH_RECORD_BEFORE_LAST_CHUNK
// A test build stores the version record, with the image's new version in
// it, before the image's last chunk: a power cut between the two leaves a
// record that names a torn image, which a campaign must catch.
namespace {
struct EarlyRecord {
    ModuleKind kind{};
    int version = -1;
};
EarlyRecord g_earlyRecord;

void SaveRecordEarly(BuiltinInfoGetter& getter) {
    if (g_earlyRecord.version < 0) return;
    (void)getter.SetVersion(g_earlyRecord.kind, g_earlyRecord.version);
    (void)getter.UpdateVersion();
    g_earlyRecord.version = -1;
}
}  // namespace

void RecordVersionEarly(ModuleKind kind, int version) {
    g_earlyRecord = {kind, version};
}
#define INKFLASH_BEFORE_LAST_CHUNK() SaveRecordEarly(*this)
#else
#define INKFLASH_BEFORE_LAST_CHUNK() (void)0
#endif

int BuiltinInfoGetter::_UpdateModule(const char* device, unsigned int offsetFromEnd, FILE* source,
                                     int size, int chunk, bool showsProgress) {
    if (!SectorCountUsable(m_sectorCount)) {
        printf("no place for %s: sector count %u; nothing written\n", device, m_sectorCount);
        return -1;
    }
    // A negative size would make a rest larger than the buffers.
    if (size < 0) {
        printf("bad size %d for %s; nothing written\n", size, device);
        return -1;
    }
    Device out(device, O_RDWR);
    if (!out.IsOpen()) return -1;
    const uint64_t place =
        offsetFromEnd == 0 ? 0 : inkflash::PlaceFromEnd(m_sectorCount, offsetFromEnd);
    if (!ReadyAtPlace(out, device, offsetFromEnd, place, size)) return -1;
#ifdef INKFLASH_SHORTCUT_FIRST_AND_LAST_CHUNK
    if (FirstAndLastChunkThere(out, place, source, size, chunk)) return 1;
#endif

    Buffer data = ZeroedBuffer(chunk);
    Buffer back = ZeroedBuffer(chunk);
    Buffer block = ZeroedBuffer(std::max(1, std::min(size, kMediumReadBlock)));
    if (!data || !back || !block) {
        printf("no memory for the buffers of %d-byte chunks; nothing written\n", chunk);
        return -1;
    }
    inkflash::MediumDigest written;
    const int count = size / chunk;
    if (showsProgress) m_progress->Started(count);
    for (int i = 0; i < count; ++i) {
        const uint64_t at = place + uint64_t(i) * uint64_t(chunk);
        if (i == count - 1 && size % chunk == 0) INKFLASH_BEFORE_LAST_CHUNK();
        if (CopyChunk(out, at, source, data.get(), back.get(), chunk, *m_progress) !=
            ChunkResult::Same) {
            return -1;
        }
        written.Add(data.get(), static_cast<size_t>(chunk));
        if (showsProgress) m_progress->ChunkVerified(i, count);
    }
    const int rest = size - count * chunk;
    if (rest != 0) {
        const uint64_t at = place + uint64_t(count) * uint64_t(chunk);
        INKFLASH_BEFORE_LAST_CHUNK();
        if (CopyChunk(out, at, source, data.get(), back.get(), rest, *m_progress) !=
            ChunkResult::Same) {
            return -1;
        }
        written.Add(data.get(), static_cast<size_t>(rest));
    }
    if (!MediumHolds(out, place, size, written.Finish(), block.get())) {
        ReportMismatch(*m_progress);
        return -1;
    }
    if (showsProgress) m_progress->Done();
    return 1;
}

int BuiltinInfoGetter::Update(ModuleKind kind, FILE* source, int size) {
    const inkflash::ModuleKindInfo& info = Info(kind);
    if (SectorCountUsable(m_sectorCount) && inkflash::ReachesInfoBlock(info, m_sectorCount, size)) {
        printf("%s image of %d bytes would reach the info block; nothing written\n", info.label,
               size);
        return -1;
    }
    return _UpdateModule(info.device, info.offsetFromEnd, source, size, info.chunk,
                         info.showsProgress);
}
