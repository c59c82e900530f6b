#include "package/PackageFormat.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace inkflash {

const char* PackageEndName(PackageEnd reason) {
    switch (reason) {
        case PackageEnd::EndOfFile:
            return "end of file";
        case PackageEnd::LengthUnknown:
            return "length unknown";
        case PackageEnd::NegativeExtraSize:
            return "negative extraSize";
        case PackageEnd::NegativeSize:
            return "negative size";
        case PackageEnd::DescriptorCutShort:
            return "descriptor cut short";
        case PackageEnd::DataCutShort:
            return "data cut short";
        case PackageEnd::PositionTooLarge:
            return "position too large";
        case PackageEnd::SeekFailed:
            return "seek failed";
    }
    return "unknown";
}

bool IndexStopsEarly(const PackageWalkEnd& end) {
    return end.reason != PackageEnd::EndOfFile || end.position > end.fileLength;
}

namespace {

// The length without reading: the stream may be a file (fstat) or anything
// that can seek to its end, such as a test's counting stream.
int64_t StreamLength(FILE* stream) {
    struct stat st;
    const int fd = fileno(stream);
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return st.st_size;
    const off_t here = ftello(stream);
    if (here < 0 || fseeko(stream, 0, SEEK_END) != 0) return -1;
    const off_t end = ftello(stream);
    if (fseeko(stream, here, SEEK_SET) != 0) return -1;
    return end;
}

// What the walk reads. A package in a regular file is read with pread at the
// walk's own position, so that only the header and the descriptors reach the
// process: the stream's buffer would fill itself with image data after every
// seek over an image. After a word that is no tag it is read ahead in blocks,
// as such words come in runs; a hole is not read, its zeros begin no tag. Any
// other stream is read through stdio. When the walk
// ends, the stream stands where a walk through stdio would have left it.
class WalkInput {
  public:
    WalkInput(FILE* stream, int64_t position) : m_stream(stream), m_position(position) {
        struct stat st;
        m_fd = fileno(stream);
        if (m_fd >= 0 && (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))) m_fd = -1;
        if (m_fd >= 0) m_fileLength = st.st_size;
    }
    ~WalkInput() {
        if (m_fd >= 0) (void)fseeko(m_stream, m_position, SEEK_SET);
    }
    WalkInput(const WalkInput&) = delete;
    WalkInput& operator=(const WalkInput&) = delete;

    size_t Read(unsigned char* bytes, size_t count) {
        if (m_fd < 0) return fread(bytes, 1, count, m_stream);
        size_t got = FromBlock(bytes, count);
        while (got < count) {
            const ssize_t n = pread(m_fd, bytes + got, count - got, m_position);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
            m_position += n;
        }
        return got;
    }
    bool ReadExactly(unsigned char* bytes, size_t count) { return Read(bytes, count) == count; }

    // The bytes from the walk's position on that a read-ahead block holds,
    // `*available` of them; the block is read when the position has left it.
    // A package read through stdio has its buffer instead: nothing here.
    const unsigned char* Ahead(size_t* available) {
        *available = 0;
        if (m_fd < 0) return nullptr;
        if (!InBlock()) FillBlock();
        if (!InBlock()) return nullptr;
        const auto at = static_cast<size_t>(m_position - m_blockStart);
        *available = m_blockLength - at;
        return m_block.data() + at;
    }
    // The block holds only zeros: a hole of the file, not read.
    bool AheadIsHole() const { return m_blockIsHole; }

    bool Skip(int64_t count) {
        if (m_fd < 0) return fseeko(m_stream, count, SEEK_CUR) == 0;
        if (m_position + count < 0) return false;
        m_position += count;
        return true;
    }

  private:
    static constexpr size_t kBlockSize = 64 * 1024;

    bool InBlock() const {
        return m_position >= m_blockStart &&
               m_position < m_blockStart + static_cast<int64_t>(m_blockLength);
    }
    void FillBlock() {
        m_block.resize(kBlockSize);
        m_blockStart = m_position;
        const int64_t hole = HoleFrom(m_position);
        if (hole > 0) {
            if (!m_blockIsHole) std::memset(m_block.data(), 0, kBlockSize);
            m_blockIsHole = true;
            m_blockLength = static_cast<size_t>(std::min<int64_t>(hole, kBlockSize));
            return;
        }
        m_blockIsHole = false;
        const ssize_t n = pread(m_fd, m_block.data(), kBlockSize, m_position);
        m_blockLength = n > 0 ? static_cast<size_t>(n) : 0;
    }
    // The bytes of a hole that begins at `position`; 0 at data or when unknown.
    int64_t HoleFrom(int64_t position) const {
        if (position >= m_fileLength) return 0;
        const off_t data = lseek(m_fd, position, SEEK_DATA);
        if (data < 0) return errno == ENXIO ? m_fileLength - position : 0;
        return data - position;
    }
    size_t FromBlock(unsigned char* bytes, size_t count) {
        if (!InBlock()) return 0;
        const auto at = static_cast<size_t>(m_position - m_blockStart);
        const size_t n = std::min(count, m_blockLength - at);
        std::memcpy(bytes, m_block.data() + at, n);
        m_position += static_cast<int64_t>(n);
        return n;
    }

    FILE* m_stream;
    int m_fd;
    int64_t m_position;
    int64_t m_fileLength = 0;
    std::vector<unsigned char> m_block;  // only after a word that is no tag
    int64_t m_blockStart = 0;
    size_t m_blockLength = 0;
    bool m_blockIsHole = false;
};

constexpr bool NoTagBeginsWithZero() {
    for (const ModuleKindInfo& info : kModuleKinds) {
        if (info.tag[0] == '\0') return false;
    }
    return true;
}
// A hole's words are passed over unseen.
static_assert(NoTagBeginsWithZero(), "zero words begin no tag");

// The first bytes of the tags: a word that begins with any other byte is no tag.
class TagFirstBytes {
  public:
    TagFirstBytes() {
        for (const ModuleKindInfo& info : kModuleKinds) {
            m_first[static_cast<unsigned char>(info.tag[0])] = true;
        }
    }
    // How many of the first `count` words of `bytes` begin no tag, one after another.
    size_t WordsBeginningNoTag(const unsigned char* bytes, size_t count) const {
        const unsigned char* word = bytes;
        const unsigned char* const end = bytes + 4 * count;
        while (word < end && !m_first[*word]) word += 4;
        return static_cast<size_t>(word - bytes) / 4;
    }

  private:
    bool m_first[256] = {};
};

const TagFirstBytes kTagFirstBytes;

class Walk {
  public:
    Walk(FILE* stream, PackageVisitor& visitor) : m_stream(stream), m_visitor(visitor) {}

    PackageEnd Run() {
        m_position = ftello(m_stream);
        m_length = StreamLength(m_stream);
        if (m_position < 0 || m_length < 0) return End(PackageEnd::LengthUnknown, 0);
        WalkInput input(m_stream, m_position);
        m_input = &input;
        return Sections();
    }

  private:
    PackageEnd Sections() {
        if (!ReadHeader()) return m_end;
        for (;;) {
            unsigned char word[4];
            if (!m_input->ReadExactly(word, 4)) return End(PackageEnd::EndOfFile, 0);
            // Even a passed-over word moves the running offset, which must stay
            // able to name a data position behind it.
            if (m_position + kSectionDescriptorSize > kMaxPackagePosition) {
                return End(PackageEnd::PositionTooLarge, 0);
            }
            const ModuleKindInfo* kind = KindOfTag(word);
            if (kind == nullptr) {
                m_visitor.OnWordPassedOver(word, m_position);
                m_position += 4;
                PassOverWordsAhead();
                continue;
            }
            if (!ReadSection(word, kind)) return m_end;
        }
    }

    // Where one word is no tag, many usually follow (a package of junk, a
    // hole): those in the read-ahead block that certainly begin no tag are
    // passed over at once. The words that might, and the checks at the end
    // and at 2 GiB, are left to the loop, word by word.
    void PassOverWordsAhead() {
        const int64_t lastPassable = kMaxPackagePosition - kSectionDescriptorSize;
        for (;;) {
            size_t available = 0;
            const unsigned char* bytes = m_input->Ahead(&available);
            if (m_position > lastPassable) return;
            const int64_t belowLimit = (lastPassable - m_position) / 4 + 1;
            const size_t limit = std::min(available / 4, static_cast<size_t>(belowLimit));
            const size_t words =
                m_input->AheadIsHole() ? limit : kTagFirstBytes.WordsBeginningNoTag(bytes, limit);
            if (words == 0) return;
            m_visitor.OnWordsPassedOver(bytes, words, m_position);
            (void)m_input->Skip(static_cast<int64_t>(4 * words));
            m_position += static_cast<int64_t>(4 * words);
        }
    }

    bool ReadHeader() {
        PackageHeader header = {};
        const size_t got = m_input->Read(header.bytes, kPackageHeaderSize);
        header.extraSize = LoadLE32(header.bytes + kPackageExtraSizeOffset);
        m_visitor.OnHeader(header);
        if (got != static_cast<size_t>(kPackageHeaderSize)) {
            return Stop(PackageEnd::EndOfFile, 0);
        }
        m_position += kPackageHeaderSize;
        if (header.extraSize < 0) return Stop(PackageEnd::NegativeExtraSize, header.extraSize);
        if (m_position + header.extraSize > kMaxPackagePosition) {
            return Stop(PackageEnd::PositionTooLarge, header.extraSize);
        }
        if (!m_input->Skip(header.extraSize)) {
            return Stop(PackageEnd::SeekFailed, header.extraSize);
        }
        m_position += header.extraSize;
        return true;
    }

    // The tag has been read; `m_position` is still the tag's position.
    bool ReadSection(const unsigned char tag[4], const ModuleKindInfo* kind) {
        std::memcpy(m_tag, tag, 4);
        unsigned char fields[8];
        if (!m_input->ReadExactly(fields, sizeof fields)) {
            return Stop(PackageEnd::DescriptorCutShort, 0);
        }
        PackageSection section = {};
        std::memcpy(section.tag, tag, 4);
        section.kind = kind;
        section.version = LoadLE32(fields);
        section.size = LoadLE32(fields + 4);
        section.tagPosition = m_position;
        section.dataPosition = m_position + kSectionDescriptorSize;
        if (section.size < 0) return Stop(PackageEnd::NegativeSize, section.size);
        if (section.dataPosition + section.size > m_length) {
            return Stop(PackageEnd::DataCutShort, section.size);
        }
        if (!m_input->Skip(section.size)) {
            return Stop(PackageEnd::SeekFailed, section.size);
        }
        m_visitor.OnSection(section);
        m_position = section.dataPosition + section.size;
        return true;
    }

    // Reports the end at the current position.
    PackageEnd End(PackageEnd reason, int32_t value) {
        m_end = reason;
        PackageWalkEnd end = {};
        end.reason = reason;
        end.position = m_position;
        end.fileLength = m_length;
        end.value = value;
        if (reason == PackageEnd::NegativeSize || reason == PackageEnd::DescriptorCutShort ||
            reason == PackageEnd::DataCutShort) {
            std::memcpy(end.tag, m_tag, 4);
        }
        m_visitor.OnEnd(end);
        return reason;
    }

    bool Stop(PackageEnd reason, int32_t value) {
        End(reason, value);
        return false;
    }

    FILE* m_stream;
    PackageVisitor& m_visitor;
    WalkInput* m_input = nullptr;
    int64_t m_position = 0;
    int64_t m_length = -1;
    unsigned char m_tag[4] = {};
    PackageEnd m_end = PackageEnd::EndOfFile;
};

}  // namespace

PackageEnd WalkPackage(FILE* stream, PackageVisitor& visitor) {
    return Walk(stream, visitor).Run();
}

}  // namespace inkflash
