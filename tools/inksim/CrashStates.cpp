#include "tools/inksim/CrashStates.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "common/BoardPaths.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/InksimError.h"

namespace inksim {
namespace {

constexpr uint64_t kPage = 4096;
constexpr size_t kSector = 512;

using Pages = std::map<std::pair<std::string, uint64_t>, std::string>;

std::string Numbers(const std::vector<size_t>& events, const Journal& journal) {
    std::string text;
    for (size_t i : events) {
        text += (text.empty() ? "" : ", ") + std::to_string(journal.events[i].number);
    }
    return text;
}

// Walking the record up to the cut: the writes a flush of their node made
// durable, and the rest of the current start's, still in the cache. A start's
// end (a reboot) loses what its cache held.
void SplitAtCut(const Journal& journal, size_t cut, std::vector<size_t>& durable,
                std::vector<size_t>& unflushed) {
    int start = journal.events.empty() ? 1 : journal.events[0].start;
    for (size_t i = 0; i <= cut && i < journal.events.size(); ++i) {
        const JournalEvent& e = journal.events[i];
        if (e.start != start) unflushed.clear();
        start = e.start;
        if (i == cut) break;
        if (e.isWrite) {
            unflushed.push_back(i);
        } else if (e.flushed) {
            for (size_t u : unflushed) {
                if (journal.events[u].path == e.path) durable.push_back(u);
            }
            unflushed.erase(
                std::remove_if(unflushed.begin(), unflushed.end(),
                               [&](size_t u) { return journal.events[u].path == e.path; }),
                unflushed.end());
        }
    }
    std::sort(durable.begin(), durable.end());
}

std::vector<KeptWrite> Whole(const Journal& journal, const std::vector<size_t>& events) {
    std::vector<KeptWrite> kept;
    for (size_t i : events) kept.push_back({i, journal.events[i].bytes.size()});
    return kept;
}

std::string Hex(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

void Resize(const std::string& file, uint64_t bytes) {
    if (truncate(file.c_str(), static_cast<off_t>(bytes)) != 0) {
        throw InksimError(file, SystemReason());
    }
}

}  // namespace

std::string CrashState::Persisted(const Journal& journal) const {
    if (kept.empty()) return "every unflushed write lost";
    std::string text;
    std::vector<size_t> whole;
    for (const auto& k : kept) {
        if (k.bytes == journal.events[k.event].bytes.size()) {
            whole.push_back(k.event);
        } else {
            text += (text.empty() ? "" : "; ") + std::string("write ") +
                    std::to_string(journal.events[k.event].number) + " torn after " +
                    std::to_string(k.bytes) + " bytes";
        }
    }
    if (!whole.empty()) {
        text = std::string(whole.size() == 1 ? "write " : "writes ") + Numbers(whole, journal) +
               " persisted" + (text.empty() ? "" : "; " + text);
    }
    return text + ", the other unflushed writes lost";
}

std::vector<CrashState> StatesAtCut(const Journal& journal, int64_t cutEvent,
                                    const StatesChoice& choice, std::mt19937& random) {
    std::vector<CrashState> states;
    const size_t cut = static_cast<size_t>(cutEvent - 1);
    if (cutEvent < 1 || cut >= journal.events.size()) return states;
    CrashState lost;
    lost.cutEvent = cutEvent;
    lost.kind = "lost";
    lost.start = journal.events[cut].start;
    lost.rebootFlag = journal.events[cut].rebootFlag;
    std::vector<size_t> unflushed;
    SplitAtCut(journal, cut, lost.durable, unflushed);
    lost.unflushed = unflushed.size();
    states.push_back(lost);
    auto add = [&](const std::string& kind, std::vector<KeptWrite> kept) {
        CrashState s = lost;
        s.kind = kind;
        s.kept = std::move(kept);
        states.push_back(std::move(s));
    };
    if (choice.mode == StatesMode::Bounded) {
        for (size_t u : unflushed) add("alone", Whole(journal, {u}));
        for (size_t n = 2; n <= unflushed.size(); ++n) {
            add("prefix", Whole(journal, std::vector<size_t>(unflushed.begin(),
                                                             unflushed.begin() + long(n))));
        }
        const JournalEvent& at = journal.events[cut];
        if (at.isWrite && at.bytes.size() > kSector) {
            add("torn-first-sector", {{cut, kSector}});
            const size_t allButLast = (at.bytes.size() - 1) / kSector * kSector;
            if (allButLast > kSector) add("torn-all-but-last", {{cut, allButLast}});
        }
    } else if (choice.mode == StatesMode::Random) {
        std::bernoulli_distribution coin(0.5);
        for (int n = 0; n < choice.random && !unflushed.empty(); ++n) {
            std::vector<size_t> some;
            for (size_t u : unflushed) {
                if (coin(random)) some.push_back(u);
            }
            add("random", Whole(journal, some));
        }
    }
    return states;
}

StateBuilder::StateBuilder(const Journal& journal, const DeviceMap& map, const std::string& start)
    : m_journal(journal), m_map(map), m_start(start) {
    for (const auto& e : journal.events) {
        if (!e.isWrite || e.bytes.empty()) continue;
        const Place at = PlaceOf(e.path, e.position);
        for (uint64_t page = at.offset / kPage; page <= (at.offset + e.bytes.size() - 1) / kPage;
             ++page) {
            auto key = std::make_pair(at.role, page);
            if (m_base.count(key) != 0) continue;
            const std::string file = m_start + "/" + at.role;
            std::string bytes = Resolves(file) ? ReadRange(file, page * kPage, kPage) : "";
            bytes.resize(kPage, '\0');
            m_base[key] = bytes;
        }
    }
}

StateBuilder::Place StateBuilder::PlaceOf(const std::string& path, int64_t position) const {
    const uint64_t at = static_cast<uint64_t>(position);
    for (int p = 0; p < 2; ++p) {
        const std::string node = std::string(inkflash::kWholeEmmc) + "p" + std::to_string(p + 1);
        if (path != node) continue;
        if (m_map.separatePartitions) return {"p" + std::to_string(p + 1), at};
        return {"emmc", m_map.partitionStart[p] + at};
    }
    return {"emmc", at};
}

Pages StateBuilder::Pages(const CrashState& state) const {
    ::inksim::Pages pages = m_base;
    auto apply = [&](size_t event, size_t count) {
        const JournalEvent& e = m_journal.events[event];
        const Place at = PlaceOf(e.path, e.position);
        for (size_t done = 0; done < count;) {
            const uint64_t byte = at.offset + done;
            const size_t inPage = static_cast<size_t>(byte % kPage);
            const size_t n = std::min(count - done, static_cast<size_t>(kPage) - inPage);
            pages[{at.role, byte / kPage}].replace(inPage, n, e.bytes, done, n);
            done += n;
        }
    };
    // In the order they were issued, durable and kept alike.
    std::vector<KeptWrite> all = Whole(m_journal, state.durable);
    all.insert(all.end(), state.kept.begin(), state.kept.end());
    std::stable_sort(all.begin(), all.end(),
                     [](const KeptWrite& a, const KeptWrite& b) { return a.event < b.event; });
    for (const auto& k : all) apply(k.event, k.bytes);
    return pages;
}

std::string StateBuilder::HashPages(const ::inksim::Pages& pages,
                                    const std::string& rebootFlag) const {
    crypto_generichash_state hash;
    crypto_generichash_init(&hash, nullptr, 0, 16);
    for (auto [key, bytes] : pages) {
        for (const auto& ignored : m_map.ignored) {
            if (ignored.first != key.first) continue;
            for (uint64_t b = ignored.second.from; b < ignored.second.to; ++b) {
                if (b / kPage == key.second) bytes[static_cast<size_t>(b % kPage)] = '\0';
            }
        }
        const std::string head = key.first + " " + std::to_string(key.second) + "\n";
        crypto_generichash_update(&hash, reinterpret_cast<const unsigned char*>(head.data()),
                                  head.size());
        crypto_generichash_update(&hash, reinterpret_cast<const unsigned char*>(bytes.data()),
                                  bytes.size());
    }
    const std::string flag = "flag " + rebootFlag;
    crypto_generichash_update(&hash, reinterpret_cast<const unsigned char*>(flag.data()),
                              flag.size());
    unsigned char out[16];
    crypto_generichash_final(&hash, out, sizeof out);
    return Hex(out, sizeof out);
}

std::string StateBuilder::Hash(const CrashState& state) const {
    return HashPages(Pages(state), state.rebootFlag);
}

std::string StateBuilder::HashOf(const EmmcFiles& files, const std::string& rebootFlag) const {
    ::inksim::Pages pages = m_base;
    for (auto& [key, bytes] : pages) {
        std::string file = files.whole;
        if (key.first != "emmc") {
            const size_t p = static_cast<size_t>(key.first[1] - '1');
            file = p < files.separatePartitions.size() ? files.separatePartitions[p] : "";
        }
        bytes = Resolves(file) ? ReadRange(file, key.second * kPage, kPage) : "";
        bytes.resize(kPage, '\0');
    }
    return HashPages(pages, rebootFlag);
}

bool StateBuilder::Replays(const std::vector<JournalEvent>& start, PageMap& pages) const {
    auto page = [&](const std::string& role, uint64_t number) -> std::string& {
        auto it = pages.find({role, number});
        if (it != pages.end()) return it->second;
        const std::string file = m_start + "/" + role;
        std::string bytes = Resolves(file) ? ReadRange(file, number * kPage, kPage) : "";
        bytes.resize(kPage, '\0');
        return pages[{role, number}] = bytes;
    };
    for (const JournalEvent& e : start) {
        if (!e.isRead && !e.isWrite) continue;
        const Place at = PlaceOf(e.path, e.position);
        for (size_t done = 0; done < e.bytes.size();) {
            const uint64_t byte = at.offset + done;
            const size_t inPage = static_cast<size_t>(byte % kPage);
            const size_t n = std::min(e.bytes.size() - done, static_cast<size_t>(kPage) - inPage);
            std::string& bytes = page(at.role, byte / kPage);
            if (e.isWrite) {
                bytes.replace(inPage, n, e.bytes, done, n);
            } else if (bytes.compare(inPage, n, e.bytes, done, n) != 0) {
                return false;
            }
            done += n;
        }
    }
    return true;
}

void StateBuilder::Write(const CrashState& state, const std::string& image) const {
    auto fileOf = [&](const std::string& role) {
        return role == "emmc" ? image : image + "." + role;
    };
    for (const char* role : {"emmc", "p1", "p2"}) {
        const std::string from = m_start + "/" + role;
        if (Resolves(from)) {
            CopySparse(from, fileOf(role));
        } else if (std::string(role) == "emmc") {
            WriteFile(image, "");
            Resize(image, m_map.emmcBytes);
        }
    }
    for (const auto& [key, bytes] : Pages(state)) {
        const std::string file = fileOf(key.first);
        if (!Resolves(file)) WriteFile(file, "");
        inkflash::host::WriteAt(file, key.second * kPage, bytes);
    }
    // Pages past a partition file's end must not grow it.
    for (const char* role : {"p1", "p2"}) {
        const std::string from = m_start + "/" + role;
        if (Resolves(from) && Resolves(fileOf(role))) Resize(fileOf(role), FileSize(from));
    }
}

}  // namespace inksim
