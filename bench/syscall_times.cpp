// Preload for the benchmarks' breakdown of a whole run: the calls that move
// an image's bytes (read, write, pread64, pwrite64, fsync, fdatasync,
// posix_fadvise, sync, system), counted and timed per call and per file
// they reach, from the program's own calls (the C library's internal ones,
// stdio's refills among them, are not seen). At the process's end it appends
// to the file named by INKFLASH_SYSCALL_TIMES one line per phase, call and file:
//
//   PROGRAM PHASE CALL FILE COUNT SECONDS FIRST LAST
//
// PHASE: the flushes (fsync, fdatasync) the process made before the call,
// which part an image's writes from its check and the record. FIRST and
// LAST: seconds from the process's start to the first call's start and the
// last one's end; and one line "PROGRAM 0 process - 1 SECONDS 0 SECONDS" for
// the whole process. Built without sanitizers (see fake_eink_preload).
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

const double kStart = Now();

struct Tally {
    int phase;
    const char* call;
    char file[96];
    long count;
    double seconds;
    double first;
    double last;
};

constexpr int kTallies = 64;
Tally g_tallies[kTallies];
int g_used = 0;
int g_phase = 0;

void FileOf(int fd, char* name, size_t size) {
    if (fd < 0) {
        std::snprintf(name, size, "-");
        return;
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, name, size - 1);
    name[n > 0 ? n : 0] = '\0';
    if (n <= 0) std::snprintf(name, size, "fd%d", fd);
    // Pipes and sockets by kind only: one line for all of them.
    if (std::strncmp(name, "pipe:", 5) == 0) name[4] = '\0';
}

// The path of an fd, cached per number while the same file is open there
// (stdio closes its files with calls that are not seen here).
constexpr int kCachedFds = 64;
struct CachedName {
    dev_t device;
    ino_t inode;
    char name[96];
};
CachedName g_fdNames[kCachedFds];

const char* NameOf(int fd) {
    static char other[96];
    struct stat st {};
    if (fd < 0 || fd >= kCachedFds || fstat(fd, &st) != 0) {
        FileOf(fd, other, sizeof other);
        return other;
    }
    CachedName& cached = g_fdNames[fd];
    if (cached.name[0] == '\0' || cached.device != st.st_dev || cached.inode != st.st_ino) {
        FileOf(fd, cached.name, sizeof cached.name);
        cached.device = st.st_dev;
        cached.inode = st.st_ino;
    }
    return cached.name;
}

void Count(const char* call, const char* file, double started, double ended) {
    for (int i = 0; i < g_used; ++i) {
        Tally& t = g_tallies[i];
        if (t.phase == g_phase && t.call == call && std::strcmp(t.file, file) == 0) {
            ++t.count;
            t.seconds += ended - started;
            t.last = ended - kStart;
            return;
        }
    }
    if (g_used == kTallies) return;
    Tally& t = g_tallies[g_used++];
    t.phase = g_phase;
    t.call = call;
    std::snprintf(t.file, sizeof t.file, "%s", file);
    t.count = 1;
    t.seconds = ended - started;
    t.first = started - kStart;
    t.last = ended - kStart;
}

template <typename Fn>
Fn Next(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) std::abort();
    return reinterpret_cast<Fn>(symbol);
}

// Times one call of the next definition of NAME on FD.
#define TIMED(NAME, FD, TYPE, ...)              \
    static const auto next = Next<TYPE>(#NAME); \
    const char* file = NameOf(FD);              \
    const double started = Now();               \
    const auto result = next(__VA_ARGS__);      \
    Count(#NAME, file, started, Now());         \
    return result

__attribute__((destructor)) void Report() {
    const char* out = std::getenv("INKFLASH_SYSCALL_TIMES");
    if (out == nullptr) return;
    FILE* f = std::fopen(out, "a");
    if (f == nullptr) return;
    char program[PATH_MAX] = "-";
    const ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
    program[n > 0 ? n : 1] = '\0';
    const char* base = std::strrchr(program, '/');
    base = base != nullptr ? base + 1 : program;
    const double alive = Now() - kStart;
    std::fprintf(f, "%s 0 process - 1 %.6f 0 %.6f\n", base, alive, alive);
    for (int i = 0; i < g_used; ++i) {
        const Tally& t = g_tallies[i];
        std::fprintf(f, "%s %d %s %s %ld %.6f %.6f %.6f\n", base, t.phase, t.call, t.file, t.count,
                     t.seconds, t.first, t.last);
    }
    std::fclose(f);
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* bytes, size_t count) {
    TIMED(read, fd, ssize_t(*)(int, void*, size_t), fd, bytes, count);
}
ssize_t write(int fd, const void* bytes, size_t count) {
    TIMED(write, fd, ssize_t(*)(int, const void*, size_t), fd, bytes, count);
}
ssize_t pread64(int fd, void* bytes, size_t count, off64_t at) {
    TIMED(pread64, fd, ssize_t(*)(int, void*, size_t, off64_t), fd, bytes, count, at);
}
ssize_t pwrite64(int fd, const void* bytes, size_t count, off64_t at) {
    TIMED(pwrite64, fd, ssize_t(*)(int, const void*, size_t, off64_t), fd, bytes, count, at);
}
ssize_t pread(int fd, void* bytes, size_t count, off_t at) {
    TIMED(pread, fd, ssize_t(*)(int, void*, size_t, off_t), fd, bytes, count, at);
}
ssize_t pwrite(int fd, const void* bytes, size_t count, off_t at) {
    TIMED(pwrite, fd, ssize_t(*)(int, const void*, size_t, off_t), fd, bytes, count, at);
}
// A flush ends a phase.
#define FLUSH(NAME, FD)                                 \
    static const auto next = Next<int (*)(int)>(#NAME); \
    const char* file = NameOf(FD);                      \
    const double started = Now();                       \
    const int result = next(FD);                        \
    Count(#NAME, file, started, Now());                 \
    ++g_phase;                                          \
    return result

int fsync(int fd) {
    FLUSH(fsync, fd);
}
int fdatasync(int fd) {
    FLUSH(fdatasync, fd);
}
int posix_fadvise(int fd, off_t at, off_t count, int advice) {
    TIMED(posix_fadvise, fd, int (*)(int, off_t, off_t, int), fd, at, count, advice);
}
int posix_fadvise64(int fd, off64_t at, off64_t count, int advice) {
    TIMED(posix_fadvise64, fd, int (*)(int, off64_t, off64_t, int), fd, at, count, advice);
}
void sync() {
    static const auto next = Next<void (*)()>("sync");
    const double started = Now();
    next();
    Count("sync", "-", started, Now());
}
int system(const char* command) {
    TIMED(system, -1, int (*)(const char*), command);
}

}  // extern "C"
