// Indexes one package the way the updater does and prints, on one line:
//
//   SECONDS_PER_INDEX READER_BYTES KERNEL_BYTES
//
// SECONDS_PER_INDEX: the median over ROUNDS of fopen, Init and fclose, each
// round timing ITERATIONS of them. READER_BYTES: what the reader took from
// the stream (an unbuffered counting stream, so each fread is seen as asked).
// KERNEL_BYTES: what the read calls of a plain fopen stream delivered, stdio's
// buffer fills included (rchar of /proc/self/io).
//
//   index_bench PACKAGE [ITERATIONS [ROUNDS]]
//
// The reader's console lines go to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "package/UpdatePackageInfoGetter.h"

namespace {

[[noreturn]] void Fail(const char* what, const char* path) {
    std::fprintf(stderr, "index_bench: %s %s\n", what, path);
    std::exit(1);
}

// A read stream over a descriptor that counts the bytes handed out.
struct CountingFile {
    int fd;
    off64_t position = 0;
    long long bytes = 0;

    static ssize_t Read(void* cookie, char* into, size_t size) {
        auto* self = static_cast<CountingFile*>(cookie);
        const ssize_t got = pread(self->fd, into, size, self->position);
        if (got > 0) {
            self->position += got;
            self->bytes += got;
        }
        return got;
    }

    static int Seek(void* cookie, off64_t* offset, int whence) {
        auto* self = static_cast<CountingFile*>(cookie);
        const off64_t base = whence == SEEK_SET   ? 0
                             : whence == SEEK_CUR ? self->position
                                                  : lseek(self->fd, 0, SEEK_END);
        if (base < 0 || base + *offset < 0) return -1;
        self->position = base + *offset;
        *offset = self->position;
        return 0;
    }
};

long long ReaderBytes(const char* path) {
    CountingFile file{open(path, O_RDONLY)};
    if (file.fd < 0) Fail("cannot open", path);
    cookie_io_functions_t io = {};
    io.read = &CountingFile::Read;
    io.seek = &CountingFile::Seek;
    FILE* stream = fopencookie(&file, "r", io);
    if (stream == nullptr) Fail("cannot make a stream on", path);
    setvbuf(stream, nullptr, _IONBF, 0);
    UpdatePackageInfoGetter getter;
    (void)getter.Init(stream);
    std::fclose(stream);
    close(file.fd);
    return file.bytes;
}

long long ReadChars() {
    FILE* io = std::fopen("/proc/self/io", "r");
    long long value = -1;
    char key[32];
    long long number = 0;
    while (io != nullptr && std::fscanf(io, "%31[^:]: %lld\n", key, &number) == 2) {
        if (std::strcmp(key, "rchar") == 0) value = number;
    }
    if (io != nullptr) std::fclose(io);
    return value;
}

// The package is opened as the updater opens it.
void IndexOnce(const char* path) {
    FILE* stream = std::fopen(path, "r+");
    if (stream == nullptr) Fail("cannot open", path);
    UpdatePackageInfoGetter getter;
    (void)getter.Init(stream);
    std::fclose(stream);
}

long long KernelBytes(const char* path) {
    std::fflush(stdout);
    const long long before = ReadChars();
    IndexOnce(path);
    const long long after = ReadChars();
    // The read of /proc/self/io itself is counted in `after`; take it out.
    const long long probe = ReadChars() - after;
    return after - before - probe;
}

double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double SecondsPerIndex(const char* path, int iterations, int rounds) {
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        const double start = Now();
        for (int i = 0; i < iterations; ++i) IndexOnce(path);
        std::fflush(stdout);
        times.push_back((Now() - start) / iterations);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: index_bench PACKAGE [ITERATIONS [ROUNDS]]\n");
        return 2;
    }
    const char* path = argv[1];
    const int iterations = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;

    const int console = dup(1);
    if (console < 0 || !std::freopen("/dev/null", "w", stdout)) Fail("cannot silence", "stdout");
    const long long readerBytes = ReaderBytes(path);
    const long long kernelBytes = KernelBytes(path);
    const double seconds = SecondsPerIndex(path, iterations, rounds);
    dprintf(console, "%.9f %lld %lld\n", seconds, readerBytes, kernelBytes);
    return 0;
}
