/*
 * Walks a journal of block requests and replays it onto an image. Next decodes one fixed-size head
 * and steps over its payload, recording where that lies; Payload then loads it by path, leaving
 * the reader's own stream where it was. ApplyBlockJournal takes requests in journal order, so
 * later writes land over earlier ones; only 'W' and 'Z' change the image. A bad record throws, and
 * changes already applied stay.
 */
#include "host/BlockJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/Error.h"
#include "host/Files.h"

namespace inkflash::host {
namespace {

constexpr char kMagic[] = "inkjrnl1";
constexpr size_t kHeadBytes = 18;
constexpr uint64_t kDigestBytes = 16;
constexpr uint64_t kZeroChunk = 1 << 16;

// Starts at the last byte, the most significant: 00 10 followed by six zero bytes gives 4096.
uint64_t Le64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The bytes that follow the head, which need not equal the request's length: a read carries 16
// whatever its length, a 'Z' none. UINT64_MAX marks an unknown op, which Next turns into an error.
uint64_t PayloadBytes(char op, uint64_t length) {
    switch (op) {
        case 'W':
            return length;
        case 'R':
            return kDigestBytes;
        case 'S':
        case 'Z':
        case 'T':
        case 'F':
            return 0;
        default:
            return UINT64_MAX;
    }
}

}  // namespace

BlockJournalReader::BlockJournalReader(const std::string& path) : m_path(path) {
    m_file = fopen(path.c_str(), "rbe");
    if (!m_file) throw Error(path + ": " + strerror(errno));
    char magic[8];
    if (fread(magic, 1, sizeof magic, m_file) != sizeof magic ||
        memcmp(magic, kMagic, sizeof magic) != 0) {
        // The destructor does not run when a constructor throws, so the file is closed here.
        fclose(m_file);
        throw Error(path + ": not a block journal (no \"inkjrnl1\" header)");
    }
    m_position = sizeof magic;
}

BlockJournalReader::~BlockJournalReader() {
    fclose(m_file);
}

bool BlockJournalReader::Next(BlockRequest& request) {
    unsigned char head[kHeadBytes];
    const size_t got = fread(head, 1, sizeof head, m_file);
    // Nothing left at a record boundary is the normal end; 1 to 17 bytes, or a read error, throw
    // below.
    if (got == 0 && feof(m_file)) return false;
    const std::string where = m_path + ": the record at byte " + std::to_string(m_position);
    if (got != sizeof head) throw Error(where + " is cut short");
    request.op = static_cast<char>(head[0]);
    request.node = head[1];
    request.offset = Le64(head + 2);
    request.length = Le64(head + 10);
    request.payloadBytes = PayloadBytes(request.op, request.length);
    if (request.payloadBytes == UINT64_MAX) {
        throw Error(where + " has an unknown op (byte " + std::to_string(head[0]) + ")");
    }
    request.payloadAt = m_position + sizeof head;
    // The first record starts at byte 8, so a 512-byte write there has its payload at 26 and the
    // next head at 538.
    m_position = request.payloadAt + request.payloadBytes;
    if (fseeko(m_file, static_cast<off_t>(m_position), SEEK_SET) != 0) {
        throw Error(where + ": " + strerror(errno));
    }
    return true;
}

std::string BlockJournalReader::Payload(const BlockRequest& request) {
    std::string bytes = ReadRange(m_path, request.payloadAt, request.payloadBytes);
    if (bytes.size() != request.payloadBytes) {
        throw Error(m_path + ": the payload at byte " + std::to_string(request.payloadAt) +
                    " is cut short");
    }
    return bytes;
}

BlockJournalCounts ApplyBlockJournal(const std::string& journal, const std::string& image) {
    BlockJournalReader reader(journal);
    BlockJournalCounts counts;
    BlockRequest request;
    while (reader.Next(request)) {
        switch (request.op) {
            case 'S':
                ++counts.starts;
                break;
            case 'F':
                ++counts.flushes;
                break;
            case 'R':
                ++counts.reads;
                break;
            case 'T':
                ++counts.trims;
                break;
            case 'W':
                ++counts.writes;
                counts.bytesWritten += request.length;
                WriteAt(image, request.offset, reader.Payload(request));
                break;
            case 'Z':
                ++counts.zeroes;
                // Written in pieces so that a long range needs no buffer of its size: 100000 bytes
                // go out as 65536 and 34464.
                for (uint64_t done = 0; done < request.length; done += kZeroChunk) {
                    const uint64_t n = std::min(kZeroChunk, request.length - done);
                    WriteAt(image, request.offset + done, std::string(n, '\0'));
                }
                break;
        }
    }
    return counts;
}

}  // namespace inkflash::host
