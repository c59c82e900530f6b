#include "package/PackageFormat.h"

#include <sys/stat.h>

#include <cstring>

namespace inkflash {

int32_t LoadLE32(const unsigned char bytes[4]) {
    const uint32_t value = uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                           uint32_t{bytes[3]} << 24;
    return static_cast<int32_t>(value);
}

void StoreLE32(int32_t value, unsigned char bytes[4]) {
    const auto bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
}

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

bool ReadExactly(FILE* stream, unsigned char* bytes, size_t count) {
    return fread(bytes, 1, count, stream) == count;
}

class Walk {
  public:
    Walk(FILE* stream, PackageVisitor& visitor) : m_stream(stream), m_visitor(visitor) {}

    PackageEnd Run() {
        m_position = ftello(m_stream);
        m_length = StreamLength(m_stream);
        if (m_position < 0 || m_length < 0) return End(PackageEnd::LengthUnknown, 0);
        if (!ReadHeader()) return m_end;
        for (;;) {
            unsigned char word[4];
            if (!ReadExactly(m_stream, word, 4)) return End(PackageEnd::EndOfFile, 0);
            // Even a passed-over word moves the running offset, which must stay
            // able to name a data position behind it.
            if (m_position + kSectionDescriptorSize > kMaxPackagePosition) {
                return End(PackageEnd::PositionTooLarge, 0);
            }
            const ModuleKindInfo* kind = KindOfTag(word);
            if (kind == nullptr) {
                m_visitor.OnWordPassedOver(word, m_position);
                m_position += 4;
                continue;
            }
            if (!ReadSection(word, kind)) return m_end;
        }
    }

  private:
    bool ReadHeader() {
        PackageHeader header = {};
        const size_t got = fread(header.bytes, 1, kPackageHeaderSize, m_stream);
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
        if (fseeko(m_stream, header.extraSize, SEEK_CUR) != 0) {
            return Stop(PackageEnd::SeekFailed, header.extraSize);
        }
        m_position += header.extraSize;
        return true;
    }

    // The tag has been read; `m_position` is still the tag's position.
    bool ReadSection(const unsigned char tag[4], const ModuleKindInfo* kind) {
        std::memcpy(m_tag, tag, 4);
        unsigned char fields[8];
        if (!ReadExactly(m_stream, fields, sizeof fields)) {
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
        if (fseeko(m_stream, section.size, SEEK_CUR) != 0) {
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
