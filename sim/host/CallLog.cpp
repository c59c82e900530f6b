#include "host/CallLog.h"

#include <algorithm>
#include <cstdlib>

#include "host/Files.h"

namespace inkflash::host {
namespace {

std::vector<std::string> SplitAtNul(const std::string& bytes) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\0', start);
        if (end == std::string::npos) end = bytes.size();
        parts.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::string> Call::Env(std::string_view name) const {
    if (!env) return std::nullopt;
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
        call.seq = std::atoi(name.substr(0, dash).c_str());
        call.tool = name.substr(dash + 1);
        call.args = SplitAtNul(ReadFile(folder + "/" + name));
        const std::string envPath = folder + "/" + name + ".env";
        if (Exists(envPath)) call.env = SplitAtNul(ReadFile(envPath));
        const std::string readPath = folder + "/" + name + ".read";
        if (Exists(readPath)) call.reads = SplitLines(ReadFile(readPath));
        calls.push_back(std::move(call));
    }
    std::sort(calls.begin(), calls.end(),
              [](const Call& a, const Call& b) { return a.seq < b.seq; });
    return calls;
}

}  // namespace inkflash::host
