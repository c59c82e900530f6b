// The package reader over a memory stream: whatever the bytes, indexing ends,
// the walk moves forward only, and every section it records lies wholly
// inside the package, its descriptor where the slot says. The same bytes in a
// file, which the walk reads ahead, give the same events.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/ModuleKinds.h"
#include "package/PackageFormat.h"
#include "package/UpdatePackageInfoGetter.h"

namespace {

using inkflash::kPackageHeaderSize;
using inkflash::kSectionDescriptorSize;

void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "package reader: %s\n", what);
    std::abort();
}

class CheckingVisitor : public inkflash::PackageVisitor {
  public:
    explicit CheckingVisitor(int64_t length) : m_length(length) {}

    void OnWordPassedOver(const unsigned char* /*word*/, int64_t position) override {
        Step(position);
        Require(position + 4 <= m_length, "a word passed over beyond the end");
    }
    void OnSection(const inkflash::PackageSection& s) override {
        Step(s.tagPosition);
        Require(s.kind != nullptr, "a section without a kind");
        Require(s.size >= 0, "a section of negative size");
        Require(s.dataPosition == s.tagPosition + kSectionDescriptorSize, "data not behind tag");
        Require(s.dataPosition + s.size <= m_length, "a section reaching past the end");
        Require(s.dataPosition <= INT32_MAX, "a data position past 2 GiB");
        m_next = s.dataPosition + s.size;
    }
    void OnEnd(const inkflash::PackageWalkEnd& /*end*/) override { ++m_ends; }

    int ends() const { return m_ends; }
    int64_t events() const { return m_events; }

  private:
    // Each event begins where the last one ended: the walk cannot go back.
    void Step(int64_t position) {
        Require(position >= kPackageHeaderSize, "an event inside the header");
        Require(position >= m_next, "the walk went backwards");
        m_next = position + 4;
        ++m_events;
    }

    int64_t m_length;
    int64_t m_next = 0;
    int64_t m_events = 0;
    int m_ends = 0;
};

// Every event with its positions and bytes, to compare two walks.
class RecordingVisitor : public inkflash::PackageVisitor {
  public:
    void OnHeader(const inkflash::PackageHeader& h) override { Add("h", h.extraSize); }
    void OnSection(const inkflash::PackageSection& s) override {
        m_log.append(reinterpret_cast<const char*>(s.tag), 4);
        Add("s", s.tagPosition);
        Add(",", s.version);
        Add(",", s.size);
    }
    void OnWordPassedOver(const unsigned char* word, int64_t position) override {
        m_log.append(reinterpret_cast<const char*>(word), 4);
        Add("w", position);
    }
    void OnEnd(const inkflash::PackageWalkEnd& e) override {
        m_events = m_log;
        m_reason = e.reason;
        Add("e", static_cast<int64_t>(e.reason));
        Add(",", e.position);
        Add(",", e.value);
    }
    const std::string& log() const { return m_log; }
    const std::string& events() const { return m_events; }  // all but the end
    inkflash::PackageEnd reason() const { return m_reason; }

  private:
    void Add(const char* what, int64_t value) {
        m_log += what;
        m_log += std::to_string(value);
    }
    std::string m_log;
    std::string m_events;
    inkflash::PackageEnd m_reason = inkflash::PackageEnd::EndOfFile;
};

// The same bytes as a file, which the walk reads ahead in blocks.
FILE* FileStream(const uint8_t* data, size_t size) {
    const int fd = memfd_create("package", 0);
    Require(fd >= 0, "memfd_create");
    Require(write(fd, data, size) == static_cast<ssize_t>(size), "write to the memory file");
    FILE* stream = fdopen(fd, "r");
    Require(stream != nullptr && fseeko(stream, 0, SEEK_SET) == 0, "fdopen");
    return stream;
}

FILE* MemoryStream(const uint8_t* data, size_t size) {
    FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    Require(stream != nullptr, "fmemopen");
    return stream;
}

void CheckSlot(const UpdatePackageInfoGetter::Package& slot, const inkflash::ModuleKindInfo& kind,
               const uint8_t* data, int64_t length) {
    if (slot.size == 0 && slot.offset == 0) return;
    Require(slot.size >= 0, "a recorded negative size");
    const int64_t offset = slot.offset;
    Require(offset >= kPackageHeaderSize + kSectionDescriptorSize, "an offset inside the header");
    Require(offset + slot.size <= length, "a recorded section reaching past the end");
    const uint8_t* descriptor = data + offset - kSectionDescriptorSize;
    Require(std::memcmp(descriptor, kind.tag, static_cast<size_t>(kind.tagLength)) == 0,
            "no tag of the kind before the recorded data");
    Require(inkflash::LoadLE32(descriptor + 4) == slot.version, "version not the stored one");
    Require(inkflash::LoadLE32(descriptor + 8) == slot.size, "size not the stored one");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reader's console lines would drown the fuzzer's own.
    Require(std::freopen("/dev/null", "w", stdout) != nullptr, "stdout to /dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;  // a memory stream needs a byte; the empty file is a table row
    const auto length = static_cast<int64_t>(size);

    FILE* stream = MemoryStream(data, size);
    CheckingVisitor visitor(length);
    inkflash::WalkPackage(stream, visitor);
    std::fclose(stream);
    Require(visitor.ends() == 1, "the walk did not end exactly once");
    Require(visitor.events() <= length / 4 + 1, "more steps than words in the package");

    stream = MemoryStream(data, size);
    RecordingVisitor throughStdio;
    inkflash::WalkPackage(stream, throughStdio);
    std::fclose(stream);
    stream = FileStream(data, size);
    RecordingVisitor readAhead;
    inkflash::WalkPackage(stream, readAhead);
    std::fclose(stream);
    // A memory stream cannot seek past its end, a file can: there alone the
    // ends differ.
    if (throughStdio.reason() == inkflash::PackageEnd::SeekFailed) {
        Require(readAhead.events() == throughStdio.events(), "a file is walked otherwise");
    } else {
        Require(readAhead.log() == throughStdio.log(), "a file is walked otherwise");
    }

    stream = MemoryStream(data, size);
    UpdatePackageInfoGetter getter;
    Require(getter.Init(stream) == 1, "Init gave other than 1");
    std::fclose(stream);
    for (const inkflash::ModuleKindInfo& kind : inkflash::kModuleKinds) {
        CheckSlot(getter.Slot(kind.kind), kind, data, length);
    }
    return 0;
}
