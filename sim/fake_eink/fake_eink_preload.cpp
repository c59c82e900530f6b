// Preload hook: LD_PRELOAD (or qemu-arm -E LD_PRELOAD=...) puts these symbols in
// front of the C library's. Built without sanitizers so that it loads into
// plain and sanitized programs alike.
#include <dlfcn.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>

#include "fake_eink/fake_eink_core.h"

extern "C" {
int ioctl(int fd, unsigned long request, ...);
int __ioctl_time64(int fd, unsigned long request, ...);
void* mmap(void* address, size_t length, int prot, int flags, int fd, long offset);
void* mmap64(void* address, size_t length, int prot, int flags, int fd, int64_t offset);
}

namespace {

using IoctlFn = int (*)(int, unsigned long, ...);
using Mmap64Fn = void* (*)(void*, size_t, int, int, int, int64_t);

// Children started through system() must not load the fake: under qemu-arm
// they are host programs, for which the library has the wrong architecture.
__attribute__((constructor)) void drop_preload_from_environment() {
    unsetenv("LD_PRELOAD");
}

template <typename Fn>
Fn next_symbol(const char* name, const char* fallback = nullptr) {
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr && fallback != nullptr) symbol = dlsym(RTLD_NEXT, fallback);
    if (symbol == nullptr) abort();
    return reinterpret_cast<Fn>(symbol);
}

int real_ioctl(int fd, unsigned long request, unsigned long arg) {
    static IoctlFn next = next_symbol<IoctlFn>("ioctl");
    return next(fd, request, arg);
}

// Only 32-bit C libraries with 64-bit time have it.
int real_ioctl_time64(int fd, unsigned long request, unsigned long arg) {
    static IoctlFn next = next_symbol<IoctlFn>("__ioctl_time64", "ioctl");
    return next(fd, request, arg);
}

void* real_mmap(void* address, size_t length, int prot, int flags, int fd, int64_t offset) {
    static Mmap64Fn next = next_symbol<Mmap64Fn>("mmap64");
    return next(address, length, prot, flags, fd, offset);
}

}  // namespace

FAKE_EINK_IOCTL_HOOK(ioctl, real_ioctl)
FAKE_EINK_IOCTL_HOOK(__ioctl_time64, real_ioctl_time64)

void* mmap(void* address, size_t length, int prot, int flags, int fd, long offset) {
    return fake_eink::core::intercept_mmap(address, length, prot, flags, fd, offset, real_mmap);
}

void* mmap64(void* address, size_t length, int prot, int flags, int fd, int64_t offset) {
    return fake_eink::core::intercept_mmap(address, length, prot, flags, fd, offset, real_mmap);
}
