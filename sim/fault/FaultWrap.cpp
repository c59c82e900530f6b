// Link-time wrappers (-Wl,--wrap=...) around the descriptor calls. With 64-bit
// offsets glibc names open, lseek, pread, pwrite and posix_fadvise open64,
// lseek64, pread64, pwrite64 and posix_fadvise64; both spellings are wrapped so
// the same library serves every build.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "fault/FaultInjector.h"

using inkflash::fault::Effect;
using inkflash::fault::Op;
namespace engine = inkflash::fault::engine;

extern "C" {
// The linker binds the __real_ names to the C library's functions. Code here calls these, since a
// plain call to a wrapped name would come back to the wrappers.
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
off64_t __real_lseek(int fd, off64_t offset, int whence);
off64_t __real_lseek64(int fd, off64_t offset, int whence);
ssize_t __real_read(int fd, void* bytes, size_t count);
ssize_t __real_write(int fd, const void* bytes, size_t count);
// The plain names take the C library's own offset type, 32 bits on armhf.
ssize_t __real_pread(int fd, void* bytes, size_t count, __off_t position);
ssize_t __real_pread64(int fd, void* bytes, size_t count, off64_t position);
ssize_t __real_pwrite(int fd, const void* bytes, size_t count, __off_t position);
ssize_t __real_pwrite64(int fd, const void* bytes, size_t count, off64_t position);
int __real_close(int fd);
int __real_fsync(int fd);
int __real_fdatasync(int fd);
int __real_posix_fadvise(int fd, off_t offset, off_t length, int advice);
int __real_posix_fadvise64(int fd, off64_t offset, off64_t length, int advice);
}

namespace {

int64_t PositionOf(int fd) {
    // Asks the real lseek64, so the query is neither matched by a seek rule nor recorded. A
    // descriptor that cannot seek gives -1.
    return __real_lseek64(fd, 0, SEEK_CUR);
}

template <typename RealOpen>
int WrappedOpen(RealOpen real, const char* path, int flags, mode_t mode) {
    // No check for a watched path is needed first: for other paths the decision is empty and
    // Record drops the entry.
    const engine::Decision decision = engine::DecideOpen(path);
    if (decision.rule != nullptr) {
        engine::Record(-1, path, Op::Open, -1, 0, -1, true);
        errno = decision.rule->error;
        return -1;
    }
    const int fd = real(path, flags, mode);
    engine::Record(fd, path, Op::Open, -1, 0, fd, false);
    return fd;
}

mode_t ModeOf(int flags, va_list args) {
    // The caller passes a mode only with these flags, and reading an argument that was not passed
    // is undefined. O_TMPFILE has several bits, one shared with O_DIRECTORY, so all of them are
    // compared.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
               ? static_cast<mode_t>(va_arg(args, int))
               : 0;
}

// The power fails instead of this call: the board is gone, and so is the process.
void PowerFailsIf(const engine::Decision& decision) {
    if (!decision.powerCut) return;
    // The medium is rolled back before the process ends. _exit runs no exit handlers and flushes
    // no stdio buffers, so no late write follows the cut.
    engine::LoseVolatileState();
    _exit(inkflash::fault::kPowerCutStatus);
}

bool Fails(const engine::Decision& decision) {
    // The other effects let the real call happen and act on its data afterwards, or not at all.
    return decision.rule != nullptr && decision.rule->effect == Effect::Fail;
}

int64_t Failed(int fd, Op op, int64_t position, int64_t count, int error, bool injected) {
    engine::Record(fd, nullptr, op, position, count, -1, injected);
    // Set after Record, whose stat calls may change errno.
    errno = error;
    return -1;
}

// How many of `count` bytes from `position` lie on the device.
int64_t WithinDevice(int fd, int64_t position, int64_t count) {
    const int64_t size = engine::DeviceSize(fd);
    if (size < 0) return count;
    // On a device of 1000 bytes, 20 bytes from 990 give 10, and from 1000 on nothing fits.
    return position >= size ? 0 : std::min(count, size - position);
}

// A write or read at `position`: at the descriptor's own position (write,
// read), or at an explicit one that leaves it where it is (pwrite, pread).
template <typename RealWrite>
int64_t Written(int fd, const void* bytes, int64_t count, int64_t position, RealWrite real) {
    const engine::Decision decision = engine::Decide(fd, Op::Write, position, count);
    // Checked before anything reaches the device, so the write at which the power fails leaves no
    // bytes behind.
    PowerFailsIf(decision);
    if (Fails(decision)) return Failed(fd, Op::Write, position, count, decision.rule->error, true);
    const int64_t fits = WithinDevice(fd, position, count);
    // A write of 0 bytes is no error at the end of the device and goes on to the real call.
    if (fits == 0 && count > 0) return Failed(fd, Op::Write, position, count, ENOSPC, false);
    // Has to come before the real write, which destroys the bytes to be kept. Only the part that
    // fits is saved.
    engine::WillWrite(fd, position, fits);
    const int64_t result = real(bytes, fits, position);
    // Uses the real result and not `fits`: after a short write the bytes beyond it never reached
    // the medium and must not be modelled as written.
    if (result > 0) engine::Wrote(fd, decision.rule, position, bytes, result);
    // Logs the count asked for, so a write shortened by the device's end shows as a result smaller
    // than count.
    engine::Record(fd, nullptr, Op::Write, position, count, result, decision.rule != nullptr);
    return result;
}

template <typename RealRead>
int64_t ReadBack(int fd, void* bytes, int64_t count, int64_t position, RealRead real) {
    const engine::Decision decision = engine::Decide(fd, Op::Read, position, count);
    if (Fails(decision)) return Failed(fd, Op::Read, position, count, decision.rule->error, true);
    const int64_t fits = WithinDevice(fd, position, count);
    // At or past the modelled end the read gives 0 as at end of file, even if the file behind the
    // path is longer.
    const int64_t result = fits == 0 ? 0 : real(bytes, fits, position);
    // Cached bytes are put in before the inversion below, so Corrupt inverts what the program
    // would otherwise have received.
    if (result > 0) engine::WasRead(fd, position, bytes, result);
    const bool corrupts = decision.rule != nullptr && decision.rule->effect == Effect::Corrupt;
    if (corrupts) {
        auto* delivered = static_cast<unsigned char*>(bytes);
        // A result of 0 or -1 makes no pass, so a failed read leaves the buffer alone.
        for (int64_t i = 0; i < result; ++i)
            delivered[i] = static_cast<unsigned char>(~delivered[i]);
    }
    engine::Record(fd, nullptr, Op::Read, position, count, result, corrupts);
    return result;
}

// The calls that move the descriptor's position, and the positioned ones.
int64_t WrittenHere(int fd, const void* bytes, int64_t count) {
    // The position is fetched only for rules and model. The lambda ignores it, as the real write
    // uses and advances the descriptor's own.
    return Written(fd, bytes, count, PositionOf(fd), [fd](const void* b, int64_t n, int64_t) {
        return int64_t{__real_write(fd, b, static_cast<size_t>(n))};
    });
}

int64_t WrittenAt(int fd, const void* bytes, int64_t count, int64_t position) {
    // pwrite64 takes the position explicitly and leaves the descriptor's own unchanged.
    return Written(fd, bytes, count, position, [fd](const void* b, int64_t n, int64_t at) {
        return int64_t{__real_pwrite64(fd, b, static_cast<size_t>(n), at)};
    });
}

int64_t ReadHere(int fd, void* bytes, int64_t count) {
    return ReadBack(fd, bytes, count, PositionOf(fd), [fd](void* b, int64_t n, int64_t) {
        return int64_t{__real_read(fd, b, static_cast<size_t>(n))};
    });
}

int64_t ReadAt(int fd, void* bytes, int64_t count, int64_t position) {
    return ReadBack(fd, bytes, count, position, [fd](void* b, int64_t n, int64_t at) {
        return int64_t{__real_pread64(fd, b, static_cast<size_t>(n), at)};
    });
}

template <typename RealSeek>
int64_t Seeked(int fd, int64_t offset, int whence, RealSeek real) {
    // Taken before the seek, for the record and as the base of SEEK_CUR.
    const int64_t position = PositionOf(fd);
    const engine::Decision decision = engine::Decide(fd, Op::Seek, position, offset);
    if (Fails(decision)) return Failed(fd, Op::Seek, position, offset, decision.rule->error, true);
    const int64_t size = engine::DeviceSize(fd);
    int64_t result;
    if (size < 0) {
        result = real(fd, offset, whence);
    } else {
        // SEEK_END counts from the modelled size, not from the file's. With 1000 bytes, SEEK_END
        // with -100 gives 900, offset 0 gives 1000, which is allowed, and offset 1 gives 1001 and
        // EINVAL.
        const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? position : size;
        const int64_t target = base + offset;
        if (target < 0 || target > size)
            return Failed(fd, Op::Seek, position, offset, EINVAL, false);
        // The target is already absolute, hence SEEK_SET whatever the caller passed.
        result = real(fd, target, SEEK_SET);
    }
    engine::Record(fd, nullptr, Op::Seek, position, offset, result, false);
    return result;
}

template <typename RealFlush>
int Flushed(int fd, RealFlush real) {
    if (!engine::Watched(fd)) return real(fd);
    const engine::Decision decision = engine::Decide(fd, Op::Flush, -1, 0);
    // The cut comes in place of the flush, so the writes it would have made durable are lost.
    PowerFailsIf(decision);
    if (Fails(decision))
        return static_cast<int>(Failed(fd, Op::Flush, -1, 0, decision.rule->error, true));
    const int result = real(fd);
    // Only a flush that succeeded makes writes durable; after a failed or injected one they stay
    // volatile and a later cut still loses them.
    if (result == 0) engine::Flushed(fd);
    engine::Record(fd, nullptr, Op::Flush, -1, 0, result, false);
    return result;
}

// posix_fadvise gives its error as the result, not through errno.
template <typename RealAdvise>
int Advised(int fd, int64_t offset, int64_t length, int advice, RealAdvise real) {
    // Other advice does not drop pages, so it is passed on without a rule check or a record.
    if (!engine::Watched(fd) || advice != POSIX_FADV_DONTNEED) {
        return real(fd, offset, length, advice);
    }
    const engine::Decision decision = engine::Decide(fd, Op::DropCache, offset, length);
    if (Fails(decision)) {
        // The recorded result is the positive error number, the same value the caller gets.
        engine::Record(fd, nullptr, Op::DropCache, offset, length, decision.rule->error, true);
        return decision.rule->error;
    }
    const int result = real(fd, offset, length, advice);
    // The model forgets its clean bytes only when the real call accepted the advice; from then on
    // reads there show the medium.
    if (result == 0) engine::DroppedFromCache(fd, offset, length);
    engine::Record(fd, nullptr, Op::DropCache, offset, length, result, false);
    return result;
}

}  // namespace

namespace inkflash::fault::engine {

std::string ReadThrough(const std::string& path, int64_t position, int64_t count) {
    std::string bytes(static_cast<size_t>(count), '\0');
    // Opens a descriptor of its own, so the program's descriptors keep their positions.
    const int fd = __real_open64(path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    const ssize_t got = __real_pread64(fd, &bytes[0], bytes.size(), position);
    __real_close(fd);
    // Cuts the buffer to what was read: 100 bytes asked for 30 before the end of the file give a
    // string of 30, and an error gives an empty one.
    bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return bytes;
}

bool WriteThrough(const std::string& path, int64_t position, const std::string& bytes) {
    // Without O_CREAT and O_TRUNC a missing path is reported as false, and the bytes around the
    // written range survive.
    const int fd = __real_open64(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    const ssize_t done = __real_pwrite64(fd, bytes.data(), bytes.size(), position);
    __real_close(fd);
    // A short write counts as failure, though the bytes already written stay.
    return done == static_cast<ssize_t>(bytes.size());
}

}  // namespace inkflash::fault::engine

extern "C" {

int __wrap_open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    // The lambda gives the variadic function a fixed signature. The mode is passed on every time;
    // open ignores it unless the flags create a file.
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
    // Unwatched descriptors go to the function of the same spelling, with the arguments untouched.
    if (!engine::Watched(fd)) return __real_lseek(fd, offset, whence);
    return Seeked(fd, offset, whence,
                  [](int f, int64_t o, int w) { return int64_t{__real_lseek(f, o, w)}; });
}

off64_t __wrap_lseek64(int fd, off64_t offset, int whence) {
    if (!engine::Watched(fd)) return __real_lseek64(fd, offset, whence);
    return Seeked(fd, offset, whence,
                  [](int f, int64_t o, int w) { return int64_t{__real_lseek64(f, o, w)}; });
}

ssize_t __wrap_read(int fd, void* bytes, size_t count) {
    if (!engine::Watched(fd)) return __real_read(fd, bytes, count);
    return static_cast<ssize_t>(ReadHere(fd, bytes, static_cast<int64_t>(count)));
}

ssize_t __wrap_write(int fd, const void* bytes, size_t count) {
    if (!engine::Watched(fd)) return __real_write(fd, bytes, count);
    return static_cast<ssize_t>(WrittenHere(fd, bytes, static_cast<int64_t>(count)));
}

ssize_t __wrap_pread(int fd, void* bytes, size_t count, __off_t position) {
    if (!engine::Watched(fd)) return __real_pread(fd, bytes, count, position);
    // The narrower offset widens to int64_t here, so both spellings share one path through the
    // model.
    return static_cast<ssize_t>(ReadAt(fd, bytes, static_cast<int64_t>(count), position));
}

ssize_t __wrap_pread64(int fd, void* bytes, size_t count, off64_t position) {
    if (!engine::Watched(fd)) return __real_pread64(fd, bytes, count, position);
    return static_cast<ssize_t>(ReadAt(fd, bytes, static_cast<int64_t>(count), position));
}

ssize_t __wrap_pwrite(int fd, const void* bytes, size_t count, __off_t position) {
    if (!engine::Watched(fd)) return __real_pwrite(fd, bytes, count, position);
    return static_cast<ssize_t>(WrittenAt(fd, bytes, static_cast<int64_t>(count), position));
}

ssize_t __wrap_pwrite64(int fd, const void* bytes, size_t count, off64_t position) {
    if (!engine::Watched(fd)) return __real_pwrite64(fd, bytes, count, position);
    return static_cast<ssize_t>(WrittenAt(fd, bytes, static_cast<int64_t>(count), position));
}

int __wrap_fsync(int fd) {
    // fsync and fdatasync are the same Op::Flush, so an nth rule and the power events count them
    // together.
    return Flushed(fd, __real_fsync);
}

int __wrap_fdatasync(int fd) {
    return Flushed(fd, __real_fdatasync);
}

int __wrap_posix_fadvise(int fd, off_t offset, off_t length, int advice) {
    return Advised(fd, offset, length, advice, [](int f, int64_t o, int64_t l, int a) {
        // The engine works in 64 bits; the casts return to the off_t values this wrapper was
        // given.
        return __real_posix_fadvise(f, static_cast<off_t>(o), static_cast<off_t>(l), a);
    });
}

int __wrap_posix_fadvise64(int fd, off64_t offset, off64_t length, int advice) {
    return Advised(fd, offset, length, advice, [](int f, int64_t o, int64_t l, int a) {
        return __real_posix_fadvise64(f, o, l, a);
    });
}

int __wrap_close(int fd) {
    if (!engine::Watched(fd)) return __real_close(fd);
    const engine::Decision decision = engine::Decide(fd, Op::Close, -1, 0);
    // Decided and recorded before the real close, because afterwards the descriptor can no longer
    // be resolved to its path. The result is therefore logged from the rule alone.
    engine::Record(fd, nullptr, Op::Close, -1, 0, decision.rule != nullptr ? -1 : 0,
                   decision.rule != nullptr);
    // The descriptor is released either way, as close(2) does on EIO.
    const int result = __real_close(fd);
    if (decision.rule != nullptr) {
        // Set after the real close, which may change errno itself.
        errno = decision.rule->error;
        return -1;
    }
    return result;
}

}  // extern "C"
