#include "Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "InksimError.h"

namespace inksim {
namespace {

class Fd {
  public:
    Fd(const std::string& path, int flags, mode_t mode = 0644)
        : fd_(open(path.c_str(), flags | O_CLOEXEC, mode)) {
        if (fd_ < 0) throw InksimError(path, SystemReason());
    }
    ~Fd() { close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

void CopyRange(int from, int to, off_t start, off_t end, const std::string& path) {
    std::string buffer(1 << 20, '\0');
    while (start < end) {
        const size_t want = static_cast<size_t>(std::min<off_t>(end - start, buffer.size()));
        const ssize_t n = pread(from, buffer.data(), want, start);
        if (n <= 0) throw InksimError(path, n < 0 ? SystemReason() : "file ended early");
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = pwrite(to, buffer.data() + done, n - done, start + done);
            if (w <= 0) throw InksimError(path, SystemReason());
            done += w;
        }
        start += n;
    }
}

}  // namespace

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InksimError(path, SystemReason());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string ReadRange(const std::string& path, uint64_t offset, size_t length) {
    Fd fd(path, O_RDONLY);
    std::string bytes(length, '\0');
    size_t done = 0;
    while (done < length) {
        const ssize_t n = pread(fd.get(), bytes.data() + done, length - done, offset + done);
        if (n < 0) throw InksimError(path, SystemReason());
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) throw InksimError(path, "cannot write");
}

bool Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

uint64_t FileSize(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw InksimError(path, SystemReason());
    return static_cast<uint64_t>(st.st_size);
}

void CopySparse(const std::string& from, const std::string& to) {
    Fd in(from, O_RDONLY);
    Fd out(to, O_WRONLY | O_CREAT | O_TRUNC);
    const off_t size = lseek(in.get(), 0, SEEK_END);
    if (size < 0) throw InksimError(from, SystemReason());
    // A block device keeps its size; the holes then read as whatever it held,
    // which for a fresh board is zero.
    struct stat st;
    if (fstat(out.get(), &st) == 0 && S_ISREG(st.st_mode) && ftruncate(out.get(), size) != 0) {
        throw InksimError(to, SystemReason());
    }
    for (off_t at = 0; at < size;) {
        const off_t data = lseek(in.get(), at, SEEK_DATA);
        if (data < 0) break;  // only a hole is left
        off_t hole = lseek(in.get(), data, SEEK_HOLE);
        if (hole < 0) hole = size;
        CopyRange(in.get(), out.get(), data, hole, from);
        at = hole;
    }
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void MakeFolders(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) throw InksimError(path, error.message());
}

void RemoveTree(const std::string& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
}

std::string AbsolutePath(const std::string& path) {
    return std::filesystem::absolute(path).lexically_normal().string();
}

}  // namespace inksim
