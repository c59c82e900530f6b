// Fault injector for the device program's file descriptors: tests describe, as
// plain rules, which operation on which device path misbehaves, and read back
// what was done on the paths they watch.
//
// In-process tests link the static library `fault_injector`, which wraps the
// libc calls open/lseek/read/write/close at link time (--wrap); descriptors of
// other paths pass through untouched. The engine knows nothing of the wrapping,
// so a preloaded shim can later feed the same rules into the real program.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace inkflash::fault {

enum class Op { Open, Seek, Read, Write, Close };

enum class Effect {
    Fail,     // the call does nothing and fails with `error`
    Corrupt,  // read: the call happens, then the delivered bytes are inverted (a lying medium)
};

struct Rule {
    std::string path;  // as the program names it, e.g. "/dev/mmcblk0"
    Op op = Op::Read;
    int nth = 0;             // fire on the nth such operation on the path (1-based); 0: any
    int64_t firstByte = -1;  // with endByte: fire only when a read or write touches
    int64_t endByte = -1;    //   bytes of [firstByte, endByte) of the device
    Effect effect = Effect::Fail;
    int error = EIO;
    int times = 1;  // how often it fires; -1: always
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

// The engine's entry points, called by the wrappers around the real calls.
namespace engine {
struct Decision {
    const Rule* rule = nullptr;  // the rule that fires, or nullptr
};
void Opened(const char* path, int fd);
void Closing(int fd);
bool Watched(int fd);
Decision Decide(int fd, Op op, int64_t position, int64_t count);
Decision DecideOpen(const char* path);
void Record(int fd, const char* path, Op op, int64_t position, int64_t count, int64_t result,
            bool injected);
}  // namespace engine

}  // namespace inkflash::fault
