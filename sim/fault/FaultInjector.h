// Fault injector for the device program's file descriptors: tests describe, as
// plain rules, which operation on which device path misbehaves, and read back
// what was done on the paths they watch.
//
// In-process tests link the static library `fault_injector`, which wraps the
// libc calls open/lseek/read/write/pread/pwrite/close, fsync/fdatasync and
// posix_fadvise at link time (--wrap); descriptors of other paths pass through untouched.
// A descriptor is known by the node it is, not by the name it was opened with. The
// engine knows nothing of the wrapping, so a preloaded shim can later feed the
// same rules into the real program.
//
// Beyond single faulty calls it models the eMMC behind a path (see "The eMMC
// model" below): where the device ends, a volatile write cache that a power
// cut loses, and a medium that stores other bytes than it was given while the
// page cache still serves the written ones.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace inkflash::fault {

// Flush: fsync or fdatasync. DropCache: posix_fadvise(POSIX_FADV_DONTNEED).
enum class Op { Open, Seek, Read, Write, Close, Flush, DropCache };

enum class Effect {
    Fail,     // the call does nothing and fails with `error`
    Corrupt,  // read: the call happens, then the delivered bytes are inverted
    // write: the call happens, but the medium keeps the inverted bytes of the
    // rule's range; reads served by the page cache still deliver the written
    // bytes until the range is dropped from it after a flush, or read with
    // O_DIRECT, or the power goes
    Lie,
    // the call happens unchanged; the rule's `before` runs first (the world
    // around the device changes at that moment: a package file cut short)
    Pass,
};

struct Rule {
    std::string path;  // as the program names it, e.g. kWholeEmmc
    Op op = Op::Read;
    int nth = 0;             // fire on the nth such operation on the path (1-based); 0: any
    int64_t firstByte = -1;  // with endByte: fire only when a read or write touches
    int64_t endByte = -1;    //   bytes of [firstByte, endByte) of the device
    Effect effect = Effect::Fail;
    int error = EIO;
    int times = 1;                           // how often it fires; -1: always
    std::function<void()> before = nullptr;  // run each time the rule fires, before the call
};

// One operation on a watched path (every path that has a rule is watched).
struct Operation {
    Op op;
    std::string path;
    int64_t position;  // device position before the call; -1 for open and close
    int64_t count;     // bytes asked for (seek: the offset asked for)
    int64_t result;    // what the call returned
    bool injected;     // a rule changed this call
};

void AddRule(const Rule& rule);
void Watch(const std::string& path);
// Forgets rules, watched paths, counters and the recorded operations.
void Reset();
// Forgets the recorded operations only.
void ClearOperations();
const std::vector<Operation>& Operations();
// The recorded operations of one kind on one path, in order.
std::vector<Operation> Operations(const std::string& path, Op op);

// ---- The eMMC model ----

// The device behind `path` ends after `bytes`, whatever the size of the file
// that stands for it: a write from the end on fails with ENOSPC, one that
// crosses it is short; a read there delivers 0 bytes, one that crosses it is
// short; a seek past it fails with EINVAL (as on a block device).
void SetDeviceSize(const std::string& path, int64_t bytes);

// Writes to `path` stay volatile until a flush (fsync or fdatasync) of the
// same path: a power cut loses them. Neither close nor sync(2) flushes, as
// neither makes an eMMC empty its cache.
void KeepWriteCache(const std::string& path);
// Writes on the cached paths that no flush has made durable yet.
int64_t UnflushedWrites();
// Device writes and flushes on the cached paths so far: the places where the
// power can fail.
int64_t PowerEvents();
// The power fails in place of the `event`th power event from now on (1: the
// next one): every unflushed write is lost and the process ends at once with
// kPowerCutStatus, as the board would. 0 disarms.
void CutPowerAt(int64_t event);
constexpr int kPowerCutStatus = 86;
// The medium itself, below every rule, the cache and the recording: what a
// test lays out on a device before a run and finds there after it. A read
// past the file's end is short; a path that cannot be opened reads as empty
// and takes no bytes (false).
std::string ReadMedium(const std::string& path, int64_t position, int64_t count);
bool WriteMedium(const std::string& path, int64_t position, const std::string& bytes);
// The power fails now: every unflushed write is lost, and with the page cache
// everything the lying medium still served from it. The process goes on.
// Returns the number of writes lost.
int64_t CutPower();

// The engine's entry points, called by the wrappers around the real calls.
namespace engine {
struct Decision {
    const Rule* rule = nullptr;  // the rule that fires, or nullptr
    bool powerCut = false;       // the power fails instead of this call
};
// A descriptor is watched when its node is a watched path's (fstat): by
// whatever name it was opened, and through dup, dup2, dup3 and fcntl.
bool Watched(int fd);
Decision Decide(int fd, Op op, int64_t position, int64_t count);
Decision DecideOpen(const char* path);
void Record(int fd, const char* path, Op op, int64_t position, int64_t count, int64_t result,
            bool injected);

// The model's part of a write or read on a watched descriptor.
// Where the device behind `fd` ends; -1: unbounded.
int64_t DeviceSize(int fd);
// Before a write of `count` bytes at `position`: keeps what it will overwrite
// when the path's write cache is modelled.
void WillWrite(int fd, int64_t position, int64_t count);
// After it: the medium keeps lying bytes where a Lie rule fired.
void Wrote(int fd, const Rule* rule, int64_t position, const void* bytes, int64_t count);
// After a read: bytes still in the page cache are delivered as written.
void WasRead(int fd, int64_t position, void* bytes, int64_t count);
void Flushed(int fd);
void DroppedFromCache(int fd, int64_t position, int64_t count);
// The power cut itself: what no flush made durable goes back to what the
// medium held before.
void LoseVolatileState();

// Raw access to a path below every rule, provided by the wrapping layer.
std::string ReadThrough(const std::string& path, int64_t position, int64_t count);
bool WriteThrough(const std::string& path, int64_t position, const std::string& bytes);
}  // namespace engine

}  // namespace inkflash::fault
