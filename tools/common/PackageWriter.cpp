#include "tools/common/PackageWriter.h"

#include <cstring>

#include "package/PackageFormat.h"

namespace inkflash {

// A tag of two letters is stored as those letters followed by two zero bytes.
void KindTagBytes(ModuleKind kind, unsigned char tag[4]) {
    const ModuleKindInfo& info = Info(kind);
    std::memset(tag, 0, 4);
    std::memcpy(tag, info.tag, static_cast<size_t>(info.tagLength));
}

PackageWriter::PackageWriter(FILE* out) : m_out(out) {}

bool PackageWriter::Fail(const std::string& message) {
    // The first message stays, as later failures only follow from it.
    if (!m_failed) {
        m_error = message;
        m_failed = true;
    }
    return false;
}

// Refuses what would take the package to 2 GiB, where offsets stop.
bool PackageWriter::Reserve(int64_t count, const char* what) {
    if (m_failed) return false;
    if (m_position + count > kMaxPackagePosition) {
        return Fail(std::string(what) + ": the package would reach " +
                    std::to_string(m_position + count) + " bytes, past 2 GiB");
    }
    return true;
}

bool PackageWriter::Put(const void* bytes, size_t count) {
    // An empty write skips fwrite, so a section of size 0 may pass a null pointer.
    if (count != 0 && fwrite(bytes, 1, count, m_out) != count) {
        return Fail("write failed at byte " + std::to_string(m_position));
    }
    m_position += static_cast<int64_t>(count);
    return true;
}

bool PackageWriter::WriteHeader(const unsigned char body[36], int32_t extraSize,
                                const void* extension) {
    if (m_position != 0) return Fail("header: must come first");
    if (extraSize < 0) return Fail("header: negative extraSize " + std::to_string(extraSize));
    // Summed in 64 bits, because 40 plus an extraSize near INT32_MAX would overflow 32.
    if (!Reserve(int64_t{kPackageHeaderSize} + extraSize, "header")) return false;
    unsigned char header[kPackageHeaderSize] = {};
    if (body != nullptr) std::memcpy(header, body, kPackageExtraSizeOffset);
    StoreLE32(extraSize, header + kPackageExtraSizeOffset);
    if (!Put(header, sizeof header)) return false;
    if (extension != nullptr) return Put(extension, static_cast<size_t>(extraSize));
    static const unsigned char zeros[256] = {};
    // An extraSize of 600 goes out as 256, 256 and 88 zero bytes.
    for (int32_t left = extraSize; left > 0;) {
        const int32_t n = left < 256 ? left : 256;
        if (!Put(zeros, static_cast<size_t>(n))) return false;
        left -= n;
    }
    return true;
}

bool PackageWriter::WriteDescriptor(const unsigned char tag[4], int32_t version, int32_t size) {
    if (size < 0) return Fail("section: negative size " + std::to_string(size));
    // Descriptor and data are reserved together, so a section too large for the package leaves no
    // descriptor behind.
    if (!Reserve(int64_t{kSectionDescriptorSize} + size, "section")) return false;
    unsigned char descriptor[kSectionDescriptorSize];
    std::memcpy(descriptor, tag, 4);
    StoreLE32(version, descriptor + 4);
    StoreLE32(size, descriptor + 8);
    return Put(descriptor, sizeof descriptor);
}

bool PackageWriter::AddSection(const unsigned char tag[4], int32_t version, const void* data,
                               int32_t size) {
    if (size > 0 && data == nullptr) {
        return Fail("section: no data for " + std::to_string(size) + " bytes");
    }
    return WriteDescriptor(tag, version, size) && Put(data, static_cast<size_t>(size));
}

bool PackageWriter::AddSection(const unsigned char tag[4], int32_t version, FILE* data,
                               int32_t size) {
    if (!WriteDescriptor(tag, version, size)) return false;
    unsigned char chunk[16384];
    // A size of 40000 is copied in chunks of 16384, 16384 and 7232 bytes.
    for (int32_t done = 0; done < size;) {
        const size_t want = size - done < static_cast<int32_t>(sizeof chunk)
                                ? static_cast<size_t>(size - done)
                                : sizeof chunk;
        const size_t got = fread(chunk, 1, want, data);
        // A short chunk is still written before the length test, so the count in the error matches
        // what was put out.
        if (!Put(chunk, got)) return false;
        done += static_cast<int32_t>(got);
        if (got != want) {
            return Fail("section: data ended after " + std::to_string(done) + " of " +
                        std::to_string(size) + " bytes");
        }
    }
    return true;
}

bool PackageWriter::AddSection(ModuleKind kind, int32_t version, const void* data, int32_t size) {
    unsigned char tag[4];
    KindTagBytes(kind, tag);
    return AddSection(tag, version, data, size);
}

bool PackageWriter::WriteRaw(const void* bytes, size_t count) {
    return Reserve(static_cast<int64_t>(count), "raw bytes") && Put(bytes, count);
}

bool PackageWriter::Finish() {
    if (m_failed) return false;
    // stdio can hold back a write error until its buffer is flushed, so success is known only
    // here.
    if (fflush(m_out) != 0) return Fail("flush failed");
    return true;
}

}  // namespace inkflash
