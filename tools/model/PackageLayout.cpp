/*
 * Walks a package and records what the walker reports: the header, each section, a few of the
 * unknown words, and where and why it stopped. ReadLayout by path opens the file and wraps its
 * descriptor in a buffered stream; ReadLayout by stream runs WalkPackage, whose callbacks let
 * LayoutVisitor fill the PackageLayout in place. BeginsLikePackage does without the walk and looks
 * at two words of the file itself.
 */
#include "tools/model/PackageLayout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/model/ToolError.h"

namespace inkpkg {
namespace {

using inkflash::PackageEnd;

class LayoutVisitor : public inkflash::PackageVisitor {
  public:
    LayoutVisitor(PackageLayout& layout, std::ostream* early) : m_layout(layout), m_early(early) {}

    void OnHeader(const inkflash::PackageHeader& header) override { m_layout.header = header; }

    void OnSection(const inkflash::PackageSection& section) override {
        LayoutEntry entry;
        entry.isSection = true;
        entry.position = section.tagPosition;
        std::memcpy(entry.bytes, section.tag, 4);
        entry.sectionNumber = ++m_sections;
        entry.section = section;
        // A later section of a kind replaces the earlier one, as in the reader.
        m_layout.taken[static_cast<int>(section.kind->kind)] =
            static_cast<int>(m_layout.entries.size());
        // The index stored in taken is the size before this push, so it names the entry appended
        // here.
        m_layout.entries.push_back(entry);
    }

    void OnWordPassedOver(const unsigned char word[4], int64_t position) override {
        // The count must stay ahead of the m_early test, since LooksLikePackage needs it without a
        // listener too. Testing for equality prints the line once, at the 16th word and not again
        // at the 17th.
        if (m_sections == 0 && ++m_layout.wordsBeforeFirstSection == kWordsOfNoPackage && m_early) {
            *m_early << "inkpkg: " << m_layout.name << ": " << NoPackageReason() << std::endl;
        }
        // Counting goes on after the list is full: 25 unknown words leave 10 entries, and
        // WordsNotKept gives 15.
        if (++m_layout.wordsPassedOver > kKeptWords) return;
        LayoutEntry entry;
        entry.position = position;
        std::memcpy(entry.bytes, word, 4);
        m_layout.entries.push_back(entry);
    }

    void OnEnd(const inkflash::PackageWalkEnd& end) override {
        m_layout.end = end;
        // A negative length is not taken over, so length stays 0 and HeaderComplete is false.
        if (end.fileLength >= 0) m_layout.length = end.fileLength;
    }

  private:
    PackageLayout& m_layout;
    std::ostream* m_early;
    int m_sections = 0;
};

// The walker reads a regular file with one pread per word, which takes
// seconds for every 64 MiB of words that match no tag (an eMMC image given
// by mistake). A stream that is no file it reads through stdio's buffer: the
// same bytes, in one read per 64 KiB. The stream reads `fd` and leaves it open.
ssize_t ReadFd(void* fd, char* bytes, size_t size) {
    return read(*static_cast<int*>(fd), bytes, size);
}

int SeekFd(void* fd, off64_t* position, int whence) {
    const off_t at = lseek(*static_cast<int*>(fd), *position, whence);
    if (at < 0) return -1;
    *position = at;
    return 0;
}

int ForgetFd(void* fd) {
    // Frees only the copied number. Closing the descriptor here would close it under the FILE that
    // owns it.
    delete static_cast<int*>(fd);
    return 0;
}

FILE* BufferedStream(int fd) {
    constexpr size_t kBuffer = 64 * 1024;
    FILE* stream = fopencookie(new int(fd), "rb", {ReadFd, nullptr, SeekFd, ForgetFd});
    if (stream != nullptr) setvbuf(stream, nullptr, _IOFBF, kBuffer);
    return stream;
}

}  // namespace

const LayoutEntry* PackageLayout::Taken(const inkflash::ModuleKindInfo& kind) const {
    const int index = taken[static_cast<int>(kind.kind)];
    // The pointer leads into entries, so it is good only while the layout lives and entries does
    // not change.
    return index < 0 ? nullptr : &entries[static_cast<size_t>(index)];
}

int64_t PackageLayout::TrailingBytes() const {
    // Only a walk that reached the end of the file leaves a tail: stopped at byte 1000 of 1003, it
    // gives 3.
    if (end.reason != PackageEnd::EndOfFile || !HeaderComplete()) return 0;
    return length > end.position ? length - end.position : 0;
}

std::string NoPackageReason() {
    return "does not look like a package: no known tag in the first " +
           std::to_string(kWordsOfNoPackage) + " words after the header";
}

bool StopsEarly(const PackageLayout& layout) {
    return inkflash::IndexStopsEarly(layout.end);
}

std::string StopsEarlyText(const PackageLayout& layout) {
    return "the updater stops reading the package at byte " + std::to_string(layout.end.position) +
           " (" + inkflash::PackageEndName(layout.end.reason) + ") and reports a bad package";
}

tools::Json IndexStopsJson(const PackageLayout& layout) {
    if (!StopsEarly(layout)) return nullptr;
    return {{"position", layout.end.position},
            {"reason", inkflash::PackageEndName(layout.end.reason)}};
}

bool BeginsLikePackage(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    struct stat st {};
    unsigned char bytes[4] = {};
    bool tag = false;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        pread(fd, bytes, 4, inkflash::kPackageExtraSizeOffset) == 4) {
        // Summed in 64 bits so that a large extension length cannot overflow the position.
        const int64_t first = int64_t{inkflash::kPackageHeaderSize} + inkflash::LoadLE32(bytes);
        tag = first >= inkflash::kPackageHeaderSize && pread(fd, bytes, 4, first) == 4 &&
              inkflash::KindOfTag(bytes) != nullptr;
    }
    close(fd);
    return tag;
}

PackageLayout ReadLayout(FILE* stream, const std::string& path, std::ostream* early,
                         const std::string& name) {
    PackageLayout layout;
    layout.path = path;
    layout.name = name.empty() ? path : name;
    // 0 is a valid entry index, so each kind starts at -1, for none, before the walk.
    for (int& index : layout.taken) index = -1;
    LayoutVisitor visitor(layout, early);
    inkflash::WalkPackage(stream, visitor);
    return layout;
}

PackageLayout ReadLayout(const std::string& path, std::ostream* early, const std::string& name) {
    const std::string& shown = name.empty() ? path : name;
    const std::unique_ptr<FILE, int (*)(FILE*)> stream(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
    if (!stream) throw ToolError(shown, "cannot open: " + SystemReason());
    struct stat st {};
    if (fstat(fileno(stream.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw ToolError(shown, "not a regular file");
    }
    // Declared after stream, buffered is destroyed first, while the descriptor it reads is still
    // open. Nothing has been read through stream, so the offset is still at the package's start.
    const std::unique_ptr<FILE, int (*)(FILE*)> buffered(BufferedStream(fileno(stream.get())),
                                                         &std::fclose);
    if (!buffered) throw ToolError(shown, "cannot read: " + SystemReason());
    return ReadLayout(buffered.get(), path, early, shown);
}

}  // namespace inkpkg
