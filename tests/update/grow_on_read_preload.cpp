// Preloaded into the updater: the first read of the file named by
// INKFLASH_GROW_ON_READ (a path suffix) appends 4096 bytes to that file, as a
// card whose package is still being copied would.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool g_grown = false;

bool NamesTheFile(int fd, char* path, size_t size) {
    const char* suffix = std::getenv("INKFLASH_GROW_ON_READ");
    if (suffix == nullptr || *suffix == '\0') return false;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, size - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    size_t length = std::strlen(suffix);
    return static_cast<size_t>(n) >= length && std::strcmp(path + n - length, suffix) == 0;
}

void Grow(const char* path) {
    int fd = open(path, O_WRONLY | O_APPEND);
    if (fd < 0) return;
    static const char zeros[4096] = {};
    if (write(fd, zeros, sizeof zeros) != static_cast<ssize_t>(sizeof zeros)) std::abort();
    close(fd);
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
    using Read = ssize_t (*)(int, void*, size_t);
    static Read real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "read"));
    ssize_t n = real(fd, buffer, count);
    char path[PATH_MAX];
    if (n > 0 && !g_grown && NamesTheFile(fd, path, sizeof path)) {
        g_grown = true;
        Grow(path);
    }
    return n;
}
