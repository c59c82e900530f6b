#include "tools/inksim/Journal.h"

#include <algorithm>

#include "fault/PowerModel.h"

namespace inksim {
namespace {

namespace power = inkflash::fault::power;

std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

Journal ReadJournal(const std::string& recordFile, bool withReads) {
    Journal journal;
    std::string flag;
    int start = 0;
    for (const power::RecordEntry& entry : power::ReadRecord(recordFile)) {
        if (entry.kind == 'S') {
            ++start;
            flag = Trim(entry.bytes);
            journal.flagAtStart.push_back(flag);
        } else if (entry.kind == 'A') {
            flag = Trim(entry.bytes);
        } else if (entry.kind != 'R' || withReads) {
            JournalEvent e;
            e.number = entry.event;
            e.isWrite = entry.kind == 'W';
            e.isRead = entry.kind == 'R';
            e.flushed = entry.ok;
            e.path = entry.path;
            e.program = entry.program;
            e.position = entry.position;
            e.bytes = entry.bytes;
            e.start = std::max(start, 1);
            e.rebootFlag = flag;
            journal.events.push_back(std::move(e));
        }
    }
    return journal;
}

std::string DescribeEvent(const JournalEvent& e) {
    std::string text = std::string("device ") + (e.isWrite ? "write " : "flush ") +
                       std::to_string(e.number) + " of the run (";
    if (e.isWrite) {
        text += std::to_string(e.bytes.size()) + " bytes at byte " + std::to_string(e.position) +
                " of ";
    }
    return text + e.path + ", by " + e.program + ")";
}

std::shared_ptr<const Journal> FirstStartWrites(const Journal& record) {
    auto writes = std::make_shared<Journal>();
    for (const auto& e : record.events) {
        if (e.start != 1 || e.isRead) continue;
        writes->events.push_back(e);
        writes->events.back().number = static_cast<int64_t>(writes->events.size());
    }
    if (!record.flagAtStart.empty()) writes->flagAtStart = {record.flagAtStart.front()};
    return writes;
}

}  // namespace inksim
