/*
 * Wraps POSIX file calls and std::filesystem so that callers pass paths and raw bytes and mostly
 * meet failures as Error. Reads go through an OpenFile, which closes its descriptor on every way
 * out; both writers share WriteAll and differ only in their open flags. Transfers loop, because a
 * single call may move fewer bytes than asked for or be interrupted by a signal.
 */
#include "host/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "host/Error.h"

namespace inkflash::host {
namespace {

// The flags decide what happens to existing content; `offset` is where the first byte goes. Empty
// `bytes` still open the file, so with O_TRUNC the file ends up empty.
void WriteAll(const std::string& path, int flags, uint64_t offset, std::string_view bytes) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) throw Error(path, "cannot write");
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as a failure too, since retrying a write that makes no progress could loop
        // forever. The descriptor is a plain int here and has to be closed before the throw.
        if (n <= 0) {
            close(fd);
            throw Error(path, "cannot write");
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

}  // namespace

OpenFile::OpenFile(const std::string& path, int flags, mode_t mode)
    : m_fd(open(path.c_str(), flags | O_CLOEXEC, mode)) {
    // A throw here means the destructor does not run, so close never sees -1.
    if (m_fd < 0) throw Error(path, SystemReason());
}

OpenFile::~OpenFile() {
    close(m_fd);
}

std::string ReadRange(const std::string& path, uint64_t offset, size_t length) {
    const OpenFile fd(path, O_RDONLY);
    return ReadRange(fd, path, offset, length);
}

std::string ReadRange(const OpenFile& fd, const std::string& path, uint64_t offset, size_t length) {
    std::string bytes(length, '\0');
    size_t done = 0;
    while (done < length) {
        const ssize_t n =
            pread(fd.Get(), bytes.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(path, SystemReason());
        // End of file: the resize below then cuts the zero filler, so 100 bytes asked for at
        // offset 60 of an 80-byte file give 20.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

// Reads until end of file instead of trusting a size from stat, which is 0 for files such as those
// in /proc.
std::string ReadFile(const std::string& path) {
    OpenFile fd(path, O_RDONLY);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(path, SystemReason());
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
}

std::map<std::string, std::string> ReadKeyValues(const std::string& path) {
    std::map<std::string, std::string> values;
    std::istringstream lines(ReadFile(path));
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

void WriteFile(const std::string& path, std::string_view bytes) {
    WriteAll(path, O_WRONLY | O_CREAT | O_TRUNC, 0, bytes);
}

void WriteAt(const std::string& path, uint64_t offset, std::string_view bytes) {
    // Without O_CREAT a missing file throws, and without O_TRUNC the bytes outside the range
    // survive.
    WriteAll(path, O_WRONLY, offset, bytes);
}

uint64_t FileSize(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw Error(path, SystemReason());
    return static_cast<uint64_t>(st.st_size);
}

bool Exists(const std::string& path) {
    struct stat st;
    // lstat looks at the link itself, where the access call in Resolves follows it.
    return lstat(path.c_str(), &st) == 0;
}

bool Resolves(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // With an error code given, a folder that cannot be opened yields an end iterator, so the loop
    // does not run.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void MakeFolders(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) throw Error(path, error.message());
}

void RemoveTree(const std::string& path) {
    std::error_code error;
    // The error is dropped: Board's destructor comes through here, and a throw from it would end
    // the program.
    std::filesystem::remove_all(path, error);
}

std::string TempFolder(const std::string& name) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + name + ".XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so `pattern` holds the real folder name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw Error(pattern, SystemReason());
    return pattern;
}

}  // namespace inkflash::host
