#include "host/CallLog.h"

#include <algorithm>
#include <cstdlib>

#include "host/Files.h"

namespace inkflash::host {
namespace {

// Each part ended by `end`, the last one also by the end of the bytes.
std::vector<std::string> SplitAt(const std::string& bytes, char end) {
    // Empty parts between two ends are kept, so an empty argument survives: "a", NUL, NUL, "b",
    // NUL gives "a", "" and "b".
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t at = bytes.find(end, start);
        if (at == std::string::npos) at = bytes.size();
        parts.push_back(bytes.substr(start, at - start));
        start = at + 1;
    }
    return parts;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::string> Call::Env(std::string_view name) const {
    if (!env) return std::nullopt;
    // With '=' in the prefix, asking for PATH does not match PATHEXT=x; an entry "PATH=" gives an
    // empty string, not nullopt.
    const std::string prefix = std::string(name) + "=";
    for (const auto& entry : *env) {
        if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
    }
    return std::nullopt;
}

std::vector<Call> ReadCallLog(const std::string& folder) {
    std::vector<Call> calls;
    for (const auto& name : FolderEntries(folder)) {
        const size_t dash = name.find('-');
        if (EndsWith(name, ".env") || EndsWith(name, ".read") || dash == std::string::npos) {
            continue;
        }
        Call call;
        // Cut at the first dash only: 0003-update-wf gives seq 3 and tool "update-wf".
        call.seq = std::atoi(name.substr(0, dash).c_str());
        call.tool = name.substr(dash + 1);
        call.args = SplitAt(ReadFile(folder + "/" + name), '\0');
        const std::string envPath = folder + "/" + name + ".env";
        if (Exists(envPath)) call.env = SplitAt(ReadFile(envPath), '\0');
        const std::string readPath = folder + "/" + name + ".read";
        if (Exists(readPath)) call.reads = SplitAt(ReadFile(readPath), '\n');
        calls.push_back(std::move(call));
    }
    // The names came sorted as text, which puts 10000-mbr before 9999-mbr.
    std::sort(calls.begin(), calls.end(),
              [](const Call& a, const Call& b) { return a.seq < b.seq; });
    return calls;
}

}  // namespace inkflash::host
