/*
 * Encodes record entries as bytes and reads them back in two ways. ParseRecord decodes a record
 * held in memory whole; IndexRecord walks a file and keeps the heads, paths, programs and
 * attribute values, noting where the other bytes lie so that RecordBytes can fetch them later.
 * Both share ParseHead, stop at the first entry that does not parse or fit, and return the entries
 * before it.
 */
#include "fault/RecordFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace inkflash::fault::power {
namespace {

// The head line's numbers; false when it is not one.
bool ParseHead(const char* line, RecordEntry& e, uint64_t lengths[3]) {
    int ok = 0;
    // %c skips no blanks, so the kind must be the very first byte. "W 3 4096 1 8 4 512" gives
    // event 3, position 4096, ok, and lengths 8, 4 and 512. On false the entry may be half filled,
    // so callers drop it.
    if (std::sscanf(line, "%c %" SCNd64 " %" SCNd64 " %d %" SCNu64 " %" SCNu64 " %" SCNu64, &e.kind,
                    &e.event, &e.position, &ok, &lengths[0], &lengths[1], &lengths[2]) != 7) {
        return false;
    }
    e.ok = ok != 0;
    return true;
}

std::runtime_error Failure(const std::string& file, const std::string& what) {
    return std::runtime_error(file + ": " + what);
}

bool ReadString(FILE* in, uint64_t length, std::string& out) {
    out.resize(length);
    return length == 0 || std::fread(&out[0], 1, length, in) == length;
}

}  // namespace

std::string EncodeEntry(const RecordEntry& e) {
    // The longest head, with every number at 20 characters, is 109 characters and fits.
    char head[128];
    std::snprintf(head, sizeof head, "%c %" PRId64 " %" PRId64 " %d %zu %zu %zu\n", e.kind, e.event,
                  e.position, e.ok ? 1 : 0, e.path.size(), e.program.size(), e.bytes.size());
    return head + e.path + e.program + e.bytes;
}

std::vector<RecordEntry> ParseRecord(const std::string& bytes) {
    std::vector<RecordEntry> entries;
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t end = bytes.find('\n', at);
        if (end == std::string::npos) break;
        RecordEntry e;
        uint64_t lengths[3] = {};
        // The lengths count only once the head has parsed. With the newline at byte 20 and lengths
        // 8, 4 and 512, the record must hold at least 545 bytes.
        if (!ParseHead(bytes.c_str() + at, e, lengths) ||
            end + 1 + lengths[0] + lengths[1] + lengths[2] > bytes.size()) {
            break;
        }
        at = end + 1;
        e.path = bytes.substr(at, lengths[0]);
        e.program = bytes.substr(at + lengths[0], lengths[1]);
        e.bytes = bytes.substr(at + lengths[0] + lengths[1], lengths[2]);
        at += lengths[0] + lengths[1] + lengths[2];
        entries.push_back(std::move(e));
    }
    return entries;
}

std::vector<IndexedEntry> IndexRecord(const std::string& file) {
    FILE* in = std::fopen(file.c_str(), "rbe");
    if (in == nullptr) throw Failure(file, std::strerror(errno));
    struct stat st {};
    const off_t size = fstat(fileno(in), &st) == 0 ? st.st_size : 0;
    std::vector<IndexedEntry> entries;
    char line[256];
    while (std::fgets(line, sizeof line, in) != nullptr) {
        IndexedEntry e;
        uint64_t lengths[3] = {};
        // No newline means a torn tail or a line too long for a head.
        if (std::strchr(line, '\n') == nullptr || !ParseHead(line, e.head, lengths)) break;
        if (!ReadString(in, lengths[0], e.head.path) ||
            !ReadString(in, lengths[1], e.head.program)) {
            break;
        }
        e.bytesAt = static_cast<uint64_t>(ftello(in));
        e.length = lengths[2];
        // Seeking past the end of a file succeeds, so without this check a torn payload would be
        // indexed as whole.
        if (e.bytesAt + e.length > static_cast<uint64_t>(size)) break;
        const bool small = e.head.kind == 'A' || e.head.kind == 'S';
        if (small ? !ReadString(in, e.length, e.head.bytes)
                  : fseeko(in, static_cast<off_t>(e.length), SEEK_CUR) != 0) {
            break;
        }
        entries.push_back(std::move(e));
    }
    std::fclose(in);
    return entries;
}

RecordBytes::RecordBytes(const std::string& file)
    : m_file(file), m_fd(open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (m_fd < 0) throw Failure(file, std::strerror(errno));
}

RecordBytes::~RecordBytes() {
    close(m_fd);
}

std::string RecordBytes::Read(uint64_t at, uint64_t length) const {
    std::string bytes(length, '\0');
    size_t done = 0;
    while (done < length) {
        const ssize_t n = pread(m_fd, &bytes[done], length - done, static_cast<off_t>(at + done));
        // Must come before the next test, which would take an interrupted read for a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Failure(m_file, "the record ends before its bytes");
        done += static_cast<size_t>(n);
    }
    return bytes;
}

}  // namespace inkflash::fault::power
