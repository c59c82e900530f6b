// Preloaded into the updater: a card that changes under it. Once
// INKFLASH_HOSTILE_AFTER bytes of the file named by INKFLASH_HOSTILE_FILE (a
// path suffix) have been read, INKFLASH_HOSTILE_HOW says what the card does:
// "overwrite" writes the bytes of INKFLASH_HOSTILE_WITH over the file in place
// (the same inode, its length theirs), once; "serve" answers every later read
// with those bytes at the same positions and leaves the file as it is;
// "symlink" puts a symbolic link to INKFLASH_HOSTILE_WITH in the file's place,
// once, so that only a later lookup of its name follows it. The bytes count
// over the updater and its children.
//
// Other answers of the card, from the same point on: "read-only" (the card
// is write-protected: an open of the file for writing fails), "remove" and
// "fifo" (at its next open the file is gone, or a FIFO), "eio" (every read
// through a descriptor opened then fails); and of the updater's read-ahead processes: "kill-reader"
// (the first child process that reads the file then is killed in that read), "kill-idle" (when the
// updater next opens another file, its first child process is killed: one that waits for work),
// "kill-hasher" (at the updater's own next read of the file, its first child is killed), "hang"
// (the first child process that reads the file then never returns from that read). With
// INKFLASH_HOSTILE_COUNT the updater writes there at its exit "READ TWICE ACTED": the bytes of the
// file read, of them those read more than once (files up to 16 MiB), and 1 when the one act of a
// kill, "remove" or "fifo" took place.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr size_t kCountedBytes = 16 << 20;

// Shared with the updater's child processes, which read the package too.
struct Counters {
    std::atomic<long long> bytesRead;
    std::atomic<long long> readTwice;
    std::atomic<bool> overwritten;
    std::atomic<bool> acted;
    pid_t updater;
    std::atomic<unsigned char> seen[kCountedBytes / 8];
};

Counters* Shared() {
    static Counters* counters = [] {
        void* memory = mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) std::abort();
        auto* c = static_cast<Counters*>(memory);
        c->updater = getpid();
        return c;
    }();
    return counters;
}

const char* Setting(const char* name);

// Before the updater starts a child: the counters must be shared from the start.
__attribute__((constructor)) void MakeCounters() {
    (void)Shared();
}

__attribute__((destructor)) void WriteCount() {
    const char* path = Setting("INKFLASH_HOSTILE_COUNT");
    if (*path == '\0' || getpid() != Shared()->updater) return;
    FILE* out = std::fopen(path, "w");
    if (out == nullptr) return;
    std::fprintf(out, "%lld %lld %d\n", Shared()->bytesRead.load(), Shared()->readTwice.load(),
                 Shared()->acted.load() ? 1 : 0);
    std::fclose(out);
}

void Count(off_t position, ssize_t n) {
    Shared()->bytesRead += n;
    for (off_t at = position; at < position + n; ++at) {
        if (static_cast<size_t>(at) >= kCountedBytes) break;
        const auto bit = static_cast<unsigned char>(1u << (at % 8));
        if (Shared()->seen[at / 8].fetch_or(bit) & bit) ++Shared()->readTwice;
    }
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

// The one act of "kill-reader", "kill-idle", "hang", "remove" and "fifo", once started.
bool ActsNow(const char* how) {
    return Does(how) && Started() && !Shared()->acted.exchange(true);
}

bool PathNamesTheFile(const char* path) {
    const char* suffix = Setting("INKFLASH_HOSTILE_FILE");
    const size_t length = std::strlen(suffix);
    const size_t n = std::strlen(path);
    return length > 0 && n >= length && std::strcmp(path + n - length, suffix) == 0;
}

void KillFirstChild() {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", int(getpid()), int(getpid()));
    FILE* children = std::fopen(path, "r");
    int child = 0;
    if (children == nullptr || std::fscanf(children, "%d", &child) != 1) std::abort();
    std::fclose(children);
    (void)kill(child, SIGKILL);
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

void OverwriteOnce(int fd) {
    if (!Does("overwrite") || !Started() || Shared()->overwritten.exchange(true)) return;
    const int with = open(Setting("INKFLASH_HOSTILE_WITH"), O_RDONLY);
    if (with < 0) std::abort();
    const int out = open(OpenedPath(fd).c_str(), O_WRONLY);
    char buffer[65536];
    off_t at = 0;
    for (ssize_t got; (got = RealPread()(with, buffer, sizeof buffer, at)) > 0; at += got) {
        if (pwrite(out, buffer, static_cast<size_t>(got), at) != got) std::abort();
    }
    if (out < 0 || ftruncate(out, at) != 0) std::abort();
    close(out);
    close(with);
}

void SymlinkOnce(int fd) {
    if (!Does("symlink") || !Started() || Shared()->overwritten.exchange(true)) return;
    const std::string path = OpenedPath(fd);
    if (unlink(path.c_str()) != 0 || symlink(Setting("INKFLASH_HOSTILE_WITH"), path.c_str()) != 0)
        std::abort();
}

// The bytes the reader asked for, from the forged file when the card serves them.
void Serve(void* buffer, ssize_t n, off_t position, bool started) {
    if (!Serves() || !started || n <= 0) return;
    const int with = open(Setting("INKFLASH_HOSTILE_WITH"), O_RDONLY);
    if (with < 0) std::abort();
    (void)RealPread()(with, buffer, static_cast<size_t>(n), position);
    close(with);
}

int& EioDescriptor();

ssize_t Hostile(int fd, void* buffer, size_t count, off_t position, bool positioned) {
    if (!NamesTheFile(fd)) {
        if (positioned) return RealPread()(fd, buffer, count, position);
        using ReadFunction = ssize_t (*)(int, void*, size_t);
        static auto real = reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "read"));
        return real(fd, buffer, count);
    }
    OverwriteOnce(fd);
    SymlinkOnce(fd);
    const bool started = Started();
    if (fd == EioDescriptor()) {
        errno = EIO;
        return -1;
    }
    if (getpid() != Shared()->updater && ActsNow("kill-reader")) (void)kill(getpid(), SIGKILL);
    if (getpid() != Shared()->updater && ActsNow("hang")) {
        for (;;) pause();
    }
    if (getpid() == Shared()->updater && ActsNow("kill-hasher")) KillFirstChild();
    if (!positioned) position = lseek(fd, 0, SEEK_CUR);
    const ssize_t n = RealPread()(fd, buffer, count, position);
    if (n > 0 && !positioned) (void)lseek(fd, position + n, SEEK_SET);
    Serve(buffer, n, position, started);
    if (n > 0) Count(position, n);
    return n;
}

using OpenFunction = int (*)(const char*, int, ...);

// "eio": the descriptor opened once started (the child processes share it).
int& EioDescriptor() {
    static int fd = -1;
    return fd;
}

int HostileOpen(const char* name, const char* path, int flags, mode_t mode) {
    static auto real = reinterpret_cast<OpenFunction>(dlsym(RTLD_NEXT, name));
    if (!PathNamesTheFile(path) && getpid() == Shared()->updater && ActsNow("kill-idle")) {
        KillFirstChild();
    }
    if (PathNamesTheFile(path)) {
        if (Does("read-only") && (flags & O_ACCMODE) != O_RDONLY) {
            errno = EROFS;
            return -1;
        }
        if (ActsNow("remove") || ActsNow("fifo")) {
            if (unlink(path) != 0) std::abort();
            if (Does("fifo") && mkfifo(path, 0644) != 0) std::abort();
        }
    }
    const int fd = real(path, flags, mode);
    if (fd >= 0 && PathNamesTheFile(path) && Does("eio") && Started()) EioDescriptor() = fd;
    return fd;
}

mode_t ModeOf(int flags, va_list arguments) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
               ? static_cast<mode_t>(va_arg(arguments, int))
               : 0;
}

}  // namespace

// Under their own names: with large-file names the headers make open open64.
extern "C" int HostileOpenHook(const char* path, int flags, ...) __asm__("open");
extern "C" int HostileOpen64Hook(const char* path, int flags, ...) __asm__("open64");

extern "C" int HostileOpenHook(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    return HostileOpen("open", path, flags, mode);
}

extern "C" int HostileOpen64Hook(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = ModeOf(flags, arguments);
    va_end(arguments);
    return HostileOpen("open64", path, flags, mode);
}

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    return Hostile(fd, buffer, count, 0, false);
}

// The programs are built with large-file names: their pread is pread64.
extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off_t position) {
    return Hostile(fd, buffer, count, position, true);
}
