/*
 * Gives a command a path it can open and seek in: a named file is used as it is, while standard
 * input is first copied in full into an unlinked temporary file that m_fd keeps alive until the
 * destructor.
 */
#include "tools/inkpkg/InputFile.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "tools/inkpkg/OutputFile.h"
#include "tools/model/ToolError.h"

namespace inkpkg {
namespace {

bool WriteAll(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        const ssize_t done = write(fd, bytes, size);
        if (done < 0) return false;
        bytes += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

}  // namespace

InputFile::InputFile(const std::string& given, const Output& output)
    : m_name(given), m_path(given) {
    if (given != kStandardStream) return;
    if (output.in == nullptr) throw ToolError(given, "no standard input to read");
    const char* folder = std::getenv("TMPDIR");
    std::string name = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                       "/inkpkg-stdin.XXXXXX";
    m_fd = mkstemp(name.data());
    if (m_fd < 0) throw ToolError(given, "cannot copy standard input: " + SystemReason());
    // Gone from the folder at once: nothing is left behind, however the tool ends.
    unlink(name.c_str());
    // Works only while m_fd is open. Opening it gives the reader an offset of its own, starting at
    // 0 and not at the end of the copy.
    m_path = "/proc/self/fd/" + std::to_string(m_fd);
    std::vector<char> chunk(1 << 20);
    std::streambuf& in = *output.in->rdbuf();
    for (;;) {
        const std::streamsize got = in.sgetn(chunk.data(), std::streamsize(chunk.size()));
        if (got <= 0) break;
        if (!WriteAll(m_fd, chunk.data(), size_t(got))) {
            const std::string reason = SystemReason();
            // The destructor does not run for a constructor that throws, so the descriptor is
            // closed here; the reason is taken first because close may change errno.
            close(m_fd);
            throw ToolError(given, "cannot copy standard input: " + reason);
        }
    }
}

InputFile::~InputFile() {
    if (m_fd >= 0) close(m_fd);
}

}  // namespace inkpkg
