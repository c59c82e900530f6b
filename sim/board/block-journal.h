/* The journal of block requests: a header, then one record a request, in the
 * order the requests reached the medium.
 *   header  "inkjrnl1"
 *   record  op (1 byte), node (1 byte: 0 the whole eMMC, N its partition N),
 *           offset and length in bytes (8 bytes each, little-endian),
 *           then the payload: a write's bytes (length of them), a read's
 *           digest (16 bytes, BLAKE2b of what it returned), else nothing.
 *   ops     S a start of the board; W write; Z zeroes written; T trim;
 *           F flush; R read.
 * Written by the emulated board's block server; read by
 * sim/host/BlockJournal.h.
 */
#pragma once
#include <errno.h>
#include <stdint.h>
#include <unistd.h>

#define BLOCK_JOURNAL_MAGIC "inkjrnl1"
#define BLOCK_JOURNAL_HEAD 18
#define BLOCK_JOURNAL_DIGEST 16
#define BLOCK_JOURNAL_START 'S'
#define BLOCK_JOURNAL_WRITE 'W'
#define BLOCK_JOURNAL_ZERO 'Z'
#define BLOCK_JOURNAL_TRIM 'T'
#define BLOCK_JOURNAL_FLUSH 'F'
#define BLOCK_JOURNAL_READ 'R'

static inline int block_journal_write_all(int fd, const void* data, uint64_t n) {
    const char* p = (const char*)data;
    while (n > 0) {
        ssize_t r = write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        p += r, n -= (uint64_t)r;
    }
    return 0;
}

static inline int block_journal_begin(int fd) {
    return block_journal_write_all(fd, BLOCK_JOURNAL_MAGIC, 8);
}

static inline void block_journal_le64(unsigned char* out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = (unsigned char)(v >> (8 * i));
}

static inline int block_journal_append(int fd, char op, unsigned node, uint64_t offset,
                                       uint64_t length, const void* payload,
                                       uint64_t payloadBytes) {
    unsigned char head[BLOCK_JOURNAL_HEAD];
    head[0] = (unsigned char)op;
    head[1] = (unsigned char)node;
    block_journal_le64(head + 2, offset);
    block_journal_le64(head + 10, length);
    if (block_journal_write_all(fd, head, sizeof head) != 0) return -1;
    return payloadBytes ? block_journal_write_all(fd, payload, payloadBytes) : 0;
}
