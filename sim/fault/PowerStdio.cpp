// stdio on a modelled device, for the preloaded power model. glibc's streams
// write through the C library's own entry points, past any preload, so a
// stream that fopen, fopen64 or fdopen opens on a modelled device is made
// here instead: a stream of the same descriptor whose buffer goes out through
// the model's write (and comes in through its read), so that everything it
// writes, fflush and fclose included, is journalled as the device receives
// it; fileno gives its descriptor, for fsync. A stream that stdio made on
// something else and whose descriptor came to name a device later (stdout
// after dup2, freopen onto the device) cannot be followed: its writes are
// refused, noted as unmodelled, and what it still holds is dropped.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "fault/PowerPreload.h"

namespace inkflash::fault::preload {
namespace {

using FopenFn = FILE* (*)(const char*, const char*);
using FreopenFn = FILE* (*)(const char*, const char*, FILE*);
using FdopenFn = FILE* (*)(int, const char*);
using StreamFn = int (*)(FILE*);
using FwriteFn = size_t (*)(const void*, size_t, size_t, FILE*);
using FputsFn = int (*)(const char*, FILE*);
using PutsFn = int (*)(const char*);
using FputcFn = int (*)(int, FILE*);
using PutcharFn = int (*)(int);
using OverflowFn = int (*)(FILE*, int);
using VfprintfFn = int (*)(FILE*, const char*, va_list);
using VfprintfChkFn = int (*)(FILE*, int, const char*, va_list);
using VdprintfFn = int (*)(int, const char*, va_list);
using VdprintfChkFn = int (*)(int, int, const char*, va_list);

FopenFn g_fopen, g_fopen64;
FreopenFn g_freopen, g_freopen64;
FdopenFn g_fdopen;
StreamFn g_fflush, g_fflush_unlocked, g_fclose;
FwriteFn g_fwrite, g_fwrite_unlocked;
FputsFn g_fputs, g_fputs_unlocked;
PutsFn g_puts;
FputcFn g_fputc, g_putc, g_fputc_unlocked, g_putc_unlocked;
OverflowFn g_overflow;
PutcharFn g_putchar, g_putchar_unlocked;
VfprintfFn g_vfprintf;
VfprintfChkFn g_vfprintf_chk;
VdprintfFn g_vdprintf;
VdprintfChkFn g_vdprintf_chk;

// The streams made here; every other stream is stdio's own.
std::mutex g_lock;
std::set<FILE*>& OwnStreams() {
    static std::set<FILE*>* streams = new std::set<FILE*>;
    return *streams;
}

bool Own(FILE* stream) {
    const std::lock_guard<std::mutex> hold(g_lock);
    return OwnStreams().count(stream) > 0;
}

ssize_t StreamRead(void* cookie, char* bytes, size_t count) {
    return ModelledRead(*static_cast<int*>(cookie), bytes, count, 0, false);
}

// As stdio writes a buffer out: until all of it is written or a write fails.
ssize_t StreamWrite(void* cookie, const char* bytes, size_t count) {
    const int fd = *static_cast<int*>(cookie);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ModelledWrite(fd, bytes + done, count - done, 0, false);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int StreamSeek(void* cookie, off64_t* position, int whence) {
    const off64_t at = lseek64(*static_cast<int*>(cookie), *position, whence);
    if (at < 0) return -1;
    *position = at;
    return 0;
}

int StreamClose(void* cookie) {
    const int fd = *static_cast<int*>(cookie);
    delete static_cast<int*>(cookie);
    return close(fd);
}

// A stream of `fd` whose bytes pass the model. The stream owns `fd`.
FILE* ModelledStream(int fd, const char* mode) {
    int* cookie = new int(fd);
    FILE* stream = fopencookie(cookie, mode, {StreamRead, StreamWrite, StreamSeek, StreamClose});
    if (stream == nullptr) {
        delete cookie;
        return nullptr;
    }
    // A made stream has no descriptor of its own; fileno gives this one.
    stream->_fileno = fd;
    const std::lock_guard<std::mutex> hold(g_lock);
    OwnStreams().insert(stream);
    return stream;
}

// stdio opened `stream` on a modelled device: the same descriptor (a copy
// with its close-on-exec) under a stream of ours, stdio's closed unwritten.
FILE* Adopted(FILE* stream, const char* mode) {
    if (stream == nullptr || Modelled(fileno(stream)) == nullptr) return stream;
    const int fd = fileno(stream);
    const int command = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD;
    const int copy = fcntl(fd, command, 0);
    Real(g_fclose, "fclose")(stream);
    if (copy < 0) return nullptr;
    FILE* made = ModelledStream(copy, mode);
    if (made == nullptr) close(copy);
    return made;
}

// stdio's own stream now writing a modelled device: the call is not made.
bool Refused(FILE* stream, const char* call) {
    if (stream == nullptr || !Active() || Own(stream)) return false;
    const std::string* path = Modelled(fileno(stream));
    if (path == nullptr) return false;
    NoteUnmodelled(call, *path);
    __fpurge(stream);
    errno = ENOTSUP;
    return true;
}

// What such a stream still holds would reach the device at its flush or close.
void DropPending(FILE* stream, const char* call) {
    if (stream != nullptr && __fpending(stream) > 0) (void)Refused(stream, call);
}

void Forget(FILE* stream) {
    const std::lock_guard<std::mutex> hold(g_lock);
    OwnStreams().erase(stream);
}

int WriteFormatted(int fd, const char* text, int length) {
    if (length < 0) return length;
    const ssize_t n = StreamWrite(&fd, text, static_cast<size_t>(length));
    return n == length ? length : -1;
}

// The process ends: stdio would write out what stdout still holds.
__attribute__((destructor)) void DropPendingAtExit() {
    DropPending(stdout, "stdout at exit");
}

}  // namespace
}  // namespace inkflash::fault::preload

using namespace inkflash::fault::preload;

extern "C" {

FILE* fopen(const char* path, const char* mode) {
    return Adopted(Real(g_fopen, "fopen")(path, mode), mode);
}

FILE* fopen64(const char* path, const char* mode) {
    return Adopted(Real(g_fopen64, "fopen64")(path, mode), mode);
}

FILE* fdopen(int fd, const char* mode) {
    if (Modelled(fd) == nullptr) return Real(g_fdopen, "fdopen")(fd, mode);
    return ModelledStream(fd, mode);
}

// A stream cannot become one of ours in place: reopening onto a device is refused.
#define INKFLASH_FREOPEN(NAME, SLOT)                                                          \
    FILE* NAME(const char* path, const char* mode, FILE* stream) {                            \
        const std::string* device = path != nullptr                                           \
                                        ? ModelledPath(path)                                  \
                                        : (Own(stream) ? nullptr : Modelled(fileno(stream))); \
        if (device == nullptr) return Real(SLOT, #NAME)(path, mode, stream);                  \
        NoteUnmodelled("freopen", *device);                                                   \
        fclose(stream);                                                                       \
        errno = ENOTSUP;                                                                      \
        return nullptr;                                                                       \
    }
INKFLASH_FREOPEN(freopen, g_freopen)
INKFLASH_FREOPEN(freopen64, g_freopen64)

int fclose(FILE* stream) {
    DropPending(stream, "fclose");
    Forget(stream);
    return Real(g_fclose, "fclose")(stream);
}

int fflush(FILE* stream) {
    DropPending(stream == nullptr ? stdout : stream, "fflush");
    return Real(g_fflush, "fflush")(stream);
}

int fflush_unlocked(FILE* stream) {
    DropPending(stream == nullptr ? stdout : stream, "fflush");
    return Real(g_fflush_unlocked, "fflush_unlocked")(stream);
}

size_t fwrite(const void* bytes, size_t size, size_t count, FILE* stream) {
    if (Refused(stream, "fwrite")) return 0;
    return Real(g_fwrite, "fwrite")(bytes, size, count, stream);
}

size_t fwrite_unlocked(const void* bytes, size_t size, size_t count, FILE* stream) {
    if (Refused(stream, "fwrite")) return 0;
    return Real(g_fwrite_unlocked, "fwrite_unlocked")(bytes, size, count, stream);
}

int fputs(const char* text, FILE* stream) {
    if (Refused(stream, "fputs")) return EOF;
    return Real(g_fputs, "fputs")(text, stream);
}

int fputs_unlocked(const char* text, FILE* stream) {
    if (Refused(stream, "fputs")) return EOF;
    return Real(g_fputs_unlocked, "fputs_unlocked")(text, stream);
}

int puts(const char* text) {
    if (Refused(stdout, "puts")) return EOF;
    return Real(g_puts, "puts")(text);
}

#define INKFLASH_PUTC(NAME, SLOT, CALL)        \
    int NAME(int c, FILE* stream) {            \
        if (Refused(stream, CALL)) return EOF; \
        return Real(SLOT, #NAME)(c, stream);   \
    }
INKFLASH_PUTC(fputc, g_fputc, "fputc")
INKFLASH_PUTC(putc, g_putc, "putc")
INKFLASH_PUTC(fputc_unlocked, g_fputc_unlocked, "fputc")
INKFLASH_PUTC(putc_unlocked, g_putc_unlocked, "putc")

// Where inline putc of a full buffer goes.
int __overflow(FILE* stream, int c) {
    if (Refused(stream, "putc")) return EOF;
    return Real(g_overflow, "__overflow")(stream, c);
}

int putchar(int c) {
    if (Refused(stdout, "putchar")) return EOF;
    return Real(g_putchar, "putchar")(c);
}

int putchar_unlocked(int c) {
    if (Refused(stdout, "putchar")) return EOF;
    return Real(g_putchar_unlocked, "putchar_unlocked")(c);
}

int vfprintf(FILE* stream, const char* format, va_list args) {
    if (Refused(stream, "fprintf")) return -1;
    return Real(g_vfprintf, "vfprintf")(stream, format, args);
}

int vprintf(const char* format, va_list args) {
    if (Refused(stdout, "printf")) return -1;
    return Real(g_vfprintf, "vfprintf")(stdout, format, args);
}

int fprintf(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vfprintf(stream, format, args);
    va_end(args);
    return n;
}

int printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vprintf(format, args);
    va_end(args);
    return n;
}

// The fortified forms that programs built with _FORTIFY_SOURCE call.
int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list args) {
    if (Refused(stream, "fprintf")) return -1;
    return Real(g_vfprintf_chk, "__vfprintf_chk")(stream, flag, format, args);
}

int __vprintf_chk(int flag, const char* format, va_list args) {
    if (Refused(stdout, "printf")) return -1;
    return Real(g_vfprintf_chk, "__vfprintf_chk")(stdout, flag, format, args);
}

int __fprintf_chk(FILE* stream, int flag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = __vfprintf_chk(stream, flag, format, args);
    va_end(args);
    return n;
}

int __printf_chk(int flag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = __vprintf_chk(flag, format, args);
    va_end(args);
    return n;
}

// dprintf writes its descriptor past any preload: formatted here, written through the model.
int vdprintf(int fd, const char* format, va_list args) {
    if (Modelled(fd) == nullptr) return Real(g_vdprintf, "vdprintf")(fd, format, args);
    char* text = nullptr;
    const int length = vasprintf(&text, format, args);
    const int n = WriteFormatted(fd, text, length);
    std::free(text);
    return n;
}

int __vdprintf_chk(int fd, int flag, const char* format, va_list args) {
    if (Modelled(fd) == nullptr)
        return Real(g_vdprintf_chk, "__vdprintf_chk")(fd, flag, format, args);
    return vdprintf(fd, format, args);
}

int dprintf(int fd, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vdprintf(fd, format, args);
    va_end(args);
    return n;
}

int __dprintf_chk(int fd, int flag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = __vdprintf_chk(fd, flag, format, args);
    va_end(args);
    return n;
}

}  // extern "C"
