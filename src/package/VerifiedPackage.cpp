#include "package/VerifiedPackage.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace inkflash {
namespace {

// Blocks read ahead of the caller, and blocks kept after it used them (the
// index's descriptors are read again as the images begin).
constexpr size_t kReadAhead = 4;
constexpr size_t kKept = 8;

struct CheckedBlock {
    int64_t index = -1;
    bool matches = false;
    std::vector<unsigned char> bytes;
};

class VerifyingReader {
  public:
    VerifyingReader(int fd, BlockList list, BlockMismatchHandler onMismatch)
        : m_fd(fd), m_list(std::move(list)), m_onMismatch(onMismatch) {
        (void)posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        m_worker = std::thread([this] { ReadAhead(); });
    }
    ~VerifyingReader() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_worker.join();
        close(m_fd);
    }
    VerifyingReader(const VerifyingReader&) = delete;
    VerifyingReader& operator=(const VerifyingReader&) = delete;

    ssize_t Read(char* out, size_t size) {
        size_t done = 0;
        while (done < size && m_position < m_list.packageLength) {
            const int64_t index = m_position / m_list.blockSize;
            const CheckedBlock& block = Block(index);
            const auto at = static_cast<size_t>(m_position - index * m_list.blockSize);
            const size_t n = std::min(size - done, block.bytes.size() - at);
            std::memcpy(out + done, block.bytes.data() + at, n);
            done += n;
            m_position += static_cast<int64_t>(n);
        }
        return static_cast<ssize_t>(done);
    }

    int Seek(int64_t* offset, int whence) {
        int64_t base = 0;
        if (whence == SEEK_CUR) base = m_position;
        if (whence == SEEK_END) base = m_list.packageLength;
        if (base + *offset < 0) {
            errno = EINVAL;
            return -1;
        }
        m_position = base + *offset;
        *offset = m_position;
        return 0;
    }

  private:
    // A checked block, or no return: the handler ends the run.
    const CheckedBlock& Block(int64_t index) {
        for (const CheckedBlock& kept : m_kept) {
            if (kept.index == index) return kept;
        }
        CheckedBlock block = index == m_lastUsed + 1 ? FromReadAhead(index) : ReadHere(index);
        if (!block.matches) m_onMismatch(index);
        m_lastUsed = index;
        if (m_kept.size() == kKept) m_kept.pop_front();
        m_kept.push_back(std::move(block));
        return m_kept.back();
    }

    CheckedBlock ReadAndCheck(int64_t index) const {
        CheckedBlock block;
        block.index = index;
        block.bytes.resize(m_list.BlockBytes(index));
        size_t done = 0;
        while (done < block.bytes.size()) {
            const ssize_t n =
                pread(m_fd, block.bytes.data() + done, block.bytes.size() - done,
                      static_cast<off_t>(index * m_list.blockSize + static_cast<int64_t>(done)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return block;
            done += static_cast<size_t>(n);
        }
        const BlockHash hash = HashBlock(block.bytes.data(), block.bytes.size());
        block.matches = sodium_memcmp(hash.data(), m_list.hashes[static_cast<size_t>(index)].data(),
                                      hash.size()) == 0;
        return block;
    }

    // Out of order: read here, and the read-ahead stops.
    CheckedBlock ReadHere(int64_t index) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_streaming = false;
            m_ahead.clear();
            ++m_generation;
        }
        return ReadAndCheck(index);
    }

    // In order: from the read-ahead, which starts here when it does not run.
    CheckedBlock FromReadAhead(int64_t index) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool following =
            m_streaming && (m_ahead.empty() ? m_next == index : m_ahead.front().index == index);
        if (!following) {
            m_ahead.clear();
            m_next = index;
            m_streaming = true;
            ++m_generation;
            m_changed.notify_all();
        }
        m_changed.wait(lock, [this] { return !m_ahead.empty(); });
        CheckedBlock block = std::move(m_ahead.front());
        m_ahead.pop_front();
        m_changed.notify_all();
        return block;
    }

    void ReadAhead() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] {
                return m_stop ||
                       (m_streaming && m_ahead.size() < kReadAhead && m_next < m_list.BlockCount());
            });
            if (m_stop) return;
            const int64_t index = m_next++;
            const uint64_t generation = m_generation;
            lock.unlock();
            CheckedBlock block = ReadAndCheck(index);
            lock.lock();
            if (generation != m_generation) continue;
            m_ahead.push_back(std::move(block));
            m_changed.notify_all();
        }
    }

    const int m_fd;
    const BlockList m_list;
    const BlockMismatchHandler m_onMismatch;
    int64_t m_position = 0;
    // Not the block before the first: a single read of the index starts no read-ahead.
    int64_t m_lastUsed = -2;
    std::deque<CheckedBlock> m_kept;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<CheckedBlock> m_ahead;
    int64_t m_next = 0;
    uint64_t m_generation = 0;
    bool m_streaming = false;
    bool m_stop = false;
    std::thread m_worker;
};

ssize_t CookieRead(void* cookie, char* out, size_t size) {
    return static_cast<VerifyingReader*>(cookie)->Read(out, size);
}

int CookieSeek(void* cookie, off64_t* offset, int whence) {
    int64_t position = *offset;
    const int result = static_cast<VerifyingReader*>(cookie)->Seek(&position, whence);
    *offset = position;
    return result;
}

int CookieClose(void* cookie) {
    delete static_cast<VerifyingReader*>(cookie);
    return 0;
}

}  // namespace

FILE* OpenVerifiedStream(int fd, BlockList list, BlockMismatchHandler onMismatch) {
    auto reader = std::make_unique<VerifyingReader>(fd, std::move(list), onMismatch);
    const cookie_io_functions_t functions = {CookieRead, nullptr, CookieSeek, CookieClose};
    FILE* stream = fopencookie(reader.get(), "r", functions);
    if (stream != nullptr) (void)reader.release();
    return stream;
}

}  // namespace inkflash
