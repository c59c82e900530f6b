#include "package/VerifiedPackage.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "package/HashingChildren.h"

namespace inkflash {
namespace {

// Blocks asked of the children ahead of the caller (at least two per child,
// so that none waits for its next request), and blocks held in a pool of
// shared slots: checked blocks the caller used, or has not yet come to (the
// index's descriptors, read again as the images begin and by a second walk
// of the index; answers for a place the caller left), and the blocks asked
// for. An answer stays in the slot it was read into.
constexpr int kMinReadAhead = 9;
constexpr int kAheadPerChild = 2;
constexpr int kKeptBlocks = 4;

struct ReadAheadShape {
    int children;
    int ahead;
    int pool;
};

// One BLAKE2b per child keeps up with the writer only with cores to spare:
// a child per core the updater may run on but its own, at least
// HashingChildren::kMinWorkers (a single core shares them), at most six.
ReadAheadShape ShapeForThisMachine() {
    constexpr int kMostChildren = 6;
    const int children =
        std::clamp(UsableCores() - 1, int{HashingChildren::kMinWorkers}, kMostChildren);
    const int ahead = std::max(kMinReadAhead, kAheadPerChild * children);
    return {children, ahead, ahead + kKeptBlocks};
}

struct HeldBlock {
    int64_t index;
    int32_t slot;
    BlockStatus status;
    int32_t error;
};

class VerifyingReader {
  public:
    VerifyingReader(int fd, BlockList list, BlockRefusalHandler onRefusal, int readTimeoutSeconds,
                    ReadAheadShape shape)
        : m_fd(fd),
          m_list(std::move(list)),
          m_onRefusal(std::move(onRefusal)),
          m_shape(shape),
          m_ahead(m_list.blockSize, shape.pool, fd, &m_list, readTimeoutSeconds, shape.children) {
        (void)posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        // Without shared memory the pool is the caller's own.
        if (!m_ahead.HasSlots()) m_ownPool.resize(size_t{m_list.blockSize} * size_t(shape.pool));
        m_held.reserve(size_t(shape.pool));
    }
    ~VerifyingReader() { close(m_fd); }
    VerifyingReader(const VerifyingReader&) = delete;
    VerifyingReader& operator=(const VerifyingReader&) = delete;

    ssize_t Read(char* out, size_t size) {
        // A read that goes on where the last ended streams: the children are
        // asked for the blocks after it. One after a seek (a walk of the
        // index) reads only what it needs.
        const bool continuing = m_position == m_readEnd;
        size_t done = 0;
        while (done < size && m_position < m_list.packageLength) {
            const int64_t index = m_position / m_list.blockSize;
            const unsigned char* block = Block(index, continuing || done > 0);
            const auto at = static_cast<size_t>(m_position - index * m_list.blockSize);
            const size_t n = std::min(size - done, m_list.BlockBytes(index) - at);
            std::memcpy(out + done, block + at, n);
            done += n;
            m_position += static_cast<int64_t>(n);
        }
        m_readEnd = m_position;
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
    unsigned char* SlotBytes(int32_t slot) {
        return m_ahead.HasSlots() ? m_ahead.Slot(slot)
                                  : m_ownPool.data() + size_t{m_list.blockSize} * size_t(slot);
    }

    // The bytes of a checked block (valid until the next call), or no
    // return: the handler ends the run.
    const unsigned char* Block(int64_t index, bool streaming) {
        m_current = index;
        HeldBlock* block = Held(index);
        if (block == nullptr) {
            if (!Queued(index) && streaming && m_ahead.Works()) StartRun(index);
            block = Queued(index) ? FromReadAhead(index) : nullptr;
            if (block == nullptr) block = ReadHere(index);
        }
        if (block->status != BlockStatus::Matches) Refuse(*block);
        const int32_t slot = block->slot;
        if (streaming) AskAhead(index);
        return SlotBytes(slot);
    }

    HeldBlock* Held(int64_t index) {
        for (HeldBlock& held : m_held) {
            if (held.index == index) return &held;
        }
        return nullptr;
    }

    bool Queued(int64_t index) const {
        for (size_t i = 0; i < m_ahead.Pending(); ++i) {
            if (m_ahead.PendingIndex(i) == index) return true;
        }
        return false;
    }

    int32_t FreeSlot() const {
        for (int32_t slot = 0; slot < m_shape.pool; ++slot) {
            bool used = false;
            for (const HeldBlock& held : m_held) used = used || held.slot == slot;
            for (size_t i = 0; i < m_ahead.Pending(); ++i)
                used = used || m_ahead.PendingSlot(i) == slot;
            if (!used) return slot;
        }
        return -1;
    }

    // The held block to give up: the one the caller left farthest behind,
    // else (all lie ahead) the farthest ahead; m_held.end() when none may go.
    std::vector<HeldBlock>::iterator Victim(bool onlyBehind) {
        auto victim = m_held.end();
        for (auto it = m_held.begin(); it != m_held.end(); ++it) {
            if (it->index == m_current) continue;
            const bool behind = it->index < m_current;
            if (onlyBehind && !behind) continue;
            if (victim == m_held.end()) {
                victim = it;
                continue;
            }
            const bool victimBehind = victim->index < m_current;
            if (behind != victimBehind
                    ? behind
                    : (behind ? it->index < victim->index : it->index > victim->index)) {
                victim = it;
            }
        }
        return victim;
    }

    // A slot for a new block: a free one, else one given up (for the
    // read-ahead only a block behind the caller's); -1 when none.
    int32_t SlotFor(bool readAhead) {
        const int32_t slot = FreeSlot();
        if (slot >= 0) return slot;
        const auto victim = Victim(readAhead);
        if (victim == m_held.end()) return -1;
        const int32_t freed = victim->slot;
        m_held.erase(victim);
        return freed;
    }

    HeldBlock* Hold(const HeldBlock& block) {
        m_held.push_back(block);
        return &m_held.back();
    }

    // Without the children, or for a block the caller jumped to: read here.
    HeldBlock* ReadHere(int64_t index) {
        int32_t slot = SlotFor(false);
        // Every slot asked for: the answers are held, and one of them given up.
        while (slot < 0 && m_ahead.Pending() > 0) {
            if (!TakeAnswer()) m_ahead.Stop();
            slot = SlotFor(false);
        }
        int32_t error = 0;
        const BlockStatus status = ReadAndCheckBlock(m_fd, m_list, index, SlotBytes(slot), error);
        return Hold({index, slot, status, error});
    }

    // The answers asked before `index` are held (never dropped: the caller
    // may come back to them); nullptr when the children ended.
    HeldBlock* FromReadAhead(int64_t index) {
        while (Queued(index)) {
            if (!TakeAnswer()) return nullptr;
        }
        return Held(index);
    }

    // A new run of blocks asked from `index` on; answers still due are held.
    void StartRun(int64_t index) {
        while (m_ahead.Pending() > 0 && TakeAnswer()) {
        }
        const int32_t slot = SlotFor(true);
        if (slot >= 0) (void)m_ahead.AskRead(index, slot);
    }

    // The blocks after `index` that no one holds, as far as slots are free.
    void AskAhead(int64_t index) {
        const int64_t end = std::min<int64_t>(index + 1 + m_shape.ahead, m_list.BlockCount());
        for (int64_t next = index + 1; next < end && m_ahead.Works(); ++next) {
            if (Held(next) != nullptr || Queued(next)) continue;
            const int32_t slot = SlotFor(true);
            if (slot < 0 || !m_ahead.AskRead(next, slot)) return;
        }
    }

    bool TakeAnswer() {
        const int64_t front = m_ahead.PendingIndex(0);
        BlockAnswer answer;
        switch (m_ahead.Take(answer)) {
            case HashingChildren::Wait::Answered:
                break;
            case HashingChildren::Wait::Ended:
                return false;
            case HashingChildren::Wait::TimedOut:
                m_ahead.Stop();
                m_onRefusal({front, BlockFault::NoAnswer, 0});
                return false;
        }
        (void)Hold({answer.index, answer.slot, answer.status, answer.error});
        return true;
    }

    [[noreturn]] void Refuse(const HeldBlock& block) {
        m_ahead.Stop();
        const BlockFault fault =
            block.status == BlockStatus::Differs ? BlockFault::NotAsListed : BlockFault::Unreadable;
        m_onRefusal({block.index, fault, block.error});
        _exit(1);  // the handler must not return
    }

    const int m_fd;
    const BlockList m_list;
    const BlockRefusalHandler m_onRefusal;
    const ReadAheadShape m_shape;
    HashingChildren m_ahead;
    std::vector<unsigned char> m_ownPool;
    int64_t m_position = 0;
    int64_t m_readEnd = -1;
    int64_t m_current = 0;
    std::vector<HeldBlock> m_held;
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

// Blocks being filled or hashed by the children at once.
constexpr int kHashSlots = 6;

}  // namespace

FILE* OpenVerifiedStream(int fd, BlockList list, BlockRefusalHandler onRefusal,
                         int readTimeoutSeconds) {
    auto reader = std::make_unique<VerifyingReader>(fd, std::move(list), std::move(onRefusal),
                                                    readTimeoutSeconds, ShapeForThisMachine());
    const cookie_io_functions_t functions = {CookieRead, nullptr, CookieSeek, CookieClose};
    FILE* stream = fopencookie(reader.get(), "r", functions);
    if (stream == nullptr) {
        const int why = errno;  // closing the descriptor must not change it
        reader.reset();
        errno = why;
        return nullptr;
    }
    (void)reader.release();
    return stream;
}

struct SpreadBlockListBuilder::State {
    explicit State(int answerTimeoutSeconds)
        : children(kPackageBlockSize, kHashSlots, -1, nullptr, answerTimeoutSeconds) {}
    HashingChildren children;
    std::vector<BlockHash> hashes;
    int64_t length = 0;
    int32_t filling = -1;  // the slot being filled, or -1
    size_t filled = 0;
    // Without children: the block being filled here.
    std::vector<unsigned char> own = std::vector<unsigned char>(kPackageBlockSize);
    struct Pending {
        int64_t index;
        int32_t slot;
        size_t bytes;
    };
    std::deque<Pending> pending;

    unsigned char* Fill() { return filling >= 0 ? children.Slot(filling) : own.data(); }

    // Every block asked of the children but not answered is hashed here
    // from its slot, which the caller filled and no child writes.
    void HashPendingHere() {
        for (const Pending& p : pending)
            hashes[size_t(p.index)] = HashBlock(children.Slot(p.slot), p.bytes);
        pending.clear();
    }

    bool TakeOne() {
        BlockAnswer answer;
        if (children.Take(answer) != HashingChildren::Wait::Answered) {
            children.Stop();
            HashPendingHere();
            return false;
        }
        hashes[size_t(answer.index)] = answer.hash;
        pending.pop_front();
        return true;
    }

    void StartBlock() {
        filled = 0;
        filling = -1;
        if (!children.Works()) return;
        filling = children.FreeSlot();
        while (filling < 0 && !pending.empty() && TakeOne()) filling = children.FreeSlot();
        if (!children.Works()) filling = -1;
    }

    void EndBlock() {
        const auto index = static_cast<int64_t>(hashes.size());
        hashes.emplace_back();
        if (filling >= 0 && children.AskHash(index, filling, filled)) {
            pending.push_back({index, filling, filled});
        } else {
            hashes.back() = HashBlock(Fill(), filled);
            if (!children.Works()) HashPendingHere();
        }
        filled = 0;
        filling = -1;
    }
};

SpreadBlockListBuilder::SpreadBlockListBuilder(int answerTimeoutSeconds)
    : m_state(new State(answerTimeoutSeconds)) {}

SpreadBlockListBuilder::~SpreadBlockListBuilder() {
    delete m_state;
}

unsigned char* SpreadBlockListBuilder::ReadInto(size_t& room) {
    State& s = *m_state;
    if (s.filled == 0 && s.filling < 0) s.StartBlock();
    room = size_t{kPackageBlockSize} - s.filled;
    return s.Fill() + s.filled;
}

void SpreadBlockListBuilder::OnBytes(int64_t /*position*/, const unsigned char* bytes,
                                     size_t count) {
    State& s = *m_state;
    while (count > 0) {
        if (s.filled == 0 && s.filling < 0) s.StartBlock();
        const size_t n = std::min(count, size_t{kPackageBlockSize} - s.filled);
        unsigned char* to = s.Fill() + s.filled;
        // Bytes read where ReadInto said are in place already.
        if (to != bytes) std::memcpy(to, bytes, n);
        s.filled += n;
        s.length += static_cast<int64_t>(n);
        bytes += n;
        count -= n;
        if (s.filled == kPackageBlockSize) s.EndBlock();
    }
}

BlockList SpreadBlockListBuilder::Finish() {
    State& s = *m_state;
    if (s.filled > 0) s.EndBlock();
    while (!s.pending.empty() && s.TakeOne()) {
    }
    s.children.Stop();
    BlockList list;
    list.blockSize = kPackageBlockSize;
    list.packageLength = s.length;
    list.hashes = std::move(s.hashes);
    return list;
}

}  // namespace inkflash
