// The driver behind both ways of hooking it in (link-time wrapping and
// preloading); each glue file only says how the real calls are reached.
#pragma once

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
