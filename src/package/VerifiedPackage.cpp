#include "package/VerifiedPackage.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace inkflash {
namespace {

// Blocks read ahead of the caller, and blocks kept after it used them (the
// index's descriptors are read again as the images begin).
constexpr int kReadAhead = 9;
constexpr size_t kKept = 4;

struct CheckedBlock {
    int64_t index = -1;
    bool matches = false;
    std::vector<unsigned char> bytes;
};

// Reads block `index` into `bytes` (its size) and compares its hash.
bool ReadAndCheck(int fd, const BlockList& list, int64_t index, unsigned char* bytes) {
    const size_t count = list.BlockBytes(index);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = pread(fd, bytes + done, count - done,
                                static_cast<off_t>(index * list.blockSize + int64_t(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    const BlockHash hash = HashBlock(bytes, count);
    return sodium_memcmp(hash.data(), list.hashes[static_cast<size_t>(index)].data(),
                         hash.size()) == 0;
}

bool WriteWhole(int fd, const void* bytes, size_t count) {
    for (size_t done = 0; done < count;) {
        const ssize_t n = write(fd, static_cast<const char*>(bytes) + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReadWhole(int fd, void* bytes, size_t count) {
    for (size_t done = 0; done < count;) {
        const ssize_t n = read(fd, static_cast<char*>(bytes) + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A request to a read-ahead process, and its answer: block `index` into
// slot `slot` of the shared memory.
struct ReadAheadMessage {
    int64_t index;
    int32_t slot;
    int32_t matches;
};

// Child processes of their own read and check the next blocks into shared
// memory while the caller writes: three, taking the blocks in turn, so that
// hashing (one BLAKE2b is slower than the writer from the page cache) keeps
// up where the board has the cores; on one core they cost a switch per
// block. Each answers in the order asked. (Processes, not threads: the
// device program stays single-threaded.)
class ReadAhead {
  public:
    ReadAhead(int fd, const BlockList& list) : m_blockSize(list.blockSize) {
        void* shared =
            mmap(nullptr, SharedBytes(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) return;
        m_slots = static_cast<unsigned char*>(shared);
        std::fflush(nullptr);
        for (Worker& worker : m_workers) {
            if (!Start(worker, fd, list)) {
                Stop();
                return;
            }
        }
    }
    ~ReadAhead() { Stop(); }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    bool Works() const { return m_slots != nullptr; }

    // Asks for `index` next (after those asked already); false when no slot is free.
    bool Ask(int64_t index) {
        if (m_asked.size() == static_cast<size_t>(kReadAhead)) return false;
        const ReadAheadMessage request = {index, m_nextSlot, 0};
        const auto worker = static_cast<size_t>(index % kWorkers);
        m_nextSlot = (m_nextSlot + 1) % kReadAhead;
        if (!WriteWhole(m_workers[worker].requests, &request, sizeof request)) {
            Stop();
            return false;
        }
        m_asked.push_back(index);
        return true;
    }
    // The first block asked for, once it is read; false when its process failed.
    bool Take(CheckedBlock& block, size_t bytes) {
        ReadAheadMessage answer{};
        if (m_asked.empty()) return false;
        const Worker& worker = m_workers[static_cast<size_t>(m_asked.front() % kWorkers)];
        // A process that failed ends the read-ahead: no slot may be written
        // by an answer still due while the caller reads it.
        if (!ReadWhole(worker.answers, &answer, sizeof answer)) {
            Stop();
            return false;
        }
        m_asked.pop_front();
        block.index = answer.index;
        block.matches = answer.matches != 0;
        const unsigned char* slot = m_slots + size_t{m_blockSize} * size_t(answer.slot);
        block.bytes.assign(slot, slot + bytes);
        return true;
    }
    int64_t Front() const { return m_asked.empty() ? -1 : m_asked.front(); }
    int64_t Back() const { return m_asked.empty() ? -1 : m_asked.back(); }
    // Waits for and drops every answer still due.
    void Drop() {
        CheckedBlock ignored;
        while (!m_asked.empty() && Take(ignored, 0)) {
        }
    }

  private:
    static constexpr int kWorkers = 3;

    struct Worker {
        pid_t pid = -1;
        int requests = -1;
        int answers = -1;
    };

    size_t SharedBytes() const { return size_t{m_blockSize} * kReadAhead; }

    bool Start(Worker& worker, int fd, const BlockList& list) {
        int requests[2];
        int answers[2];
        if (pipe2(requests, O_CLOEXEC) != 0) return false;
        if (pipe2(answers, O_CLOEXEC) != 0) {
            close(requests[0]);
            close(requests[1]);
            return false;
        }
        worker.pid = StartChild();
        if (worker.pid == 0) {
            close(requests[1]);
            close(answers[0]);
            // Another worker's requests must end when the caller closes them.
            for (const Worker& other : m_workers) {
                if (other.requests >= 0) close(other.requests);
                if (other.answers >= 0) close(other.answers);
            }
            Serve(fd, list, m_slots, requests[0], answers[1]);
        }
        close(requests[0]);
        close(answers[1]);
        worker.requests = requests[1];
        worker.answers = answers[0];
        return worker.pid > 0;
    }

    // The child only reads, hashes, answers and ends with _exit: it needs none
    // of fork()'s set-up in the child (atfork handlers, lock resets), which
    // under qemu-arm on newer host kernels dies before fork() returns.
    static pid_t StartChild() {
        return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
    }

    [[noreturn]] static void Serve(int fd, const BlockList& list, unsigned char* slots,
                                   int requests, int answers) {
        ReadAheadMessage message{};
        while (ReadWhole(requests, &message, sizeof message)) {
            unsigned char* slot = slots + size_t{list.blockSize} * size_t(message.slot);
            message.matches = ReadAndCheck(fd, list, message.index, slot) ? 1 : 0;
            if (!WriteWhole(answers, &message, sizeof message)) break;
        }
        _exit(0);
    }

    void Stop() {
        for (Worker& worker : m_workers) {
            if (worker.requests >= 0) close(worker.requests);
            if (worker.answers >= 0) close(worker.answers);
            if (worker.pid > 0) (void)waitpid(worker.pid, nullptr, 0);
            worker = Worker{};
        }
        if (m_slots != nullptr) munmap(m_slots, SharedBytes());
        m_slots = nullptr;
        m_asked.clear();
    }

    uint32_t m_blockSize;
    Worker m_workers[kWorkers];
    unsigned char* m_slots = nullptr;
    int32_t m_nextSlot = 0;
    std::deque<int64_t> m_asked;
};

class VerifyingReader {
  public:
    VerifyingReader(int fd, BlockList list, BlockMismatchHandler onMismatch)
        : m_fd(fd), m_list(std::move(list)), m_onMismatch(onMismatch), m_ahead(fd, m_list) {
        (void)posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~VerifyingReader() { close(m_fd); }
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
        // The oldest kept block's buffer is filled again.
        CheckedBlock block;
        if (m_kept.size() == kKept) {
            block = std::move(m_kept.front());
            m_kept.pop_front();
        }
        block.matches = false;
        if (!(index == m_lastUsed + 1 && FromReadAhead(index, block))) ReadHere(index, block);
        if (!block.matches) m_onMismatch(index);
        m_lastUsed = index;
        m_kept.push_back(std::move(block));
        return m_kept.back();
    }

    // Out of order (or without the read-ahead): read here.
    void ReadHere(int64_t index, CheckedBlock& block) {
        m_ahead.Drop();
        block.index = index;
        block.bytes.resize(m_list.BlockBytes(index));
        block.matches = ReadAndCheck(m_fd, m_list, index, block.bytes.data());
    }

    // In order: from the read-ahead, which is kept asked for the next blocks.
    bool FromReadAhead(int64_t index, CheckedBlock& block) {
        if (!m_ahead.Works()) return false;
        if (m_ahead.Front() != index) {
            m_ahead.Drop();
            if (!m_ahead.Ask(index)) return false;
        }
        for (int64_t next = m_ahead.Back() + 1; next < m_list.BlockCount() && m_ahead.Ask(next);
             ++next) {
        }
        return m_ahead.Take(block, m_list.BlockBytes(index));
    }

    const int m_fd;
    const BlockList m_list;
    const BlockMismatchHandler m_onMismatch;
    ReadAhead m_ahead;
    int64_t m_position = 0;
    // Not the block before the first: a single read of the index starts no read-ahead.
    int64_t m_lastUsed = -2;
    std::deque<CheckedBlock> m_kept;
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
