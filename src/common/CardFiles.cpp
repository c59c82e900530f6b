#include "common/CardFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace inkflash {

int OpenRegularFile(const char* path, int flags) {
    const int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // A folder cannot be opened for writing, but is there all the same.
    if (fd < 0) return errno == EISDIR ? kNotRegularFile : -1;
    struct stat st;
    // Checks the descriptor rather than the path, so the file examined is the very one returned.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return kNotRegularFile;
    }
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void PrintNotRegularFile(const char* path) {
    std::printf("%s is not a regular file, taken as missing\n", path);
}

FILE* OpenPackageStream(const char* path) {
    // Only read: a write-protected card updates.
    const int fd = OpenRegularFile(path, O_RDONLY);
    if (fd == kNotRegularFile) PrintNotRegularFile(path);
    if (fd < 0) return nullptr;
    FILE* stream = fdopen(fd, "r");
    if (stream == nullptr) close(fd);
    return stream;
}

}  // namespace inkflash
