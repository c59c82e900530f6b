/* The board's eMMC as qemu sees it: an nbdkit plugin that serves the board's
 * image file and keeps a journal of every block request the board's kernel
 * makes (writes and zeroes with their bytes, flushes, and reads with what
 * they returned), in the order it answered them.
 *
 *   nbdkit -U SOCKET block-server.so file=IMAGE [journal=FILE [start-flag=VALUE]]
 *          [flag-file=FILE] [reads=false]
 *   nbdkit -U SOCKET block-server.so base=IMAGE overlay=FILE ...
 *
 * Requests are answered one at a time, so the journal's order is the order
 * in which they reached the image. The journal's format is the campaign
 * journal's (docs/BOARD.md). With flag-file the journal also notes each
 * change of that file (the reboot flag) before the next request.
 *
 * With base and overlay the image is never written: the overlay, a file of
 * writes in the journal's format (offset, length, bytes), lies over it, and
 * the board's own writes are appended to the overlay. So a crash state is a
 * few extents over the campaign's starting image, not a copy of it.
 */
#define _GNU_SOURCE
#define _FILE_OFFSET_BITS 64
#define NBDKIT_API_VERSION 2
#include <errno.h>
#include <fcntl.h>
#include <nbdkit-plugin.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "block-journal.h"

#define THREAD_MODEL NBDKIT_THREAD_MODEL_SERIALIZE_ALL_REQUESTS

static char* image_path;
static char* base_path;
static char* overlay_path;
static char* journal_path;
static char* start_flag;
static char* flag_path;
static char last_flag[64];
static size_t last_flag_length;
static int journal_reads = 1;
static int64_t journal_events; /* writes and flushes journalled so far */
static int image_fd = -1;
static int journal_fd = -1;
static int64_t image_size;

static int config_path(char** slot, const char* value) {
    free(*slot);
    *slot = nbdkit_realpath(value);
    return *slot ? 0 : -1;
}

static int server_config(const char* key, const char* value) {
    if (strcmp(key, "file") == 0) return config_path(&image_path, value);
    if (strcmp(key, "base") == 0) return config_path(&base_path, value);
    if (strcmp(key, "overlay") == 0) return config_path(&overlay_path, value);
    if (strcmp(key, "flag-file") == 0) return config_path(&flag_path, value);
    if (strcmp(key, "journal") == 0) {
        free(journal_path);
        journal_path = strdup(value);
        return journal_path ? 0 : -1;
    }
    if (strcmp(key, "start-flag") == 0) {
        free(start_flag);
        start_flag = strdup(value);
        return start_flag ? 0 : -1;
    }
    if (strcmp(key, "reads") == 0) {
        journal_reads = nbdkit_parse_bool(value);
        return journal_reads < 0 ? -1 : 0;
    }
    nbdkit_error("unknown parameter %s", key);
    return -1;
}

static int server_config_complete(void) {
    if (!image_path == !base_path || !base_path != !overlay_path) {
        nbdkit_error("give file=IMAGE, or base=IMAGE with overlay=FILE");
        return -1;
    }
    return 0;
}

/* The last event number of a journal that earlier starts wrote, so that the
 * numbers run on through the whole journal. A torn last entry (a server
 * killed mid-write) ends the walk. */
static int64_t last_event(FILE* in) {
    int64_t last = 0;
    struct block_journal_head head;
    while (block_journal_read_head(in, &head) == 0 &&
           fseeko(in, (off_t)(head.path_bytes + head.program_bytes + head.bytes), SEEK_CUR) == 0) {
        if (head.event > last) last = head.event;
    }
    return last;
}

static int open_journal(void) {
    FILE* earlier = fopen(journal_path, "re");
    if (earlier) {
        journal_events = last_event(earlier);
        fclose(earlier);
    }
    journal_fd = open(journal_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const char* flag = start_flag ? start_flag : "";
    if (journal_fd < 0 || block_journal_append(journal_fd, 'S', 0, 0, flag, strlen(flag)) != 0) {
        nbdkit_error("journal %s: %m", journal_path);
        return -1;
    }
    return 0;
}

/* ---- The overlay: the image's sectors that its writes replaced ---- */

#define SECTOR 512u
#define CHUNK_SECTORS 4096u

static int overlay_fd = -1;
/* By chunk of sectors, for each sector: where its bytes lie in the overlay
 * file, plus one; 0: the base's. Chunks are made as writes reach them. */
static uint64_t** overlay_index;
static uint64_t overlay_chunks;

static int overlay_note(uint64_t sector, uint64_t at) {
    const uint64_t chunk = sector / CHUNK_SECTORS;
    if (chunk >= overlay_chunks) return -1;
    if (!overlay_index[chunk]) {
        overlay_index[chunk] = calloc(CHUNK_SECTORS, sizeof(uint64_t));
        if (!overlay_index[chunk]) return -1;
    }
    overlay_index[chunk][sector % CHUNK_SECTORS] = at + 1;
    return 0;
}

static uint64_t overlay_find(uint64_t sector) {
    const uint64_t* chunk = overlay_index[sector / CHUNK_SECTORS];
    return chunk ? chunk[sector % CHUNK_SECTORS] : 0;
}

/* The overlay's writes in order, later ones over earlier ones. A torn last
 * entry (a server stopped while it appended) is cut off, so that what is
 * appended next follows a whole entry. */
static int load_overlay(void) {
    FILE* in = fopen(overlay_path, "re");
    if (!in) {
        nbdkit_error("open %s: %m", overlay_path);
        return -1;
    }
    struct stat st;
    if (fstat(fileno(in), &st) != 0) {
        nbdkit_error("stat %s: %m", overlay_path);
        fclose(in);
        return -1;
    }
    off_t whole = 0;
    struct block_journal_head head;
    while (block_journal_read_head(in, &head) == 0) {
        const off_t at = ftello(in) + (off_t)(head.path_bytes + head.program_bytes);
        const uint64_t n = head.bytes;
        if (at + (off_t)n > st.st_size || fseeko(in, at + (off_t)n, SEEK_SET) != 0) break;
        if (head.kind != 'W' || head.position < 0 || head.position % SECTOR != 0 ||
            n % SECTOR != 0 || (uint64_t)head.position + n > (uint64_t)image_size) {
            nbdkit_error("%s: an entry that is not whole sectors of the image", overlay_path);
            fclose(in);
            return -1;
        }
        for (uint64_t s = 0; s < n / SECTOR; ++s) {
            if (overlay_note((uint64_t)head.position / SECTOR + s, (uint64_t)at + s * SECTOR) !=
                0) {
                nbdkit_error("overlay index: %m");
                fclose(in);
                return -1;
            }
        }
        whole = at + (off_t)n;
    }
    fclose(in);
    overlay_fd = open(overlay_path, O_RDWR | O_APPEND | O_CLOEXEC);
    if (overlay_fd < 0 || ftruncate(overlay_fd, whole) != 0) {
        nbdkit_error("open %s: %m", overlay_path);
        return -1;
    }
    return 0;
}

/* The image (or the overlay's base), and its size. */
static int open_image(const char* path, int flags) {
    image_fd = open(path, flags | O_CLOEXEC);
    if (image_fd < 0) {
        nbdkit_error("open %s: %m", path);
        return -1;
    }
    struct stat st;
    if (fstat(image_fd, &st) != 0) {
        nbdkit_error("stat %s: %m", path);
        return -1;
    }
    image_size = st.st_size;
    return 0;
}

static int open_overlay(void) {
    if (open_image(base_path, O_RDONLY) != 0) return -1;
    overlay_chunks = ((uint64_t)image_size / SECTOR + CHUNK_SECTORS - 1) / CHUNK_SECTORS;
    overlay_index = calloc(overlay_chunks ? overlay_chunks : 1, sizeof *overlay_index);
    if (!overlay_index) {
        nbdkit_error("overlay index: %m");
        return -1;
    }
    return load_overlay();
}

static int server_get_ready(void) {
    if ((base_path ? open_overlay() : open_image(image_path, O_RDWR)) != 0) return -1;
    if (start_flag) {
        last_flag_length = strlen(start_flag) < sizeof last_flag ? strlen(start_flag) : 0;
        memcpy(last_flag, start_flag, last_flag_length);
    }
    /* One journal may hold several starts of a board: each server's
     * requests follow a start mark. */
    return journal_path ? open_journal() : 0;
}

static void server_unload(void) {
    if (journal_fd >= 0) close(journal_fd);
    if (image_fd >= 0) close(image_fd);
    if (overlay_fd >= 0) close(overlay_fd);
    for (uint64_t c = 0; overlay_index && c < overlay_chunks; ++c) free(overlay_index[c]);
    free(overlay_index);
    free(image_path);
    free(base_path);
    free(overlay_path);
    free(journal_path);
    free(start_flag);
    free(flag_path);
}

static void* server_open(int readonly) {
    (void)readonly;
    return &image_fd;
}

static int64_t server_get_size(void* handle) {
    (void)handle;
    return image_size;
}

/* A request is journalled once it reached the image, so the journal holds
 * what the image got. One that cannot be journalled fails: the board's
 * kernel sees an I/O error, and the journal replayed over the start no
 * longer gives the image, which the journal's check then says. */
/* The flag file's value when it changed since the journal last said it:
 * an 'A' entry before the request that first sees the change. */
static int note_flag(void) {
    if (!flag_path) return 0;
    char value[sizeof last_flag];
    const int fd = open(flag_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = pread(fd, value, sizeof value, 0);
    close(fd);
    if (n < 0) return -1;
    while (n > 0 && (value[n - 1] == '\n' || value[n - 1] == ' ')) --n;
    if ((size_t)n == last_flag_length && memcmp(value, last_flag, (size_t)n) == 0) return 0;
    memcpy(last_flag, value, (size_t)n);
    last_flag_length = (size_t)n;
    return block_journal_append(journal_fd, 'A', 0, 0, value, (uint64_t)n);
}

static int journal(char kind, uint64_t offset, const void* bytes, uint64_t n) {
    if (journal_fd < 0) return 0;
    if (kind != 'R' && note_flag() != 0) {
        nbdkit_error("flag %s: %m", flag_path);
        errno = EIO;
        return -1;
    }
    const int64_t event = kind == 'R' ? 0 : ++journal_events;
    if (block_journal_append(journal_fd, kind, event, offset, bytes, n) != 0) {
        nbdkit_error("journal %s: %m", journal_path);
        errno = EIO;
        return -1;
    }
    return 0;
}

static int full_pread(void* buf, uint32_t count, uint64_t offset) {
    char* p = buf;
    while (count > 0) {
        ssize_t r = pread(image_fd, p, count, (off_t)offset);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) {
            memset(p, 0, count); /* past a sparse end: zero, as the file reads */
            return 0;
        }
        p += r, count -= (uint32_t)r, offset += (uint64_t)r;
    }
    return 0;
}

static int full_pwrite(const void* buf, uint32_t count, uint64_t offset) {
    const char* p = buf;
    while (count > 0) {
        ssize_t r = pwrite(image_fd, p, count, (off_t)offset);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        p += r, count -= (uint32_t)r, offset += (uint64_t)r;
    }
    return 0;
}

static int overlay_pread(void* buf, uint32_t count, uint64_t offset) {
    char* p = buf;
    while (count > 0) {
        const uint64_t sector = offset / SECTOR, within = offset % SECTOR;
        const uint32_t n = SECTOR - within < count ? (uint32_t)(SECTOR - within) : count;
        const uint64_t at = overlay_find(sector);
        if (at) {
            const ssize_t r = pread(overlay_fd, p, n, (off_t)(at - 1 + within));
            if (r != (ssize_t)n) {
                if (r >= 0) errno = EIO;
                return -1;
            }
        } else if (full_pread(p, n, offset) != 0) {
            return -1;
        }
        p += n, count -= n, offset += n;
    }
    return 0;
}

/* Whole sectors appended to the overlay; a write of part of one is merged
 * with what the sector held. */
static int overlay_pwrite(const void* buf, uint32_t count, uint64_t offset) {
    const uint64_t from = offset / SECTOR * SECTOR;
    const uint64_t to = (offset + count + SECTOR - 1) / SECTOR * SECTOR;
    char* whole = malloc(to - from);
    if (!whole) return -1;
    int status = 0;
    if ((from != offset || to != offset + count) &&
        overlay_pread(whole, (uint32_t)(to - from), from) != 0) {
        status = -1;
    }
    if (status == 0) {
        if (buf) {
            memcpy(whole + (offset - from), buf, count);
        } else {
            memset(whole + (offset - from), 0, count);
        }
        const off_t end = block_journal_append(overlay_fd, 'W', 0, from, whole, to - from) == 0
                              ? lseek(overlay_fd, 0, SEEK_END)
                              : -1;
        for (uint64_t s = 0; end >= 0 && s < (to - from) / SECTOR; ++s) {
            if (overlay_note(from / SECTOR + s, (uint64_t)end - (to - from) + s * SECTOR) != 0) {
                status = -1;
            }
        }
        if (end < 0) status = -1;
    }
    free(whole);
    return status;
}

static int store_pread(void* buf, uint32_t count, uint64_t offset) {
    return overlay_index ? overlay_pread(buf, count, offset) : full_pread(buf, count, offset);
}

/* `buf` NULL: zeroes. */
static int store_pwrite(const void* buf, uint32_t count, uint64_t offset) {
    if (overlay_index) return overlay_pwrite(buf, count, offset);
    static const char zeros[65536] = {0};
    if (buf) return full_pwrite(buf, count, offset);
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = count - done < sizeof zeros ? count - done : (uint32_t)sizeof zeros;
        if (full_pwrite(zeros, n, offset + done) != 0) return -1;
        done += n;
    }
    return 0;
}

static int server_pread(void* handle, void* buf, uint32_t count, uint64_t offset, uint32_t flags) {
    (void)handle, (void)flags;
    if (store_pread(buf, count, offset) != 0) {
        nbdkit_error("pread: %m");
        return -1;
    }
    return journal_reads ? journal('R', offset, buf, count) : 0;
}

static int server_flush(void* handle, uint32_t flags) {
    (void)handle, (void)flags;
    if (fdatasync(overlay_index ? overlay_fd : image_fd) != 0) {
        nbdkit_error("fdatasync: %m");
        return -1;
    }
    return journal('F', 0, NULL, 0);
}

/* A write with FUA is the write and then a flush of it. */
static int after_write(uint32_t flags) {
    return (flags & NBDKIT_FLAG_FUA) ? server_flush(NULL, 0) : 0;
}

static int server_pwrite(void* handle, const void* buf, uint32_t count, uint64_t offset,
                         uint32_t flags) {
    (void)handle;
    if (store_pwrite(buf, count, offset) != 0) {
        nbdkit_error("pwrite: %m");
        return -1;
    }
    if (journal('W', offset, buf, count) != 0) return -1;
    return after_write(flags);
}

static int server_zero(void* handle, uint32_t count, uint64_t offset, uint32_t flags) {
    (void)handle;
    if (store_pwrite(NULL, count, offset) != 0) {
        nbdkit_error("pwrite: %m");
        return -1;
    }
    if (journal('W', offset, NULL, count) != 0) return -1;
    return after_write(flags);
}

/* A trimmed range reads back as what the image held: trimming promises
 * nothing about the bytes, and keeping them is the state a card may leave,
 * so a trim changes nothing and is not journalled. */
static int server_trim(void* handle, uint32_t count, uint64_t offset, uint32_t flags) {
    (void)handle, (void)count, (void)offset;
    return after_write(flags);
}

static int server_can_yes(void* handle) {
    (void)handle;
    return 1;
}

static int server_can_fua(void* handle) {
    (void)handle;
    return NBDKIT_FUA_NATIVE;
}

static struct nbdkit_plugin plugin = {
    .name = "inkflash-block-server",
    .longname = "the emulated board's eMMC, journalled",
    .version = "1",
    .config = server_config,
    .config_complete = server_config_complete,
    .config_help =
        "file=IMAGE | base=IMAGE overlay=FILE; [journal=FILE [start-flag=VALUE]] "
        "[flag-file=FILE] [reads=BOOL (default true)]",
    .get_ready = server_get_ready,
    .unload = server_unload,
    .open = server_open,
    .get_size = server_get_size,
    .pread = server_pread,
    .pwrite = server_pwrite,
    .flush = server_flush,
    .trim = server_trim,
    .zero = server_zero,
    .can_write = server_can_yes,
    .can_flush = server_can_yes,
    .can_trim = server_can_yes,
    .can_zero = server_can_yes,
    .can_fua = server_can_fua,
};

NBDKIT_REGISTER_PLUGIN(plugin)
