/*
 * Gives a command one FILE* to write to, backed by a temporary file beside the target or by the
 * caller's std::ostream. The constructor checks the path, picks the backing and opens it; the
 * caller writes, with CopyBytes for ranges of another file, and then commits. A non-null m_stream
 * means that nothing is committed yet, and the destructor relies on that to discard the temporary
 * file. Data is flushed to disk before the rename, so the final name does not appear ahead of its
 * contents.
 */
#include "tools/inkpkg/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "tools/inkpkg/Text.h"
#include "tools/model/ToolError.h"

namespace inkpkg {

namespace {

// rename(2), but without force it never replaces a file that appeared since
// CheckOutput looked.
int RenameInto(const std::string& from, const std::string& to, bool replace) {
    if (replace) return std::rename(from.c_str(), to.c_str());
    // The kernel tests and renames in one step; a taken name fails with EEXIST, which
    // MoveIntoPlace reports as an existing output.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // A file system without the flag: looking first is the best left.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    struct stat st {};
    // lstat, not stat: a symbolic link whose target is missing still counts as a taken name.
    if (lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return std::rename(from.c_str(), to.c_str());
}

// "" when the data reached the disk, else why not.
std::string Close(FILE* stream) {
    const bool flushed = std::fflush(stream) == 0 && fsync(fileno(stream)) == 0;
    // The reason is fetched before fclose can change errno. fclose runs even after a failed flush,
    // to release the descriptor, but then its own error is not reported.
    std::string reason = flushed ? "" : SystemReason();
    if (std::fclose(stream) != 0 && flushed) reason = SystemReason();
    return reason.empty() ? "" : "cannot write: " + reason;
}

std::string MoveIntoPlace(const std::string& temporary, const std::string& path, bool replace) {
    // mkstemp makes the file private; an output file gets the usual mode.
    const mode_t mask = umask(0);
    // The mask can only be read by setting it, so it is put back at once. With a mask of 022 the
    // file gets 0666 & ~022 = 0644, before it has its final name.
    umask(mask);
    if (chmod(temporary.c_str(), 0666 & ~mask) != 0) return "cannot write: " + SystemReason();
    if (RenameInto(temporary, path, replace) != 0) {
        return errno == EEXIST ? tools::kOutputExists : "cannot write: " + SystemReason();
    }
    return "";
}

ssize_t WriteToStream(void* cookie, const char* bytes, size_t size) {
    std::ostream& out = *static_cast<std::ostream*>(cookie);
    out.write(bytes, static_cast<std::streamsize>(size));
    return out ? static_cast<ssize_t>(size) : -1;
}

// A stdio stream that writes to `out`: the package writer and the copy take
// a FILE*, the command's standard output is a std::ostream.
FILE* StreamTo(std::ostream& out) {
    // No close function is set, so fclose() pushes the buffered bytes into `out` but leaves that
    // object to its owner. It must outlive the stream.
    cookie_io_functions_t functions{};
    functions.write = &WriteToStream;
    return fopencookie(&out, "wb", functions);
}

}  // namespace

void CheckOutput(const std::string& path, const OutputRules& rules, bool toStandardOutput) {
    if (path == kStandardStream) {
        if (toStandardOutput) return;
        throw ToolError(path, "standard output is not taken here; give the name of a file");
    }
    // Never replaced, with --force or without: a file cannot take a folder's place.
    struct stat output {};
    // stat follows links, so a link to a folder is refused too. A path that does not exist fails
    // here and goes on to the rules.
    if (stat(path.c_str(), &output) == 0 && S_ISDIR(output.st_mode)) {
        throw ToolError(path, "is a folder; give the name of a file to write (" +
                                  FileInFolder(path, "NAME") + ")");
    }
    const std::string refusal = tools::OutputRefusal(path, rules);
    if (!refusal.empty()) throw ToolError(path, refusal);
}

OutputFile::OutputFile(const std::string& path, const OutputRules& rules,
                       std::ostream* standardOutput)
    : m_path(path), m_replace(rules.force), m_temporary(path + ".XXXXXX") {
    // Also guarantees that `standardOutput` is not null when the path is "-", which the
    // dereference below needs.
    CheckOutput(path, rules, standardOutput != nullptr);
    if (path == kStandardStream) {
        m_standardOutput = standardOutput;
        m_stream = StreamTo(*standardOutput);
        if (m_stream == nullptr) throw ToolError(path, "cannot write: " + SystemReason());
        return;
    }
    // Replaces the six X in place, so m_temporary names the real file from here on.
    const int fd = mkstemp(m_temporary.data());
    if (fd < 0) throw ToolError(path, "cannot create: " + SystemReason());
    m_stream = fdopen(fd, "wb");
    if (m_stream == nullptr) {
        // A constructor that throws gets no destructor call, so the descriptor and the file are
        // released here.
        close(fd);
        unlink(m_temporary.c_str());
        throw ToolError(path, "cannot create: " + SystemReason());
    }
}

OutputFile::~OutputFile() {
    if (m_stream == nullptr) return;
    std::fclose(m_stream);
    if (m_standardOutput == nullptr) unlink(m_temporary.c_str());
}

void OutputFile::Commit() {
    if (m_standardOutput != nullptr) {
        // m_stream is nulled before anything can throw, so the destructor cannot close it twice.
        // fclose comes first because it moves the last buffered bytes into the ostream that is
        // then flushed.
        if (std::fclose(std::exchange(m_stream, nullptr)) != 0 || !m_standardOutput->flush()) {
            throw ToolError(m_path, "cannot write: " + SystemReason());
        }
        return;
    }
    std::string reason = Close(std::exchange(m_stream, nullptr));
    if (reason.empty()) reason = MoveIntoPlace(m_temporary, m_path, m_replace);
    if (!reason.empty()) {
        unlink(m_temporary.c_str());
        throw ToolError(m_path, reason);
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
        // At the end of a file fread leaves errno alone, so a value other than 0 afterwards tells
        // a read error from a short file. With 100 bytes left and 60 read, the message says 40
        // bytes early.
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
