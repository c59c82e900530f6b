// In-process hook: the test links with -Wl,--wrap=ioctl,--wrap=mmap,--wrap=mmap64
// (INTERFACE options of the fake_eink target), so the program's calls land here.
#include <sys/types.h>

#include <cstdint>

#include "fake_eink/fake_eink_core.h"

#if defined(_TIME_BITS) && _TIME_BITS == 64
#error "_TIME_BITS=64 routes ioctl to __ioctl_time64: wrap that symbol too"
#endif

extern "C" {
// With --wrap=ioctl the linker binds __real_ioctl to the C library's ioctl and sends the program's
// references to ioctl to __wrap_ioctl, so these names must match the link options exactly.
int __real_ioctl(int fd, unsigned long request, ...);
void* __real_mmap(void* address, size_t length, int prot, int flags, int fd, long offset);
void* __real_mmap64(void* address, size_t length, int prot, int flags, int fd, int64_t offset);

int __wrap_ioctl(int fd, unsigned long request, ...);
void* __wrap_mmap(void* address, size_t length, int prot, int flags, int fd, long offset);
void* __wrap_mmap64(void* address, size_t length, int prot, int flags, int fd, int64_t offset);
}

namespace {

// Takes the variadic argument as one unsigned long, wide enough on Linux for an integer or a
// pointer.
int real_ioctl(int fd, unsigned long request, unsigned long arg) {
    return __real_ioctl(fd, request, arg);
}

void* real_mmap(void* address, size_t length, int prot, int flags, int fd, int64_t offset) {
    // The 64-bit call serves both mmap hooks: an offset given as long widens to int64_t without
    // loss, while the reverse could cut it on a 32-bit target.
    return __real_mmap64(address, length, prot, flags, fd, offset);
}

}  // namespace

FAKE_EINK_IOCTL_HOOK(__wrap_ioctl, real_ioctl)

void* __wrap_mmap(void* address, size_t length, int prot, int flags, int fd, long offset) {
    return fake_eink::core::intercept_mmap(address, length, prot, flags, fd, offset, real_mmap);
}

void* __wrap_mmap64(void* address, size_t length, int prot, int flags, int fd, int64_t offset) {
    return fake_eink::core::intercept_mmap(address, length, prot, flags, fd, offset, real_mmap);
}
