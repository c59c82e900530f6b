#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "package/PackageFormat.h"
#include "package/UpdatePackageInfoGetter.h"
#include "tests/common/CountingStream.h"
#include "tests/common/PackageBuilder.h"
#include "tests/common/TestTranscript.h"
#include "tests/support/Golden.h"

namespace inkflash::test {
namespace {

// The offset is that of the section's data, not of its tag: behind a plain header the first tag
// stands at 40 and its data at 40 + 12 = 52.
struct SlotValues {
    ModuleKind kind;
    int version, size, offset;
};

// The recipe can be run more than once, so one row serves as a temporary file in one test and as
// bytes in memory in the other.
struct IndexCase {
    const char* name;  // also the golden file's name
    PackageRecipe recipe;
    std::vector<SlotValues> slots;  // every other slot reads 0
};

void ExpectSlots(UpdatePackageInfoGetter& getter, const std::vector<SlotValues>& expected) {
    for (int k = 0; k < kModuleKindCount; ++k) {
        SlotValues want = {ModuleKind(k), 0, 0, 0};
        for (const auto& row : expected) {
            if (row.kind == ModuleKind(k)) want = row;
        }
        const char* tag = kModuleKinds[k].tag;
        EXPECT_EQ(getter.Version(ModuleKind(k)), want.version) << tag;
        EXPECT_EQ(getter.Size(ModuleKind(k)), want.size) << tag;
        EXPECT_EQ(getter.Offset(ModuleKind(k)), want.offset) << tag;
    }
}

// The capture has to exist before Init prints. Init is expected to return 1 for bad packages too,
// so only the transcript and the slots show that an index stopped early.
std::string IndexTranscript(FILE* stream, UpdatePackageInfoGetter& getter) {
    StdoutCapture capture;
    EXPECT_EQ(getter.Init(stream), 1);
    return capture.Finish();
}

// Near misses: three bytes that could begin a tag, then a zero. The tag_rows case expects them to
// be passed over as plain words, leaving the Boot and RecKernel slots at 0.
const Bytes kWordBoo0 = {'b', 'o', 'o', 0};
const Bytes kWordRck0 = {'r', 'c', 'k', 0};

// Each expected offset is the previous offset plus the previous size plus 12. In boot_then_kernel
// the boot data runs from 52 to 152, so the kernel's descriptor fills 152 to 164 and its data
// begins at 164.
const IndexCase kIndexCases[] = {
    {"header_only", [](PackageWriter& w) { Header(w); }, {}},
    {"boot_then_kernel",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::Boot, 3, 100});
         AddSection(w, {ModuleKind::Kernel, 9, 200});
     },
     {{ModuleKind::Boot, 3, 100, 52}, {ModuleKind::Kernel, 9, 200, 164}}},
    {"extension_16",
     [](PackageWriter& w) {
         // The extension shifts everything behind it: 40 + 16 + 12 = 68.
         Header(w, 16);
         AddSection(w, {ModuleKind::Logo, 1, 10});
     },
     {{ModuleKind::Logo, 1, 10, 68}}},
    {"all_kinds",
     [](PackageWriter& w) {
         Header(w, 4);
         // Versions and sizes differ from kind to kind, so values that land in a neighbouring slot
         // are noticed. The first offsets are 40 + 4 + 12 = 56 and 56 + 1 + 12 = 69.
         for (int k = 0; k < kModuleKindCount; ++k) AddSection(w, {ModuleKind(k), 10 + k, 1 + k});
     },
     {{ModuleKind::Boot, 10, 1, 56},
      {ModuleKind::HardInfo, 11, 2, 69},
      {ModuleKind::OEMInfo, 12, 3, 83},
      {ModuleKind::RecKernel, 13, 4, 98},
      {ModuleKind::RecFileSystem, 14, 5, 114},
      {ModuleKind::Kernel, 15, 6, 131},
      {ModuleKind::Logo, 16, 7, 149},
      {ModuleKind::FileSystem, 17, 8, 168}}},
    {"fs_first_boot_last",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::FileSystem, 5, 30});
         AddSection(w, {ModuleKind::HardInfo, 6, 20});
         AddSection(w, {ModuleKind::Boot, 7, 10});
     },
     {{ModuleKind::FileSystem, 5, 30, 52},
      {ModuleKind::HardInfo, 6, 20, 94},
      {ModuleKind::Boot, 7, 10, 126}}},
    {"boot_first_fs_last",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::Boot, 7, 10});
         AddSection(w, {ModuleKind::HardInfo, 6, 20});
         AddSection(w, {ModuleKind::FileSystem, 5, 30});
     },
     {{ModuleKind::Boot, 7, 10, 52},
      {ModuleKind::HardInfo, 6, 20, 74},
      {ModuleKind::FileSystem, 5, 30, 106}}},
    {"size_zero",
     [](PackageWriter& w) {
         Header(w);
         // An empty section is still recorded, and the next descriptor follows at once: 52 + 0 +
         // 12 = 64.
         AddSection(w, {ModuleKind::RecKernel, 2, 0});
         AddSection(w, {ModuleKind::Logo, 4, 8});
     },
     {{ModuleKind::RecKernel, 2, 0, 52}, {ModuleKind::Logo, 4, 8, 64}}},
    {"two_logos",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::Logo, 1, 10});
         // A repeated kind overwrites its slot, so the second logo remains, at 52 + 10 + 12 = 74.
         AddSection(w, {ModuleKind::Logo, 2, 20});
     },
     {{ModuleKind::Logo, 2, 20, 74}}},
    {"tag_rows",
     [](PackageWriter& w) {
         Header(w);
         // Tags of fewer than four letters match by their beginning: "oemX" counts as OEMInfo and
         // "fs12" as FileSystem. The near-miss word fills 56 to 60, so the kernel's data begins at
         // 60 + 12 = 72.
         TaggedSection(w, "oemX", 1, 4);
         Raw(w, kWordBoo0);
         TaggedSection(w, "kn\0\0", 2, 4);
         Raw(w, kWordRck0);
         TaggedSection(w, "fs12", 3, 4);
     },
     {{ModuleKind::OEMInfo, 1, 4, 52},
      {ModuleKind::Kernel, 2, 4, 72},
      {ModuleKind::FileSystem, 3, 4, 92}}},
    {"word_between_sections",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::Boot, 1, 6});
         // The boot data ends at 58, which is not a multiple of four. The word is therefore looked
         // for right there and not at an aligned position, and the logo's tag is found at 62.
         Raw(w, {'x', 'y', 'z', 'w'});
         AddSection(w, {ModuleKind::Logo, 2, 6});
     },
     {{ModuleKind::Boot, 1, 6, 52}, {ModuleKind::Logo, 2, 6, 74}}},
    {"trailing_bytes",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::Boot, 1, 6});
         // Three letters of a tag are too few for a word, so no logo may appear in the slots.
         Raw(w, {'l', 'o', 'g'});
     },
     {{ModuleKind::Boot, 1, 6, 52}}},
    {"header_cut_short", [](PackageWriter& w) { Raw(w, Bytes(39, 0)); }, {}},
    // Bad packages: the section is not recorded and the index ends there.
    {"negative_extra_size",
     [](PackageWriter& w) {
         Raw(w, Bytes(36, 0));
         // Little-endian -8. Added to 40 it would send the walk back into the header, so the index
         // must end here although a sound boot section follows.
         Raw(w, {0xF8, 0xFF, 0xFF, 0xFF});
         AddSection(w, {ModuleKind::Boot, 1, 6});
     },
     {}},
    {"negative_size",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::Boot, 1, 6});
         // Moving on by -5 would step back into the descriptor itself. The 16 bytes behind it make
         // sure that the sign ends the index and not the end of the file.
         Raw(w, Descriptor("logo", 2, -5));
         Raw(w, Bytes(16, 0));
     },
     {{ModuleKind::Boot, 1, 6, 52}}},
    {"descriptor_cut_short",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::Boot, 1, 6});
         // Nine of the twelve descriptor bytes: the tag, the version and a single byte of the
         // size.
         Raw(w, {'l', 'o', 'g', 'o', 2, 0, 0, 0, 9});
     },
     {{ModuleKind::Boot, 1, 6, 52}}},
    {"data_cut_short",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::Boot, 1, 6});
         Raw(w, Descriptor("logo", 2, 100));
         // One byte less than the descriptor promises, the smallest shortfall there can be.
         Raw(w, Bytes(99, 0));
     },
     {{ModuleKind::Boot, 1, 6, 52}}},
};

// gtest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of a dump of its bytes.
void PrintTo(const IndexCase& row, std::ostream* out) {
    *out << row.name;
}

// Both TEST_P bodies below run once for each row of kIndexCases.
class PackageIndex : public ::testing::TestWithParam<IndexCase> {};

TEST_P(PackageIndex, ConsoleLinesAndSlots) {
    FILE* file = BuildPackageFile(GetParam().recipe);
    UpdatePackageInfoGetter getter;
    const std::string transcript = IndexTranscript(file, getter);
    fclose(file);
    EXPECT_TRUE(test::MatchesGolden("package", std::string(GetParam().name) + ".txt", transcript));
    ExpectSlots(getter, GetParam().slots);
}

// What the last, failed step of a walk read: the short attempt at a word, a
// descriptor cut short, a whole descriptor refused, or a word past 2 GiB.
int64_t BytesOfLastStep(const PackageWalkEnd& end) {
    switch (end.reason) {
        case PackageEnd::EndOfFile:
        case PackageEnd::DescriptorCutShort:
            // In trailing_bytes the file is 61 bytes long and the last step began at 58, which
            // gives 3. A file that ends exactly behind a section gives 0.
            return end.fileLength - end.position;
        case PackageEnd::NegativeSize:
        case PackageEnd::DataCutShort:
            // A refused section never reaches OnSection, so its 12 bytes are missing from the
            // section count and are added here.
            return kSectionDescriptorSize;
        case PackageEnd::PositionTooLarge:
            // A position still at the header's end means that the extension itself was refused,
            // before any word was read. Further on, the limit shows only after the word at that
            // position has been fetched.
            return end.position > kPackageHeaderSize ? 4 : 0;
        default:
            return 0;
    }
}

// Indexing reads the header, 12 bytes per section and 4 per passed-over word,
// whatever the images weigh; a stream that is not a file gives the same index.
TEST_P(PackageIndex, ReadsOnlyHeadersAndDescriptors) {
    const Bytes bytes = BuildPackage(GetParam().recipe);
    struct : PackageVisitor {
        int64_t sections = 0, words = 0;
        PackageWalkEnd end = {};
        void OnSection(const PackageSection&) override { ++sections; }
        void OnWordPassedOver(const unsigned char*, int64_t) override { ++words; }
        void OnEnd(const PackageWalkEnd& e) override { end = e; }
    } walk;
    // The plain walk supplies the counts of sections and words from which the expected number of
    // bytes is worked out, so a new table row needs no figure of its own.
    CountingStream walked(bytes);
    WalkPackage(walked.stream(), walk);
    const auto length = static_cast<int64_t>(bytes.size());
    // A header cut short is read as far as it goes, 39 bytes in header_cut_short, and nothing else
    // is added.
    const int64_t expected = length < kPackageHeaderSize
                                 ? length
                                 : kPackageHeaderSize + walk.sections * kSectionDescriptorSize +
                                       walk.words * 4 + BytesOfLastStep(walk.end);
    EXPECT_EQ(walked.bytesRead(), expected);

    // A fresh stream, because the walk above has already moved the first one.
    CountingStream indexed(bytes);
    UpdatePackageInfoGetter getter;
    const std::string transcript = IndexTranscript(indexed.stream(), getter);
    EXPECT_TRUE(test::MatchesGolden("package", std::string(GetParam().name) + ".txt", transcript));
    ExpectSlots(getter, GetParam().slots);
}

// The row's name becomes part of the test's name, for which gtest accepts only letters, digits and
// underscores, and each name must be unique.
INSTANTIATE_TEST_SUITE_P(Layouts, PackageIndex, ::testing::ValuesIn(kIndexCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Throws on an unknown name, so renaming a row makes the order test fail instead of comparing the
// wrong packages.
const IndexCase& CaseNamed(const std::string& name) {
    for (const auto& row : kIndexCases) {
        if (name == row.name) return row;
    }
    throw std::invalid_argument(name);
}

TEST(PackageIndexOrder, SectionOrderChangesOnlyOffsets) {
    UpdatePackageInfoGetter forward, reverse;
    for (auto [name, getter] :
         {std::pair{"boot_first_fs_last", &forward}, std::pair{"fs_first_boot_last", &reverse}}) {
        FILE* file = BuildPackageFile(CaseNamed(name).recipe);
        IndexTranscript(file, *getter);
        fclose(file);
    }
    for (const ModuleKindInfo& info : kModuleKinds) {
        EXPECT_EQ(forward.Version(info.kind), reverse.Version(info.kind)) << info.tag;
        EXPECT_EQ(forward.Size(info.kind), reverse.Size(info.kind)) << info.tag;
    }
}

// Images weigh nothing in indexing: a 1 GiB section and sections at the edge of
// the 32-bit offsets, read from a stream that holds only the headers.
struct HugeCase {
    const char* name;
    Bytes head;         // the bytes that are stored; the rest reads as zeros
    int64_t length;     // the stream's length
    int64_t bytesRead;  // exactly what indexing reads
    const char* transcript;
    // The only slot that may differ from 0; ExpectSlots holds all others to 0.
    SlotValues boot;
};

Bytes HeadOf(const PackageRecipe& recipe) {
    return BuildPackage(recipe);
}

// Only the 40 header bytes are stored. The extension they announce has to come from the zeros that
// the stream or the sparse file supplies behind them.
Bytes HeaderWithExtraSize(int32_t extraSize) {
    Bytes bytes(40, 0);
    StoreLE32(extraSize, bytes.data() + 36);
    return bytes;
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(PackageIndexHuge, ImageDataIsNeverRead) {
    const int32_t gib = 1 << 30;
    const int32_t edge = 0x7FFFFFC0;  // the next tag would stand where no offset reaches
    // A section's data offset must fit in 31 bits. With the edge size the next tag would stand at
    // 52 + 2147483584 = 2147483636, and its data at 2147483648, one more than an int holds. A word
    // at 2147483635 still passes, since 2147483635 + 12 is exactly 2147483647; the last row puts
    // its first word there and is refused at the next one, 2147483639.
    const HugeCase cases[] = {
        {"one_gib_image",
         Concat(HeaderWithExtraSize(0), Descriptor("boot", 4, gib)),
         52 + int64_t{gib},
         40 + 12 + 0,
         "[ reading boot ]\nversion = 4\nsize = 1073741824\noffset = 52\n\n\n...read end...\n",
         {ModuleKind::Boot, 4, gib, 52}},
        {"next_tag_beyond_2gib",
         Concat(HeaderWithExtraSize(0), Descriptor("boot", 5, edge)),
         52 + int64_t{edge} + 16,
         40 + 12 + 4,
         "[ reading boot ]\nversion = 5\nsize = 2147483584\noffset = 52\n\n\n"
         "bad package: what begins at 2147483636 reaches past 2 GiB, index stops here\n...read "
         "end...\n",
         {ModuleKind::Boot, 5, edge, 52}},
        {"extension_beyond_2gib",
         HeaderWithExtraSize(0x7FFFFFF0),
         int64_t{1} << 32,
         40,
         "bad package: what begins at 40 reaches past 2 GiB, index stops here\n...read end...\n",
         {ModuleKind::Boot, 0, 0, 0}},
        // The last word that may be passed over: the running offset stands at
        // its ceiling and must stay there.
        {"word_passed_over_at_2gib",
         HeaderWithExtraSize(0x7FFFFFCB),
         int64_t{0x7FFFFFFB},
         40 + 4 + 4,
         "bad package: what begins at 2147483639 reaches past 2 GiB, index stops here\n...read "
         "end...\n",
         {ModuleKind::Boot, 0, 0, 0}},
    };
    for (const auto& row : cases) {
        CountingStream stream(row.head, row.length);
        UpdatePackageInfoGetter getter;
        // The whole console output is compared, so a missing or additional line fails as well.
        EXPECT_EQ(IndexTranscript(stream.stream(), getter), row.transcript) << row.name;
        EXPECT_EQ(stream.bytesRead(), row.bytesRead) << row.name;
        ExpectSlots(getter, {row.boot});
    }
}

// rchar of /proc/self/io: the bytes that the process's read calls have
// delivered so far (each look adds its own read of the file afterwards).
int64_t BytesReadSoFar() {
    // If the file cannot be opened the result is -1 on every call. The differences taken by the
    // caller are then 0 and its lower bound fails, so the test cannot pass without having
    // measured.
    FILE* io = std::fopen("/proc/self/io", "r");
    long long value = -1, number = 0;
    char key[32];
    // The width 31 leaves room for the terminating zero in key, and the newline in the format
    // skips the line end so that the next key starts clean.
    while (io != nullptr && std::fscanf(io, "%31[^:]: %lld\n", key, &number) == 2) {
        if (std::strcmp(key, "rchar") == 0) value = number;
    }
    if (io != nullptr) std::fclose(io);
    return static_cast<int64_t>(value);
}

// A package in a file is read with pread: only the header and the descriptors
// reach the process, however large the images (a stream's buffer would fetch a
// block of image data after every seek over one), and the stream then stands
// behind the last section, where a walk through stdio leaves it. The one
// repositioning of the stream may fetch up to a block.
TEST(PackageIndexFile, ReadCallsFetchOnlyTheDescriptors) {
    constexpr int32_t kImage = 256 * 1024;
    FILE* file = BuildPackageFile([](PackageWriter& w) {
        Header(w);
        for (ModuleKind kind :
             {ModuleKind::Boot, ModuleKind::Kernel, ModuleKind::Logo, ModuleKind::FileSystem}) {
            AddSection(w, {kind, 1, kImage});
        }
    });
    struct : PackageVisitor {
        int sections = 0;
        void OnSection(const PackageSection&) override { ++sections; }
    } walk;
    const int64_t before = BytesReadSoFar();
    const PackageEnd end = WalkPackage(file, walk);
    const int64_t after = BytesReadSoFar();
    // A look reports the count from before its own read, so two looks in a row differ by what one
    // look costs. That cost, made by the first look, lies between before and after and is
    // subtracted below.
    const int64_t look = BytesReadSoFar() - after;
    const int64_t read = after - before - look;
    EXPECT_EQ(end, PackageEnd::EndOfFile);
    EXPECT_EQ(walk.sections, 4);
    const int64_t descriptors = kPackageHeaderSize + 4 * kSectionDescriptorSize;
    EXPECT_GE(read, descriptors);
    // The header and four descriptors make 40 + 4 * 12 = 88 bytes. Fetching even one block per
    // image would exceed the single block allowed here.
    EXPECT_LT(read, descriptors + 4096);
    EXPECT_EQ(ftello(file), descriptors + 4 * int64_t{kImage});
    fclose(file);
}

// Every event of a walk, with its positions and bytes, as text.
struct EventLog : PackageVisitor {
    std::string text;
    void OnHeader(const PackageHeader& h) override {
        text += "header " + std::to_string(h.extraSize) + "\n";
    }
    void OnSection(const PackageSection& s) override {
        // Tags may contain zeros and have no terminator, so exactly four bytes are copied. The
        // position logged is the tag's, not the data's.
        text += "section " + std::string(reinterpret_cast<const char*>(s.tag), 4) + " " +
                std::to_string(s.version) + " " + std::to_string(s.size) + " at " +
                std::to_string(s.tagPosition) + "\n";
    }
    void OnWordPassedOver(const unsigned char* w, int64_t position) override {
        text += "word " + std::string(reinterpret_cast<const char*>(w), 4) + " at " +
                std::to_string(position) + "\n";
    }
    void OnEnd(const PackageWalkEnd& e) override {
        text += std::string("end ") + PackageEndName(e.reason) + " at " +
                std::to_string(e.position) + " " + std::to_string(e.value) + "\n";
    }
};

// The bytes of `head`, then zeros up to `length`, in a sparse temporary file.
FILE* SparseFile(const Bytes& head, int64_t length) {
    FILE* file = std::tmpfile();
    EXPECT_EQ(fwrite(head.data(), 1, head.size(), file), head.size());
    // ftruncate works on the descriptor and knows nothing of the stdio buffer, so the head is
    // flushed to the file before the length is set.
    EXPECT_EQ(fflush(file), 0);
    EXPECT_EQ(ftruncate(fileno(file), length), 0);
    rewind(file);
    return file;
}

// Copies four bytes per word whatever they are, so words with zeros in them come out whole.
Bytes Words(const char* word, int count) {
    Bytes bytes;
    for (int i = 0; i < count; ++i) bytes.insert(bytes.end(), word, word + 4);
    return bytes;
}

// A file is read ahead in blocks over words that are no tag; a stream through
// stdio word by word. Both walks must see the same words, sections and end:
// runs across block ends, words that begin like a tag, a descriptor cut by a
// block's end, the file's end and the 2 GiB limit inside a run.
TEST(PackageIndexFile, ReadAheadSeesWhatAWalkWordByWordSees) {
    const Bytes header = HeaderWithExtraSize(0);
    const Bytes boot = Descriptor("boot", 3, 8);
    // In descriptor_across_a_block_end the run ends at 40 + 16373 * 4 = 65532, so the tag fills
    // the last four bytes before 65536 and the version and size lie beyond. In near_tags the first
    // "kkkk" is the kernel section's data, and the other 30000 are words to pass over. The row
    // just below 2 GiB leaves 65498 bytes behind the extension, which is 16374 words and two bytes
    // over.
    struct Row {
        const char* name;
        Bytes head;
        int64_t length;  // -1: the head's
    } rows[] = {
        {"zeros_then_a_section_past_two_blocks",
         Concat(Concat(Concat(header, Words("\0\0\0\0", 40000)), boot), Bytes(8, 'B')), -1},
        {"near_tags_and_a_section_in_a_run",
         Concat(Concat(Concat(Concat(header, Words("boo\0", 3)), Words("zzzz", 20000)),
                       Concat(Words("rck\0", 1), Descriptor("kn\0\0", 2, 4))),
                Concat(Concat(Words("kkkk", 30001), boot), Bytes(8, 1))),
         -1},
        {"descriptor_across_a_block_end",
         Concat(Concat(Concat(header, Words("\xff\xff\xff\xff", 16373)), boot), Bytes(8, 2)), -1},
        {"tag_in_the_last_three_bytes",
         Concat(Concat(header, Words("....", 17000)), Bytes{'l', 'o', 'g'}), -1},
        {"run_into_2_gib", HeaderWithExtraSize(0x7FFE0000), int64_t{1} << 31},
        {"run_to_the_end_just_below_2_gib", HeaderWithExtraSize(0x7FFEFFF0), int64_t{0x7FFFFFF2}},
    };
    for (const Row& row : rows) {
        const int64_t length = row.length < 0 ? static_cast<int64_t>(row.head.size()) : row.length;
        EventLog byWord;
        CountingStream stream(row.head, length, true, 4096);
        WalkPackage(stream.stream(), byWord);
        EventLog ahead;
        FILE* file = SparseFile(row.head, length);
        WalkPackage(file, ahead);
        // Comparing the logs as text covers the order of events, their positions and the reason
        // for the end in one step.
        EXPECT_EQ(ahead.text, byWord.text) << row.name;

        UpdatePackageInfoGetter fromStream, fromFile;
        CountingStream again(row.head, length, true, 4096);
        const std::string expected = IndexTranscript(again.stream(), fromStream);
        // The first walk has moved the file's position, and indexing has to begin at the header
        // again.
        rewind(file);
        EXPECT_EQ(IndexTranscript(file, fromFile), expected) << row.name;
        for (const ModuleKindInfo& kind : kModuleKinds) {
            // Compares all bytes of the slot, not only the three values that the accessors return.
            EXPECT_EQ(std::memcmp(&fromFile.Slot(kind.kind), &fromStream.Slot(kind.kind),
                                  sizeof(UpdatePackageInfoGetter::Package)),
                      0)
                << row.name << " " << kind.tag;
        }
        fclose(file);
    }
}

TEST(PackageIndexStream, UnseekableStreamIsNotIndexed) {
    const Bytes bytes = HeadOf([](PackageWriter& w) {
        Header(w);
        AddSection(w, {ModuleKind::Boot, 1, 6});
    });
    CountingStream stream(bytes, -1, /*seekable=*/false);
    UpdatePackageInfoGetter getter;
    EXPECT_EQ(IndexTranscript(stream.stream(), getter),
              "bad package: its length is unknown, index stops here\n...read end...\n");
    // The length has to be known before anything is read, so the refusal comes without touching
    // the header.
    EXPECT_EQ(stream.bytesRead(), 0);
    ExpectSlots(getter, {});
}

}  // namespace
}  // namespace inkflash::test
