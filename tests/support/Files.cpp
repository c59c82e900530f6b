#include "Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace inkflash::test {
namespace {

int OpenOrDie(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) Die("open " + path);
    return fd;
}

void WriteAll(int fd, const std::string& path, uint64_t offset, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n =
            pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Die("write " + path);
        done += static_cast<size_t>(n);
    }
}

}  // namespace

void Die(const std::string& what) {
    std::fprintf(stderr, "inkflash test support: %s: %s\n", what.c_str(), std::strerror(errno));
    std::abort();
}

std::string ReadRange(const std::string& path, uint64_t offset, size_t length) {
    int fd = OpenOrDie(path, O_RDONLY);
    std::string bytes(length, '\0');
    size_t done = 0;
    while (done < length) {
        ssize_t n =
            pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Die("read " + path);
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    bytes.resize(done);
    return bytes;
}

std::string ReadFile(const std::string& path) {
    int fd = OpenOrDie(path, O_RDONLY);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Die("read " + path);
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return bytes;
}

void WriteFile(const std::string& path, std::string_view bytes) {
    int fd = OpenOrDie(path, O_WRONLY | O_CREAT | O_TRUNC);
    WriteAll(fd, path, 0, bytes);
    close(fd);
}

void WriteAt(const std::string& path, uint64_t offset, std::string_view bytes) {
    int fd = OpenOrDie(path, O_WRONLY);
    WriteAll(fd, path, offset, bytes);
    close(fd);
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace inkflash::test
