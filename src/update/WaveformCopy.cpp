/*
 * Turns one card file into a sealed memory file with two digests, all taken from the same single
 * pass over its bytes. Copy opens the card file, checks where the open descriptor lies and creates
 * the memory file; CopyFrom then fills it chunk by chunk, stores the digests and seals last. The
 * digests count only once Copy has returned true, and ToolPath only while the object lives, since
 * its destructor closes the descriptor.
 */
#include "update/WaveformCopy.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/BoardPaths.h"
#include "common/CardFiles.h"

namespace inkflash {
namespace {

constexpr size_t kCopyChunk = 64 * 1024;

// Closes the card's file on every path out.
class CardDescriptor {
  public:
    explicit CardDescriptor(int fd) : m_fd(fd) {}
    ~CardDescriptor() {
        if (m_fd >= 0) close(m_fd);
    }
    // A second owner would close the same descriptor number twice, perhaps after another open had
    // reused it.
    CardDescriptor(const CardDescriptor&) = delete;
    CardDescriptor& operator=(const CardDescriptor&) = delete;
    int fd() const { return m_fd; }

  private:
    int m_fd;
};

// Where the opened file lies, as the kernel resolved it: a name swapped for a
// symlink between a check of the path and the open cannot lead elsewhere.
bool OpenedInsideCardFolder(int fd) {
    char folder[PATH_MAX];
    char link[64];
    char opened[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink adds no terminator, so one byte is kept free for it.
    const ssize_t n = readlink(link, opened, sizeof opened - 1);
    if (n <= 0 || realpath(kCardFolder, folder) == nullptr) return false;
    opened[n] = '\0';
    // The slash keeps a sibling out: with the folder /a/card, /a/card2/x does not match.
    const std::string inside = std::string(folder) + "/";
    return std::strncmp(opened, inside.c_str(), inside.size()) == 0;
}

// write may take fewer bytes than asked: of 65536 with 40000 taken, the next round writes the
// other 25536. A result of 0 is a failure, so the loop cannot spin.
bool WriteAll(int fd, const unsigned char* bytes, size_t count) {
    while (count != 0) {
        const ssize_t n = write(fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// "a/b.bin" gives "b.bin". Copy cuts the result to 200 bytes, as memfd_create refuses overlong
// names.
std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

WaveformCopy::~WaveformCopy() {
    if (m_fd >= 0) close(m_fd);
}

std::string WaveformCopy::ToolPath() const {
    // Opening this path starts reading at offset 0, although m_fd itself stands at the end after
    // the writes.
    return "/proc/self/fd/" + std::to_string(m_fd);
}

// Call once per object: m_fd is set without closing an earlier descriptor.
bool WaveformCopy::Copy(const char* key, const char* value) {
    const std::string path = std::string(kCardFolder) + value;
    const CardDescriptor card(OpenRegularFile(path.c_str(), O_RDONLY));
    if (card.fd() < 0) {
        std::printf("update-wf not run: %s=%s is not a regular file\n", key, value);
        return false;
    }
    if (!OpenedInsideCardFolder(card.fd())) {
        std::printf("update-wf not run: %s=%s names a file outside %s\n", key, value, kCardFolder);
        return false;
    }
    // Not close-on-exec: the tool reaches the copy through the descriptor it inherits.
    m_fd = memfd_create(BaseName(path).substr(0, 200).c_str(), MFD_ALLOW_SEALING);
    if (m_fd < 0) {
        std::printf("update-wf not run: no private copy of %s: %s\n", path.c_str(),
                    std::strerror(errno));
        return false;
    }
    return CopyFrom(card.fd(), path);
}

bool WaveformCopy::CopyFrom(int cardFd, const std::string& path) {
    std::unique_ptr<unsigned char[]> chunk(new unsigned char[kCopyChunk]);
    FileHasher blake2b;
    crypto_hash_sha256_state sha256;
    crypto_hash_sha256_init(&sha256);
    size_t total = 0;
    // Read to the end the card reports, whatever size it gave before.
    while (true) {
        const ssize_t n = read(cardFd, chunk.get(), kCopyChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::printf("update-wf not run: %s cannot be read: %s\n", path.c_str(),
                        std::strerror(errno));
            return false;
        }
        if (n == 0) break;
        const auto count = static_cast<size_t>(n);
        total += count;
        // Checked before the chunk is hashed or written, so the copy never exceeds the limit: 256
        // full chunks (16777216 bytes) pass, one more byte is refused.
        if (total > kMaxWaveformFileSize) {
            std::printf("update-wf not run: %s is larger than %zu bytes\n", path.c_str(),
                        kMaxWaveformFileSize);
            return false;
        }
        blake2b.Add(chunk.get(), count);
        crypto_hash_sha256_update(&sha256, chunk.get(), count);
        if (!WriteAll(m_fd, chunk.get(), count)) {
            std::printf("update-wf not run: no private copy of %s: %s\n", path.c_str(),
                        std::strerror(errno));
            return false;
        }
    }
    // Reached only at end of file; an empty file gets here too, with the digests of no input.
    m_blake2b = blake2b.Finish();
    crypto_hash_sha256_final(&sha256, m_sha256.data());
    // Sealed, the copy holds the hashed bytes whoever opens it.
    if (fcntl(m_fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        std::printf("update-wf not run: no private copy of %s: %s\n", path.c_str(),
                    std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace inkflash
