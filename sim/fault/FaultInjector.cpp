/*
 * Keeps the rules, watched paths, operation log and device models in one process-wide State and
 * answers the wrappers' questions about a call. A descriptor is resolved to a watched path by its
 * node, and that path then selects rules, model and log entries. Around a write the order is
 * Decide, WillWrite, the real call, Wrote, Record, because the old bytes must be read before they
 * are overwritten. Decide also advances the rule and power counters, so it must run exactly once
 * per call.
 */
#include "fault/FaultInjector.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>

#include "fault/DeviceIdentity.h"
#include "fault/WriteCache.h"

namespace inkflash::fault {
namespace {

struct ArmedRule {
    Rule rule;
    int seen = 0;  // matching operations so far
    int fired = 0;
};

// A byte that the medium holds wrongly while the page cache still has it as written.
struct CachedByte {
    unsigned char written;
    bool flushed;  // clean in the cache: a drop may discard it
};

struct DeviceModel {
    int64_t size = -1;  // -1: as large as its file
    bool writeCache = false;
    // Keyed by the byte's position on the device, so a range of the device is a range of the map.
    std::map<int64_t, CachedByte> servedFromCache;
};

struct State {
    // Decision.rule points into this vector: adding a rule or calling Reset between Decide and the
    // end of the wrapped call would leave it dangling.
    std::vector<ArmedRule> rules;
    std::vector<std::string> watched;
    std::vector<Operation> operations;
    std::map<std::string, DeviceModel> devices;
    WriteCache cache;
    int64_t powerEvents = 0;
    int64_t cutAt = 0;  // the power event that fails; 0: none
};

State& TheState() {
    static State* state = new State;  // never destroyed: wrappers run until exit
    return *state;
}

bool IsWatchedPath(const std::string& path) {
    for (const auto& p : TheState().watched) {
        if (p == path) return true;
    }
    return false;
}

// The watched path that the descriptor's node is, whatever name it was
// opened by and however it was duplicated; null when none.
const std::string* WatchedPathOf(int fd) {
    const std::vector<std::string>& watched = TheState().watched;
    struct stat64 st {};
    // Returns a pointer into the watched list, good only until that list changes. A closed
    // descriptor fails fstat64 and counts as unwatched.
    if (watched.empty() || fd < 0 || fstat64(fd, &st) != 0) return nullptr;
    return DeviceNamed(st, watched);
}

// The watched path that `path` names: by its name, or by its node.
const std::string* WatchedPathNamed(const char* path) {
    // The name is tried first, so an open of a watched path matches even while no node exists
    // there to stat.
    for (const auto& p : TheState().watched) {
        if (p == path) return &p;
    }
    struct stat64 st {};
    if (TheState().watched.empty() || stat64(path, &st) != 0) return nullptr;
    return DeviceNamed(st, TheState().watched);
}

// O_DIRECT bypasses the page cache; the flag belongs to the open file, which
// every duplicate shares.
bool Direct(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_DIRECT) != 0;
}

bool Overlaps(const Rule& rule, int64_t position, int64_t count) {
    if (rule.firstByte < 0) return true;
    // Both ranges are half-open. For a rule on [100, 200), 10 bytes from 90 end at 100 and miss,
    // 11 bytes touch byte 100, and a write from 200 misses. An operation at -1 with count 0 misses
    // every such range.
    return position < rule.endByte && position + count > rule.firstByte;
}

DeviceModel* ModelOf(int fd) {
    State& state = TheState();
    const std::string* path = WatchedPathOf(fd);
    // Null also for a path that is watched but has no model, as when only a rule or Watch named
    // it.
    if (path == nullptr) return nullptr;
    auto device = state.devices.find(*path);
    return device == state.devices.end() ? nullptr : &device->second;
}

// Of a descriptor that the wrappers found watched.
const std::string& PathOf(int fd) {
    return *WatchedPathOf(fd);
}

// Counts the power events; true when the power fails at this one.
bool PowerFailsAt(const std::string& path, Op op) {
    State& state = TheState();
    if (op != Op::Write && op != Op::Flush) return false;
    auto device = state.devices.find(path);
    // Only paths with a modelled write cache count, so traffic on other watched paths does not
    // shift the numbering that CutPowerAt relies on.
    if (device == state.devices.end() || !device->second.writeCache) return false;
    ++state.powerEvents;
    return state.cutAt != 0 && state.powerEvents == state.cutAt;
}

engine::Decision DecideFor(const std::string& path, Op op, int64_t position, int64_t count) {
    engine::Decision decision;
    // The power check comes before the rules, so a call that the power cut replaces leaves their
    // counters alone and runs no `before`.
    decision.powerCut = PowerFailsAt(path, op);
    if (decision.powerCut) return decision;
    for (auto& armed : TheState().rules) {
        const Rule& rule = armed.rule;
        if (rule.path != path || rule.op != op || !Overlaps(rule, position, count)) continue;
        // Counted before nth and times are tested. With nth = 3, two matches raise seen to 1 and 2
        // and are passed over; the third fires.
        ++armed.seen;
        if (rule.nth != 0 && armed.seen != rule.nth) continue;
        if (rule.times >= 0 && armed.fired >= rule.times) continue;
        // The first ready rule in the order of adding wins. The loop still goes on, so that later
        // matching rules count this operation as seen.
        if (decision.rule == nullptr) {
            ++armed.fired;
            decision.rule = &armed.rule;
            if (rule.before) rule.before();
        }
    }
    return decision;
}

}  // namespace

void AddRule(const Rule& rule) {
    TheState().rules.push_back({rule});
    Watch(rule.path);
}

void Watch(const std::string& path) {
    // Keeps each path in the list once, however many rules and models name it.
    if (!IsWatchedPath(path)) TheState().watched.push_back(path);
}

void Reset() {
    State& state = TheState();
    state.rules.clear();
    state.watched.clear();
    state.operations.clear();
    state.devices.clear();
    state.cache = {};
    state.powerEvents = 0;
    state.cutAt = 0;
}

void ClearOperations() {
    TheState().operations.clear();
}

const std::vector<Operation>& Operations() {
    return TheState().operations;
}

std::vector<Operation> Operations(const std::string& path, Op op) {
    std::vector<Operation> found;
    for (const auto& operation : TheState().operations) {
        if (operation.path == path && operation.op == op) found.push_back(operation);
    }
    return found;
}

void SetDeviceSize(const std::string& path, int64_t bytes) {
    // Indexing creates the model when missing and leaves its other settings, so this and
    // KeepWriteCache combine in either order.
    TheState().devices[path].size = bytes;
    Watch(path);
}

void KeepWriteCache(const std::string& path) {
    TheState().devices[path].writeCache = true;
    Watch(path);
}

int64_t UnflushedWrites() {
    return static_cast<int64_t>(TheState().cache.UnflushedCount());
}

int64_t PowerEvents() {
    return TheState().powerEvents;
}

void CutPowerAt(int64_t event) {
    State& state = TheState();
    // Turned into an absolute count: with 5 events so far, event 2 gives 7, which the second event
    // from now reaches.
    state.cutAt = event > 0 ? state.powerEvents + event : 0;
}

int64_t CutPower() {
    // Counted before the loss, so the number is that of the writes pending at the cut.
    const int64_t lost = UnflushedWrites();
    engine::LoseVolatileState();
    return lost;
}

std::string ReadMedium(const std::string& path, int64_t position, int64_t count) {
    return engine::ReadThrough(path, position, count);
}

bool WriteMedium(const std::string& path, int64_t position, const std::string& bytes) {
    return engine::WriteThrough(path, position, bytes);
}

namespace engine {

bool Watched(int fd) {
    return WatchedPathOf(fd) != nullptr;
}

Decision DecideOpen(const char* path) {
    const std::string* watched = WatchedPathNamed(path);
    if (watched == nullptr) return {};
    return DecideFor(*watched, Op::Open, -1, 0);
}

Decision Decide(int fd, Op op, int64_t position, int64_t count) {
    const std::string* path = WatchedPathOf(fd);
    if (path == nullptr) return {};
    return DecideFor(*path, op, position, count);
}

void Record(int fd, const char* path, Op op, int64_t position, int64_t count, int64_t result,
            bool injected) {
    // Opens are looked up by path, because a failed one has no descriptor; other operations come
    // with a null path and are looked up by node.
    const std::string* name = path != nullptr ? WatchedPathNamed(path) : WatchedPathOf(fd);
    if (name == nullptr) return;
    TheState().operations.push_back({op, *name, position, count, result, injected});
}

int64_t DeviceSize(int fd) {
    const DeviceModel* device = ModelOf(fd);
    return device == nullptr ? -1 : device->size;
}

void WillWrite(int fd, int64_t position, int64_t count) {
    const DeviceModel* device = ModelOf(fd);
    if (device == nullptr || !device->writeCache || count <= 0) return;
    const std::string& path = PathOf(fd);
    // Reads the old bytes straight from the path, so this read meets no rule and is not recorded.
    // Past the end of the file the result is shorter than count.
    TheState().cache.Wrote({path, position, ReadThrough(path, position, count)});
}

void Wrote(int fd, const Rule* rule, int64_t position, const void* bytes, int64_t count) {
    const bool lies = rule != nullptr && rule->effect == Effect::Lie;
    DeviceModel* device = ModelOf(fd);
    if (device == nullptr && !lies) return;
    // A Lie rule needs no earlier model: the one made here has no size limit and no write cache,
    // and just holds the lying bytes.
    if (device == nullptr) device = &TheState().devices[PathOf(fd)];
    auto& cached = device->servedFromCache;
    // What this write put on the medium is true again.
    cached.erase(cached.lower_bound(position), cached.lower_bound(position + count));
    if (!lies) return;
    // Clips the write to the rule's range: for a rule on [100, 200), 100 bytes written at 150 give
    // from = 150 and to = 200, so the last 50 bytes stay true.
    const int64_t from = rule->firstByte < 0 ? position : std::max(position, rule->firstByte);
    const int64_t to =
        rule->firstByte < 0 ? position + count : std::min(position + count, rule->endByte);
    if (from >= to) return;
    const auto* written = static_cast<const unsigned char*>(bytes);
    std::string stored;
    for (int64_t at = from; at < to; ++at) {
        const unsigned char b = written[at - position];
        cached[at] = {b, false};
        stored.push_back(static_cast<char>(~b));
    }
    // Runs after the real write and replaces its bytes on the medium with their complement.
    WriteThrough(PathOf(fd), from, stored);
}

void WasRead(int fd, int64_t position, void* bytes, int64_t count) {
    DeviceModel* device = ModelOf(fd);
    // O_DIRECT reads keep what the medium delivered, which is how a lie shows before the cache is
    // dropped.
    if (device == nullptr || Direct(fd)) return;
    auto* delivered = static_cast<unsigned char*>(bytes);
    const auto& cached = device->servedFromCache;
    for (auto it = cached.lower_bound(position); it != cached.end() && it->first < position + count;
         ++it) {
        delivered[it->first - position] = it->second.written;
    }
}

void Flushed(int fd) {
    DeviceModel* device = ModelOf(fd);
    if (device == nullptr) return;
    // A flush through one descriptor covers the whole path, including writes made through others.
    TheState().cache.Flushed(PathOf(fd));
    for (auto& entry : device->servedFromCache) entry.second.flushed = true;
}

void DroppedFromCache(int fd, int64_t position, int64_t count) {
    DeviceModel* device = ModelOf(fd);
    if (device == nullptr) return;
    auto& cached = device->servedFromCache;
    // A length of 0 means up to the end of the device.
    const int64_t end = count == 0 ? INT64_MAX : position + count;
    // The header advances nothing: erase returns the entry after the removed one, and the body
    // steps over those kept.
    for (auto it = cached.lower_bound(position); it != cached.end() && it->first < end;) {
        // Dirty pages stay in the cache: only what a flush made clean is dropped.
        it = it->second.flushed ? cached.erase(it) : std::next(it);
    }
}

void LoseVolatileState() {
    State& state = TheState();
    // The order that LosePower returns matters: where two writes overlap, the older one's bytes
    // must be put back last.
    for (const Overwritten& lost : state.cache.LosePower()) {
        WriteThrough(lost.path, lost.position, lost.before);
    }
    // The page cache goes too, so later reads deliver the inverted bytes of a lying medium.
    for (auto& device : state.devices) device.second.servedFromCache.clear();
}

}  // namespace engine
}  // namespace inkflash::fault
