/*
 * Keeps the state of a simulated volatile write cache in plain files of one folder, so that
 * separate processes act on the same cache. Prepare writes the config and resets the other state;
 * a Model then reads that config once, when it is built. Before a device write the caller asks
 * PowerFailsAt, then calls WillWrite, which journals the bytes about to be overwritten; after a
 * successful flush it calls Flushed. When PowerFailsAt returns true, LoseCache undoes the
 * journalled writes that no flush covered, and WriteCut leaves the report that ReadCut parses.
 */
#include "fault/PowerModel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace inkflash::fault::power {
namespace {

std::string PathIn(const std::string& folder, const char* name) {
    return folder + "/" + name;
}

// A file that cannot be opened reads as empty, so callers that must tell a missing file from an
// empty one check with access first.
std::string Slurp(const std::string& path) {
    std::string bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, size_t(n));
    close(fd);
    return bytes;
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The count in place, of a fixed width: a truncating rewrite would make some
// file systems write the file out at every event.
void WriteCount(const std::string& path, int64_t count) {
    char text[32];
    // The longest int64_t takes 20 characters, sign included, so the text is 21 bytes for any
    // count and covers the former one exactly: 42 becomes 18 blanks, "42" and the newline.
    const int n = std::snprintf(text, sizeof text, "%20" PRId64 "\n", count);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!pwrite(fd, text, size_t(n), 0);
    close(fd);
}

void Replace(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)WriteAll(fd, bytes);
    close(fd);
}

// Held for the lifetime of the object: one process at a time changes the model.
class Lock {
  public:
    explicit Lock(const std::string& folder)
        : m_fd(open(PathIn(folder, "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        // flock belongs to the open file description, and every Lock opens its own. A second Lock
        // on the folder within one process would therefore wait for the first for ever, so the
        // helpers called under a Lock take none.
        if (m_fd >= 0) (void)flock(m_fd, LOCK_EX);
    }
    ~Lock() {
        if (m_fd >= 0) close(m_fd);
    }
    // A copy would close the same descriptor twice, and the first close would end the lock early.
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

  private:
    int m_fd;
};

// Callers hold the Lock, because WriteAll may need several writes for one entry and another
// process's entry could land between them.
void AppendTo(const std::string& file, const std::string& bytes) {
    const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)WriteAll(fd, bytes);
    close(fd);
}

// The journal: per unflushed write what it overwrote (its bytes), and flushes.
void Append(const std::string& folder, char kind, const std::string& path, int64_t position,
            const std::string& before) {
    RecordEntry e;
    e.kind = kind;
    e.path = path;
    e.position = position;
    e.bytes = before;
    AppendTo(PathIn(folder, "journal"), EncodeEntry(e));
}

// The journal's writes that no later flush of their path made durable,
// oldest first, as its index: a start may write more than memory holds.
std::vector<IndexedEntry> UnflushedOf(const std::string& journal) {
    // For the entries W a, W b, F a, W a the result is W b and the last W a: a flush covers only
    // what came before it.
    std::vector<IndexedEntry> unflushed;
    std::vector<IndexedEntry> entries;
    try {
        entries = IndexRecord(journal);
    } catch (const std::runtime_error&) {
        return unflushed;
    }
    for (IndexedEntry& e : entries) {
        if (e.head.kind != 'F') {
            unflushed.push_back(std::move(e));
            continue;
        }
        const std::string& path = e.head.path;
        // A flush drops the path's earlier writes whatever their position; remove_if keeps the
        // others in order, which LoseCache relies on.
        unflushed.erase(std::remove_if(unflushed.begin(), unflushed.end(),
                                       [&](const IndexedEntry& w) { return w.head.path == path; }),
                        unflushed.end());
    }
    return unflushed;
}

std::string ReadAt(const std::string& path, int64_t position, int64_t count) {
    std::string bytes(size_t(count), '\0');
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t got = pread(fd, &bytes[0], bytes.size(), position);
    close(fd);
    // Near the end of the device fewer bytes come back than asked for, and only those are kept to
    // be put back later.
    bytes.resize(got < 0 ? 0 : size_t(got));
    return bytes;
}

void WriteAt(const std::string& path, int64_t position, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!pwrite(fd, bytes.data(), bytes.size(), position);
    // What goes back is the medium's own state: no cache of ours holds it.
    (void)fdatasync(fd);
    close(fd);
}

}  // namespace

// Values are split at white space, so a path must not contain any. Unknown words are skipped, and
// a missing file gives the default Config.
Config ReadConfig(const std::string& folder) {
    Config config;
    std::istringstream in(Slurp(PathIn(folder, "config")));
    for (std::string word; in >> word;) {
        if (word == "cache") {
            std::string path;
            if (in >> path) config.cached.push_back(path);
        } else if (word == "cut-at") {
            in >> config.cutAt;
        } else if (word == "record") {
            config.record = true;
        } else if (word == "record-reads") {
            config.recordReads = true;
        } else if (word == "attribute") {
            in >> config.attribute;
        }
    }
    return config;
}

void Prepare(const std::string& folder, const Config& config) {
    std::string text;
    for (const auto& path : config.cached) text += "cache " + path + "\n";
    if (config.cutAt > 0) text += "cut-at " + std::to_string(config.cutAt) + "\n";
    if (config.record) text += "record\n";
    if (config.recordReads) text += "record-reads\n";
    if (!config.attribute.empty()) text += "attribute " + config.attribute + "\n";
    Replace(PathIn(folder, "config"), text);
    Replace(PathIn(folder, "record"), "");
    // WriteCount does not truncate, so the old content has to go first.
    Replace(PathIn(folder, "events"), "");
    WriteCount(PathIn(folder, "events"), 0);
    Replace(PathIn(folder, "journal"), "");
    // A cut file left from the last run would keep PowerFailsAt from ever cutting in the new one.
    unlink(PathIn(folder, "cut").c_str());
    unlink(PathIn(folder, "unmodelled").c_str());
}

std::string FormatCut(const CutRecord& cut) {
    std::ostringstream out;
    out << "event " << cut.event << "\nop " << cut.op << "\npath " << cut.path << "\nposition "
        << cut.position << "\nbytes " << cut.bytes << "\nprogram " << cut.program << "\nlost "
        << cut.lost << "\n";
    return out.str();
}

// Fields that the file lacks keep the caller's values. Strings must be non-empty and free of
// blanks: with an empty program, the word "lost" would be read as its name and the count after it
// skipped as an unknown key.
bool ReadCut(const std::string& folder, CutRecord& cut) {
    if (access(PathIn(folder, "cut").c_str(), F_OK) != 0) return false;
    std::istringstream in(Slurp(PathIn(folder, "cut")));
    for (std::string key; in >> key;) {
        if (key == "event") in >> cut.event;
        if (key == "op") in >> cut.op;
        if (key == "path") in >> cut.path;
        if (key == "position") in >> cut.position;
        if (key == "bytes") in >> cut.bytes;
        if (key == "program") in >> cut.program;
        if (key == "lost") in >> cut.lost;
    }
    return true;
}

// Takes no Lock itself, since PowerFailsAt calls it while holding one. strtoll skips the padding
// and gives 0 for an empty text.
int64_t EventsSoFar(const std::string& folder) {
    return std::strtoll(Slurp(PathIn(folder, "events")).c_str(), nullptr, 10);
}

void AppendStartMark(const std::string& folder, const std::string& attribute) {
    const Lock lock(folder);
    RecordEntry mark;
    mark.kind = 'S';
    mark.bytes = attribute;
    AppendTo(PathIn(folder, "record"), EncodeEntry(mark));
}

std::vector<std::string> TakeUnmodelled(const std::string& folder) {
    // Reading and unlinking share one Lock, or a line that Unmodelled adds in between would be
    // deleted unread.
    const Lock lock(folder);
    std::istringstream in(Slurp(PathIn(folder, "unmodelled")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    unlink(PathIn(folder, "unmodelled").c_str());
    return lines;
}

// m_folder is declared before m_config and so is filled first; ReadConfig must use the member, as
// the parameter has been moved from.
Model::Model(std::string folder) : m_folder(std::move(folder)), m_config(ReadConfig(m_folder)) {}

bool Model::Caches(const std::string& path) const {
    for (const auto& p : m_config.cached) {
        if (p == path) return true;
    }
    return false;
}

bool Model::PowerFailsAt(int64_t& event) {
    // The Lock spans reading and writing the count, so that two processes never get the same event
    // number.
    const Lock lock(m_folder);
    event = EventsSoFar(m_folder) + 1;
    WriteCount(PathIn(m_folder, "events"), event);
    // Events count from 1, so a cutAt of 0 never matches. With cutAt 3 the first two calls return
    // false and the third true.
    return m_config.cutAt == event && access(PathIn(m_folder, "cut").c_str(), F_OK) != 0;
}

void Model::WillWrite(const std::string& path, int64_t position, int64_t count) {
    if (count <= 0) return;
    const std::string before = ReadAt(path, position, count);
    const Lock lock(m_folder);
    Append(m_folder, 'W', path, position, before);
}

// To be called only once the flush has succeeded; after a failed one the path's writes must stay
// volatile.
void Model::Flushed(const std::string& path) {
    const Lock lock(m_folder);
    Append(m_folder, 'F', path, 0, "");
}

int64_t Model::LoseCache() {
    const Lock lock(m_folder);
    const std::string journal = PathIn(m_folder, "journal");
    const std::vector<IndexedEntry> lost = UnflushedOf(journal);
    if (!lost.empty()) {
        // The latest first, so that overlapping writes end at the oldest bytes.
        const RecordBytes bytes(journal);
        // If AAAA was overwritten by BBBB and then by CCCC, the journal holds AAAA and BBBB; going
        // backwards writes BBBB, then AAAA.
        for (auto w = lost.rbegin(); w != lost.rend(); ++w) {
            WriteAt(w->head.path, w->head.position, bytes.Read(w->bytesAt, w->length));
        }
    }
    // Emptied only now, because the index points into this file for the old bytes.
    Replace(journal, "");
    return int64_t(lost.size());
}

int64_t Model::Unflushed() const {
    const Lock lock(m_folder);
    return int64_t(UnflushedOf(PathIn(m_folder, "journal")).size());
}

void Model::Unmodelled(const std::string& program, const std::string& call,
                       const std::string& path) const {
    const Lock lock(m_folder);
    const int fd = open(PathIn(m_folder, "unmodelled").c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)WriteAll(fd,
                   "unmodelled write by " + program + ": " + call + " on " + path + ", refused\n");
    close(fd);
}

// Does not look at the record setting; callers check it before they build an entry.
void Model::Record(const RecordEntry& entry) const {
    const Lock lock(m_folder);
    AppendTo(PathIn(m_folder, "record"), EncodeEntry(entry));
}

// Comes after LoseCache, whose result goes into cut.lost. From here on the file's presence makes
// PowerFailsAt return false.
void Model::WriteCut(const CutRecord& cut) const {
    Replace(PathIn(m_folder, "cut"), FormatCut(cut));
}

}  // namespace inkflash::fault::power
