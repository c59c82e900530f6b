/*
 * Turns the power model's record file into a Journal, whose events carry the start and the reboot
 * flag in force when they came. ReadJournal walks the index in order and keeps offsets instead of
 * bytes; Journal::Bytes fetches those later through the shared open file. FirstStartWrites derives
 * a smaller journal over the same file, so the offsets stay valid.
 */
#include "tools/inksim/Journal.h"

#include <algorithm>

namespace inksim {
namespace {

namespace power = inkflash::fault::power;

std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

std::string Journal::Bytes(const JournalEvent& event) const {
    return Bytes(event, 0, event.length);
}

std::string Journal::Bytes(const JournalEvent& event, size_t from, size_t count) const {
    // A flush has no bytes to fetch; an empty range returns before the file is touched.
    if (count == 0) return "";
    return file->Read(event.bytesAt + from, count);
}

Journal ReadJournal(const std::string& recordFile, bool withReads) {
    Journal journal;
    journal.file = std::make_shared<const power::RecordBytes>(recordFile);
    std::string flag;
    int start = 0;
    for (const power::IndexedEntry& entry : power::IndexRecord(recordFile)) {
        const power::RecordEntry& head = entry.head;
        // 'S' opens a start and 'A' changes the flag within one. Neither becomes an event; they
        // set the state that the entries after them are stamped with, so the order of the record
        // matters.
        if (head.kind == 'S') {
            ++start;
            flag = Trim(head.bytes);
            journal.flagAtStart.push_back(flag);
        } else if (head.kind == 'A') {
            flag = Trim(head.bytes);
        } else if (head.kind != 'R' || withReads) {
            JournalEvent e;
            e.number = head.event;
            e.isWrite = head.kind == 'W';
            e.isRead = head.kind == 'R';
            e.flushed = head.ok;
            e.path = head.path;
            e.program = head.program;
            e.position = head.position;
            e.bytesAt = entry.bytesAt;
            e.length = static_cast<size_t>(entry.length);
            // Entries that come before the first 'S' count as part of start 1, not of a start 0.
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
        text += std::to_string(e.length) + " bytes at byte " + std::to_string(e.position) + " of ";
    }
    return text + e.path + ", by " + e.program + ")";
}

std::shared_ptr<const Journal> FirstStartWrites(const Journal& record) {
    auto writes = std::make_shared<Journal>();
    writes->file = record.file;
    for (const auto& e : record.events) {
        if (e.start != 1 || e.isRead) continue;
        writes->events.push_back(e);
        // Numbered after the push, so the first kept event gets 1 and the numbers have no gaps,
        // whatever they were in the full record.
        writes->events.back().number = static_cast<int64_t>(writes->events.size());
    }
    if (!record.flagAtStart.empty()) writes->flagAtStart = {record.flagAtStart.front()};
    return writes;
}

}  // namespace inksim
