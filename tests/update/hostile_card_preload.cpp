// Preloaded into the updater: a card that changes under it. Once
// INKFLASH_HOSTILE_AFTER bytes of the file named by INKFLASH_HOSTILE_FILE (a
// path suffix) have been read, INKFLASH_HOSTILE_HOW says what the card does:
// "overwrite" writes the bytes of INKFLASH_HOSTILE_WITH over the file in place
// (the same inode, its length theirs), once; "serve" answers every later read
// with those bytes at the same positions and leaves the file as it is;
// "symlink" puts a symbolic link to INKFLASH_HOSTILE_WITH in the file's place,
// once, so that only a later lookup of its name follows it. The bytes count
// over the updater and its children.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Shared with the updater's child processes, which read the package too.
struct Counters {
    std::atomic<long long> bytesRead;
    std::atomic<bool> overwritten;
};

Counters* Shared() {
    static Counters* counters = [] {
        void* memory = mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) std::abort();
        return new (memory) Counters{{0}, {false}};
    }();
    return counters;
}

// Before the updater starts a child: the counters must be shared from the start.
__attribute__((constructor)) void MakeCounters() {
    (void)Shared();
}

const char* Setting(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

bool NamesTheFile(int fd) {
    const char* suffix = Setting("INKFLASH_HOSTILE_FILE");
    if (*suffix == '\0') return false;
    char link[64];
    char path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    const size_t length = std::strlen(suffix);
    return static_cast<size_t>(n) >= length && std::strcmp(path + n - length, suffix) == 0;
}

bool Started() {
    return Shared()->bytesRead.load() >= std::atoll(Setting("INKFLASH_HOSTILE_AFTER"));
}

bool Does(const char* how) {
    return std::strcmp(Setting("INKFLASH_HOSTILE_HOW"), how) == 0;
}

bool Serves() {
    return Does("serve");
}

using PreadFunction = ssize_t (*)(int, void*, size_t, off_t);

PreadFunction RealPread() {
    static auto real = reinterpret_cast<PreadFunction>(dlsym(RTLD_NEXT, "pread64"));
    return real;
}

// The path that the descriptor was opened by.
std::string OpenedPath(int fd) {
    char link[64];
    char path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) std::abort();
    return std::string(path, static_cast<size_t>(n));
}

void ChangeOnce(int fd) {
    if (Serves() || !Started() || Shared()->overwritten.exchange(true)) return;
    if (Does("symlink")) {
        const std::string path = OpenedPath(fd);
        if (unlink(path.c_str()) != 0 ||
            symlink(Setting("INKFLASH_HOSTILE_WITH"), path.c_str()) != 0)
            std::abort();
        return;
    }
    const int with = open(Setting("INKFLASH_HOSTILE_WITH"), O_RDONLY);
    if (with < 0) std::abort();
    const std::string path = OpenedPath(fd);
    const int out = open(path.c_str(), O_WRONLY);
    char buffer[65536];
    off_t at = 0;
    for (ssize_t got; (got = RealPread()(with, buffer, sizeof buffer, at)) > 0; at += got) {
        if (pwrite(out, buffer, static_cast<size_t>(got), at) != got) std::abort();
    }
    if (out < 0 || ftruncate(out, at) != 0) std::abort();
    close(out);
    close(with);
}

// The bytes the reader asked for, from the forged file when the card serves them.
void Serve(void* buffer, ssize_t n, off_t position, bool started) {
    if (!Serves() || !started || n <= 0) return;
    const int with = open(Setting("INKFLASH_HOSTILE_WITH"), O_RDONLY);
    if (with < 0) std::abort();
    (void)RealPread()(with, buffer, static_cast<size_t>(n), position);
    close(with);
}

ssize_t Hostile(int fd, void* buffer, size_t count, off_t position, bool positioned) {
    if (!NamesTheFile(fd)) {
        if (positioned) return RealPread()(fd, buffer, count, position);
        using ReadFunction = ssize_t (*)(int, void*, size_t);
        static auto real = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
        return real(fd, buffer, count);
    }
    ChangeOnce(fd);
    const bool started = Started();
    if (!positioned) position = lseek(fd, 0, SEEK_CUR);
    const ssize_t n = RealPread()(fd, buffer, count, position);
    if (n > 0 && !positioned) (void)lseek(fd, position + n, SEEK_SET);
    Serve(buffer, n, position, started);
    if (n > 0) Shared()->bytesRead += n;
    return n;
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    return Hostile(fd, buffer, count, 0, false);
}

// The programs are built with large-file names: their pread is pread64.
extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off_t position) {
    return Hostile(fd, buffer, count, position, true);
}
