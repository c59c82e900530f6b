#include "FaultInjector.h"

#include <map>

namespace inkflash::fault {
namespace {

struct ArmedRule {
    Rule rule;
    int seen = 0;  // matching operations so far
    int fired = 0;
};

struct State {
    std::vector<ArmedRule> rules;
    std::vector<std::string> watched;
    std::map<int, std::string> open;  // watched descriptors
    std::vector<Operation> operations;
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

bool Overlaps(const Rule& rule, int64_t position, int64_t count) {
    if (rule.firstByte < 0) return true;
    return position < rule.endByte && position + count > rule.firstByte;
}

engine::Decision DecideFor(const std::string& path, Op op, int64_t position, int64_t count) {
    engine::Decision decision;
    for (auto& armed : TheState().rules) {
        const Rule& rule = armed.rule;
        if (rule.path != path || rule.op != op || !Overlaps(rule, position, count)) continue;
        ++armed.seen;
        if (rule.nth != 0 && armed.seen != rule.nth) continue;
        if (rule.times >= 0 && armed.fired >= rule.times) continue;
        if (decision.rule == nullptr) {
            ++armed.fired;
            decision.rule = &armed.rule;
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
    if (!IsWatchedPath(path)) TheState().watched.push_back(path);
}

void Reset() {
    State& state = TheState();
    state.rules.clear();
    state.watched.clear();
    state.open.clear();
    state.operations.clear();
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

namespace engine {

void Opened(const char* path, int fd) {
    if (fd >= 0 && IsWatchedPath(path)) TheState().open[fd] = path;
}

void Closing(int fd) {
    TheState().open.erase(fd);
}

bool Watched(int fd) {
    return TheState().open.count(fd) != 0;
}

Decision DecideOpen(const char* path) {
    if (!IsWatchedPath(path)) return {};
    return DecideFor(path, Op::Open, -1, 0);
}

Decision Decide(int fd, Op op, int64_t position, int64_t count) {
    auto it = TheState().open.find(fd);
    if (it == TheState().open.end()) return {};
    return DecideFor(it->second, op, position, count);
}

void Record(int fd, const char* path, Op op, int64_t position, int64_t count, int64_t result,
            bool injected) {
    std::string name;
    if (path != nullptr) {
        if (!IsWatchedPath(path)) return;
        name = path;
    } else {
        auto it = TheState().open.find(fd);
        if (it == TheState().open.end()) return;
        name = it->second;
    }
    TheState().operations.push_back({op, name, position, count, result, injected});
}

}  // namespace engine
}  // namespace inkflash::fault
