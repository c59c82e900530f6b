#include "package/HashingChildren.h"

#include <sched.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>

namespace inkflash {
namespace {

struct Request {
    int64_t index;
    int32_t slot;
    int32_t pad;
    uint64_t hashBytes;  // 0: read and check the block; else hash this many bytes of the slot
};

// Whole messages on a SOCK_SEQPACKET connection; MSG_NOSIGNAL: a peer that
// is gone is an error here, not a SIGPIPE.
bool SendMessage(int socket, const void* message, size_t size) {
    for (;;) {
        const ssize_t n = send(socket, message, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(size);
    }
}

bool ReceiveMessage(int socket, void* message, size_t size) {
    for (;;) {
        const ssize_t n = recv(socket, message, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(size);
    }
}

// The child only reads, hashes, answers and ends with _exit: it needs none
// of fork()'s set-up in the child (atfork handlers, lock resets), which
// under qemu-arm on newer host kernels dies before fork() returns.
pid_t StartChild() {
    return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
}

[[noreturn]] void Serve(int fd, const BlockList* list, unsigned char* slots, uint32_t blockSize,
                        int socket) {
    Request request{};
    while (ReceiveMessage(socket, &request, sizeof request)) {
        unsigned char* slot = slots + size_t{blockSize} * size_t(request.slot);
        BlockAnswer answer;
        answer.index = request.index;
        answer.slot = request.slot;
        if (request.hashBytes > 0) {
            answer.hash = HashBlock(slot, static_cast<size_t>(request.hashBytes));
            answer.status = BlockStatus::Hashed;
        } else if (list != nullptr) {
            answer.status = ReadAndCheckBlock(fd, *list, request.index, slot, answer.error);
        }
        if (!SendMessage(socket, &answer, sizeof answer)) break;
    }
    _exit(0);
}

}  // namespace

int UsableCores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) != 0) return 1;
    return std::max(1, CPU_COUNT(&cores));
}

BlockStatus ReadAndCheckBlock(int fd, const BlockList& list, int64_t index, unsigned char* bytes,
                              int32_t& error) {
    const size_t count = list.BlockBytes(index);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = pread(fd, bytes + done, count - done,
                                static_cast<off_t>(index * list.blockSize + int64_t(done)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            return BlockStatus::Unreadable;
        }
        done += static_cast<size_t>(n);
    }
    const BlockHash hash = HashBlock(bytes, count);
    return sodium_memcmp(hash.data(), list.hashes[static_cast<size_t>(index)].data(),
                         hash.size()) == 0
               ? BlockStatus::Matches
               : BlockStatus::Differs;
}

HashingChildren::HashingChildren(uint32_t blockSize, int slots, int fd, const BlockList* list,
                                 int answerTimeoutSeconds, int workers)
    : m_blockSize(blockSize),
      m_slotCount(slots),
      m_answerTimeoutSeconds(answerTimeoutSeconds),
      m_workerCount(std::clamp(workers, kMinWorkers, kMaxWorkers)) {
    void* shared =
        mmap(nullptr, SharedBytes(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    m_slots = static_cast<unsigned char*>(shared);
    m_running = true;
    std::fflush(nullptr);
    for (int i = 0; i < m_workerCount; ++i) {
        if (!Start(m_workers[i], fd, list)) {
            Stop();
            return;
        }
    }
}

bool HashingChildren::Start(Worker& worker, int fd, const BlockList* list) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
    worker.pid = StartChild();
    if (worker.pid == 0) {
        close(ends[0]);
        // Another worker's connection must end when the caller closes it.
        for (const Worker& other : m_workers) {
            if (&other != &worker && other.socket >= 0) close(other.socket);
        }
        Serve(fd, list, m_slots, m_blockSize, ends[1]);
    }
    close(ends[1]);
    worker.socket = ends[0];
    if (worker.pid < 0) return false;
    // One call per answer: the wait's bound is the connection's, not a poll's.
    const timeval bound = {m_answerTimeoutSeconds, 0};
    return setsockopt(worker.socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0;
}

int32_t HashingChildren::FreeSlot() const {
    if (!Works() || m_asked.size() >= static_cast<size_t>(m_slotCount)) return -1;
    for (int32_t slot = 0; slot < m_slotCount; ++slot) {
        bool held = false;
        for (const Asked& asked : m_asked) held = held || asked.slot == slot;
        if (!held) return slot;
    }
    return -1;
}

bool HashingChildren::Ask(int64_t index, int32_t slot, size_t bytes) {
    if (!Works()) return false;
    const Request request = {index, slot, 0, bytes};
    const int worker = m_nextWorker;
    m_nextWorker = (m_nextWorker + 1) % m_workerCount;
    if (!SendMessage(m_workers[worker].socket, &request, sizeof request)) {
        Stop();
        return false;
    }
    m_asked.push_back({index, slot, worker});
    return true;
}

HashingChildren::~HashingChildren() {
    Stop();
    if (m_slots != nullptr) munmap(m_slots, SharedBytes());
}

HashingChildren::Wait HashingChildren::Take(BlockAnswer& answer) {
    if (m_asked.empty() || !Works()) return Wait::Ended;
    const Asked asked = m_asked.front();
    // The connection's receive bound (set at the start) is the card's.
    ssize_t n;
    do {
        n = recv(m_workers[asked.worker].socket, &answer, sizeof answer, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Wait::TimedOut;
    // A child that failed ends them all: no slot may be written by an
    // answer still due while the caller reads it.
    if (n != static_cast<ssize_t>(sizeof answer) || answer.index != asked.index ||
        answer.slot != asked.slot) {
        Stop();
        return Wait::Ended;
    }
    m_asked.pop_front();
    return Wait::Answered;
}

void HashingChildren::Stop() {
    for (Worker& worker : m_workers) {
        if (worker.socket >= 0) close(worker.socket);
        // Killed, not awaited at their leisure: a child may hang in a read
        // of a card that no longer answers.
        if (worker.pid > 0) {
            (void)kill(worker.pid, SIGKILL);
            (void)waitpid(worker.pid, nullptr, 0);
        }
        worker = Worker{};
    }
    m_running = false;
    m_asked.clear();
}

}  // namespace inkflash
