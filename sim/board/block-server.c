/* The board's eMMC as qemu sees it: an nbdkit plugin that serves the board's
 * image file and keeps a journal of every block request the board's kernel
 * makes (writes and zeroes with their bytes, flushes, and reads with what
 * they returned), in the order it answered them.
 *
 *   nbdkit -U SOCKET block-server.so file=IMAGE [journal=FILE [start-flag=VALUE]]
 *          [reads=false]
 *
 * Requests are answered one at a time, so the journal's order is the order
 * in which they reached the image. The journal's format is the campaign
 * journal's (docs/BOARD.md).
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
static char* journal_path;
static char* start_flag;
static int journal_reads = 1;
static int64_t journal_events; /* writes and flushes journalled so far */
static int image_fd = -1;
static int journal_fd = -1;
static int64_t image_size;

static int server_config(const char* key, const char* value) {
    if (strcmp(key, "file") == 0) {
        free(image_path);
        image_path = nbdkit_realpath(value);
        return image_path ? 0 : -1;
    }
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
    if (!image_path) {
        nbdkit_error("file=IMAGE is required");
        return -1;
    }
    return 0;
}

/* The last event number of a journal that earlier starts wrote, so that the
 * numbers run on through the whole journal. A torn last entry (a server
 * killed mid-write) ends the walk. */
static int64_t last_event(FILE* in) {
    int64_t last = 0;
    char line[256];
    while (fgets(line, sizeof line, in)) {
        char kind;
        int64_t event, position;
        int ok;
        uint64_t n[3];
        if (!strchr(line, '\n') ||
            sscanf(line, "%c %" SCNd64 " %" SCNd64 " %d %" SCNu64 " %" SCNu64 " %" SCNu64, &kind,
                   &event, &position, &ok, &n[0], &n[1], &n[2]) != 7 ||
            fseeko(in, (off_t)(n[0] + n[1] + n[2]), SEEK_CUR) != 0) {
            break;
        }
        if (event > last) last = event;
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

static int server_get_ready(void) {
    image_fd = open(image_path, O_RDWR | O_CLOEXEC);
    if (image_fd < 0) {
        nbdkit_error("open %s: %m", image_path);
        return -1;
    }
    struct stat st;
    if (fstat(image_fd, &st) != 0) {
        nbdkit_error("stat %s: %m", image_path);
        return -1;
    }
    image_size = st.st_size;
    /* One journal may hold several starts of a board: each server's
     * requests follow a start mark. */
    return journal_path ? open_journal() : 0;
}

static void server_unload(void) {
    if (journal_fd >= 0) close(journal_fd);
    if (image_fd >= 0) close(image_fd);
    free(image_path);
    free(journal_path);
    free(start_flag);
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
static int journal(char kind, uint64_t offset, const void* bytes, uint64_t n) {
    if (journal_fd < 0) return 0;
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

static int server_pread(void* handle, void* buf, uint32_t count, uint64_t offset,
                        uint32_t flags) {
    (void)handle, (void)flags;
    if (full_pread(buf, count, offset) != 0) {
        nbdkit_error("pread: %m");
        return -1;
    }
    return journal_reads ? journal('R', offset, buf, count) : 0;
}

static int server_flush(void* handle, uint32_t flags) {
    (void)handle, (void)flags;
    if (fdatasync(image_fd) != 0) {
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
    if (full_pwrite(buf, count, offset) != 0) {
        nbdkit_error("pwrite: %m");
        return -1;
    }
    if (journal('W', offset, buf, count) != 0) return -1;
    return after_write(flags);
}

static int server_zero(void* handle, uint32_t count, uint64_t offset, uint32_t flags) {
    (void)handle;
    static const char zeros[65536] = {0};
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = count - done < sizeof zeros ? count - done : (uint32_t)sizeof zeros;
        if (full_pwrite(zeros, n, offset + done) != 0) {
            nbdkit_error("pwrite: %m");
            return -1;
        }
        done += n;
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
    .config_help = "file=IMAGE [journal=FILE] [reads=BOOL (default true)]",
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
