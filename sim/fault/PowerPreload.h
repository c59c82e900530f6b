// The preloaded power model's own pieces that its stdio part (PowerStdio.cpp)
// shares with the descriptor calls (PowerPreload.cpp). Not for programs.
#pragma once

#include <dlfcn.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace inkflash::fault::preload {

// The C library's own `name`, looked up once into `slot`.
template <typename F>
F Real(F& slot, const char* name) {
    if (slot == nullptr) slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    return slot;
}

// The model is loaded and this thread is not doing the model's own file work.
bool Active();
// The modelled device (its path in the model's config) that the descriptor,
// or the file at `path`, is; null when none or the model is not active.
const std::string* Modelled(int fd);
const std::string* ModelledPath(const char* path);
// write/pwrite and read/pread through the model: journalled when `fd` is a
// modelled device, straight through otherwise.
ssize_t ModelledWrite(int fd, const void* bytes, size_t count, int64_t position, bool positioned);
ssize_t ModelledRead(int fd, void* bytes, size_t count, int64_t position, bool positioned);
// A write that the model refuses: a line in the folder's unmodelled list.
// Refused: true (errno set to `error`) when `fd` is a modelled device.
bool Refused(int fd, const char* call, int error);
void NoteUnmodelled(const char* call, const std::string& path);

}  // namespace inkflash::fault::preload
