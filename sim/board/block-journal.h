/* The block server's journal, in the format of the power model's record
 * (sim/fault/RecordFile.h), so that inksim reads a board's journal as it
 * reads the sandbox's. Each entry is a head line and three strings with
 * nothing between them:
 *
 *   "K EVENT POSITION OK PATHBYTES PROGRAMBYTES BYTES\n" PATH PROGRAM BYTES
 *
 * K: 'W' a write (zeroes are a write of zero bytes), 'F' a flush, 'R' a read
 * (BYTES: what it returned), 'S' the mark before a start (BYTES: the reboot
 * flag then). EVENT numbers the writes and flushes of the whole journal from
 * 1; reads and marks have 0. PATH is the node the board's kernel sees, the
 * whole eMMC; PROGRAM names who sent the request, the board's kernel.
 */
#pragma once
#include <errno.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define BLOCK_JOURNAL_PATH "/dev/mmcblk0"
#define BLOCK_JOURNAL_PROGRAM "kernel"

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

/* One entry; `bytes` may be NULL with `count` zero bytes to be written. */
static inline int block_journal_append(int fd, char kind, int64_t event, uint64_t position,
                                       const void* bytes, uint64_t count) {
    const int sized = kind == 'W' || kind == 'F' || kind == 'R';
    const char* path = sized ? BLOCK_JOURNAL_PATH : "";
    const char* program = sized ? BLOCK_JOURNAL_PROGRAM : "";
    char head[160];
    const int n = snprintf(head, sizeof head, "%c %" PRId64 " %" PRIu64 " 1 %zu %zu %" PRIu64 "\n",
                           kind, event, position, strlen(path), strlen(program), count);
    if (n <= 0 || (size_t)n >= sizeof head) return -1;
    if (block_journal_write_all(fd, head, (uint64_t)n) != 0 ||
        block_journal_write_all(fd, path, strlen(path)) != 0 ||
        block_journal_write_all(fd, program, strlen(program)) != 0) {
        return -1;
    }
    if (bytes) return block_journal_write_all(fd, bytes, count);
    static const char zeros[65536] = {0};
    while (count > 0) {
        const uint64_t part = count < sizeof zeros ? count : sizeof zeros;
        if (block_journal_write_all(fd, zeros, part) != 0) return -1;
        count -= part;
    }
    return 0;
}

/* The head line of the entry at the stream's place; 0 when it is whole. */
struct block_journal_head { /* NOLINT(readability-identifier-naming): the C plugin's */
    char kind;
    int64_t event, position;
    int ok;
    uint64_t path_bytes, program_bytes, bytes;
};

static inline int block_journal_read_head(FILE* in, struct block_journal_head* head) {
    char line[256];
    if (!fgets(line, sizeof line, in) || !strchr(line, '\n')) return -1;
    return sscanf(line, "%c %" SCNd64 " %" SCNd64 " %d %" SCNu64 " %" SCNu64 " %" SCNu64,
                  &head->kind, &head->event, &head->position, &head->ok, &head->path_bytes,
                  &head->program_bytes, &head->bytes) == 7
               ? 0
               : -1;
}
