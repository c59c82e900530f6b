// The driver behind both ways of hooking it in (link-time wrapping and
// preloading); each glue file only says how the real calls are reached.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace fake_eink::core {

using RealIoctl = int (*)(int fd, unsigned long request, unsigned long arg);
using RealMmap = void* (*)(void* address, size_t length, int prot, int flags, int fd,
                           int64_t offset);

int intercept_ioctl(int fd, unsigned long request, unsigned long arg, RealIoctl real);
void* intercept_mmap(void* address, size_t length, int prot, int flags, int fd, int64_t offset,
                     RealMmap real);

}  // namespace fake_eink::core

// An ioctl hook named `name` that hands the call to the driver, reaching the C
// library's through `real`. Every request the driver knows takes one integer
// or pointer argument. A macro because va_start and va_end must stand in the
// variadic function itself.
#define FAKE_EINK_IOCTL_HOOK(name, real)                                 \
    int name(int fd, unsigned long request, ...) {                       \
        va_list args;                                                    \
        va_start(args, request);                                         \
        unsigned long arg = va_arg(args, unsigned long);                 \
        va_end(args);                                                    \
        return fake_eink::core::intercept_ioctl(fd, request, arg, real); \
    }
