#include "OutputFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "ToolError.h"

namespace inkpkg {

OutputFile::OutputFile(const std::string& path) : m_path(path), m_temporary(path + ".XXXXXX") {
    const int fd = mkstemp(m_temporary.data());
    if (fd < 0) throw ToolError(path, "cannot create: " + SystemReason());
    m_stream = fdopen(fd, "wb");
    if (m_stream == nullptr) {
        close(fd);
        unlink(m_temporary.c_str());
        throw ToolError(path, "cannot create: " + SystemReason());
    }
}

OutputFile::~OutputFile() {
    if (m_stream == nullptr) return;
    std::fclose(m_stream);
    unlink(m_temporary.c_str());
}

void OutputFile::Commit() {
    FILE* stream = std::exchange(m_stream, nullptr);
    bool ok = std::fflush(stream) == 0 && fsync(fileno(stream)) == 0;
    std::string reason = ok ? "" : SystemReason();
    if (std::fclose(stream) != 0 && ok) {
        ok = false;
        reason = SystemReason();
    }
    // mkstemp makes the file private; an output file gets the usual mode.
    const mode_t mask = umask(0);
    umask(mask);
    if (ok && (chmod(m_temporary.c_str(), 0666 & ~mask) != 0 ||
               std::rename(m_temporary.c_str(), m_path.c_str()) != 0)) {
        ok = false;
        reason = SystemReason();
    }
    if (!ok) {
        unlink(m_temporary.c_str());
        throw ToolError(m_path, "cannot write: " + reason);
    }
}

void CopyBytes(FILE* from, const std::string& fromName, int64_t offset, int64_t size, FILE* to,
               const std::string& toName) {
    if (fseeko(from, offset, SEEK_SET) != 0) {
        throw ToolError(fromName,
                        "cannot seek to " + std::to_string(offset) + ": " + SystemReason());
    }
    char chunk[65536];
    for (int64_t left = size; left > 0;) {
        const size_t want = left < int64_t(sizeof chunk) ? size_t(left) : sizeof chunk;
        errno = 0;
        const size_t got = std::fread(chunk, 1, want, from);
        if (got != want) {
            throw ToolError(fromName, "ends " + std::to_string(left - int64_t(got)) +
                                          " bytes early" +
                                          (errno != 0 ? ": " + SystemReason() : ""));
        }
        if (std::fwrite(chunk, 1, got, to) != got) {
            throw ToolError(toName, "cannot write: " + SystemReason());
        }
        left -= int64_t(got);
    }
}

}  // namespace inkpkg
