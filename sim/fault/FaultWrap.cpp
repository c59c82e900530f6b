// Link-time wrappers (-Wl,--wrap=...) around the descriptor calls. With 64-bit
// offsets glibc names open and lseek open64 and lseek64; both spellings are
// wrapped so the same library serves every build.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "FaultInjector.h"

using inkflash::fault::Op;
namespace engine = inkflash::fault::engine;

extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
off64_t __real_lseek(int fd, off64_t offset, int whence);
off64_t __real_lseek64(int fd, off64_t offset, int whence);
ssize_t __real_read(int fd, void* bytes, size_t count);
ssize_t __real_write(int fd, const void* bytes, size_t count);
int __real_close(int fd);
}

namespace {

int64_t PositionOf(int fd) {
    return __real_lseek64(fd, 0, SEEK_CUR);
}

template <typename RealOpen>
int WrappedOpen(RealOpen real, const char* path, int flags, mode_t mode) {
    const engine::Decision decision = engine::DecideOpen(path);
    if (decision.rule != nullptr) {
        engine::Record(-1, path, Op::Open, -1, 0, -1, true);
        errno = decision.rule->error;
        return -1;
    }
    const int fd = real(path, flags, mode);
    engine::Opened(path, fd);
    engine::Record(fd, path, Op::Open, -1, 0, fd, false);
    return fd;
}

mode_t ModeOf(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
               ? static_cast<mode_t>(va_arg(args, int))
               : 0;
}

// Seek, read and write on a watched descriptor: the rule decides before the
// real call (a failure replaces it); a corrupting rule changes what a read
// delivered.
template <typename RealCall>
int64_t Positioned(int fd, Op op, int64_t count, void* delivered, RealCall real) {
    if (!engine::Watched(fd)) return real();
    const int64_t before = PositionOf(fd);
    const engine::Decision decision = engine::Decide(fd, op, before, count);
    const bool corrupts = decision.rule != nullptr && op == Op::Read &&
                          decision.rule->effect == inkflash::fault::Effect::Corrupt;
    if (decision.rule != nullptr && !corrupts) {
        engine::Record(fd, nullptr, op, before, count, -1, true);
        errno = decision.rule->error;
        return -1;
    }
    const int64_t result = real();
    if (corrupts) {
        auto* bytes = static_cast<unsigned char*>(delivered);
        for (int64_t i = 0; i < result; ++i) bytes[i] = static_cast<unsigned char>(~bytes[i]);
    }
    engine::Record(fd, nullptr, op, before, count, result, corrupts);
    return result;
}

}  // namespace

extern "C" {

int __wrap_open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    return WrappedOpen([](const char* p, int f, mode_t m) { return __real_open(p, f, m); }, path,
                       flags, mode);
}

int __wrap_open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    return WrappedOpen([](const char* p, int f, mode_t m) { return __real_open64(p, f, m); }, path,
                       flags, mode);
}

off64_t __wrap_lseek(int fd, off64_t offset, int whence) {
    return Positioned(fd, Op::Seek, offset, nullptr,
                      [&] { return int64_t{__real_lseek(fd, offset, whence)}; });
}

off64_t __wrap_lseek64(int fd, off64_t offset, int whence) {
    return Positioned(fd, Op::Seek, offset, nullptr,
                      [&] { return int64_t{__real_lseek64(fd, offset, whence)}; });
}

ssize_t __wrap_read(int fd, void* bytes, size_t count) {
    return static_cast<ssize_t>(Positioned(fd, Op::Read, static_cast<int64_t>(count), bytes, [&] {
        return static_cast<int64_t>(__real_read(fd, bytes, count));
    }));
}

ssize_t __wrap_write(int fd, const void* bytes, size_t count) {
    return static_cast<ssize_t>(
        Positioned(fd, Op::Write, static_cast<int64_t>(count), nullptr,
                   [&] { return static_cast<int64_t>(__real_write(fd, bytes, count)); }));
}

int __wrap_close(int fd) {
    if (!engine::Watched(fd)) return __real_close(fd);
    const engine::Decision decision = engine::Decide(fd, Op::Close, -1, 0);
    engine::Record(fd, nullptr, Op::Close, -1, 0, decision.rule != nullptr ? -1 : 0,
                   decision.rule != nullptr);
    engine::Closing(fd);
    // The descriptor is released either way, as close(2) does on EIO.
    const int result = __real_close(fd);
    if (decision.rule != nullptr) {
        errno = decision.rule->error;
        return -1;
    }
    return result;
}

}  // extern "C"
