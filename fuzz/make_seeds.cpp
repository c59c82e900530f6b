// Writes the seed corpora of the fuzz targets into DIR/package, DIR/wfconf,
// DIR/epd and DIR/blocks: the package layouts of the reader's tests, the
// configuration files of the waveform tests, a few screen messages and block
// lists.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/ModuleKinds.h"
#include "package/BlockList.h"
#include "tools/common/PackageWriter.h"

namespace {

using inkflash::ModuleKind;
using inkflash::PackageWriter;

// An existing file is truncated, so a second run replaces the seeds. Empty bytes still give a
// file, because fwrite then returns 0, which equals the size asked for. A failed open or a short
// write ends the whole program with status 1.
void Put(const std::string& path, const std::string& bytes) {
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
        std::perror(path.c_str());
        std::exit(1);
    }
    std::fclose(out);
}

// One package to build: its sections follow the order of kinds, and a kind may appear twice.
struct Layout {
    const char* name;
    int32_t extraSize;
    std::vector<ModuleKind> kinds;
    std::string tail;  // raw bytes after the sections
};

std::string Package(const Layout& layout) {
    char* bytes = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&bytes, &size);
    PackageWriter writer(out);
    bool ok = writer.WriteHeader(nullptr, layout.extraSize, nullptr);
    int32_t version = 1;
    for (ModuleKind kind : layout.kinds) {
        // Each section's length and fill byte come from its version, so even two of one kind
        // differ: the first holds 24 bytes of 1, the second 32 bytes of 2.
        const std::string data(static_cast<size_t>(16 + 8 * version), static_cast<char>(version));
        ok = ok &&
             writer.AddSection(kind, version++, data.data(), static_cast<int32_t>(data.size()));
    }
    // The tail must go in after the last section and before Finish. Once a step has failed, &&
    // skips the remaining ones.
    ok = ok && writer.WriteRaw(layout.tail.data(), layout.tail.size()) && writer.Finish();
    // Closing the stream brings bytes and size up to date, so the copy below has to come after it.
    // The buffer then belongs to this function, which frees it.
    std::fclose(out);
    if (!ok) std::exit(1);
    std::string package(bytes, size);
    std::free(bytes);
    return package;
}

void PackageSeeds(const std::string& dir) {
    using K = ModuleKind;
    std::vector<K> all;
    for (const inkflash::ModuleKindInfo& info : inkflash::kModuleKinds) all.push_back(info.kind);
    // Tails given with a count keep their zero bytes; a literal alone would end at the first one.
    // In tag_rows the count of 20 covers five groups of four bytes.
    const Layout layouts[] = {
        {"header_only", 0, {}, ""},
        {"all_kinds", 0, all, ""},
        {"extension_16", 16, {K::Boot}, ""},
        {"boot_then_kernel", 0, {K::Boot, K::Kernel}, ""},
        {"fs_first_boot_last", 0, {K::FileSystem, K::Logo, K::Boot}, ""},
        {"two_logos", 0, {K::Logo, K::Logo}, ""},
        {"word_between_sections",
         0,
         {K::Boot},
         std::string("XXXX") + "kn\0\0" + std::string(8, '\0')},
        {"tag_rows", 0, {}, std::string("oemXkn\0\0fs12boo\0rck\0", 20)},
        {"descriptor_cut_short", 0, {K::Kernel}, std::string("logo\1\0", 6)},
        {"negative_size", 0, {K::Kernel}, std::string("logo\1\0\0\0\xff\xff\xff\xff", 12)},
        {"trailing_bytes", 0, {K::Boot}, "ab"},
    };
    for (const Layout& layout : layouts) Put(dir + "/" + layout.name, Package(layout));
}

// None of these texts holds a zero byte, so plain literals arrive whole.
void WaveformSeeds(const std::string& dir) {
    Put(dir + "/two_files_crlf", "wf_wbf=a.wbf\r\nwf_info=a.info\r\n");
    Put(dir + "/three_files", "wf_wbf=a.wbf\nwf_info=a.info\nwf_cmd=a.cmd\n");
    Put(dir + "/cmd_with_empty_info", "wf_cmd=a.cmd\nwf_info=\nwf_wbf=a.wbf\n");
    Put(dir + "/shell_characters", "wf_wbf=a b$(x)'q'.wbf\nwf_info=;&|<>*?.info\n");
    Put(dir + "/parent_and_absolute", "wf_wbf=../a.wbf\nwf_info=/a.info\n");
    Put(dir + "/unsafe_names", "PATH=/x\nLD_PRELOAD=/x.so\nIFS=/\nwf_wbf=a\nwf_info=b\n");
    Put(dir + "/no_assignment", "=\nwf_wbf\n\r\n\r\n");
}

// The literals are split after the cursor because a hex escape takes in every hex digit that
// follows: "\x00" joined to "42%" would read as one escape. In percent, width byte 0x31 (49) gives
// 1 + 49 % 64 = 50 pixels, and the cursor is x 0, y 6.
void ScreenSeeds(const std::string& dir) {
    // width, height, then flag, x, y, text, zero.
    Put(dir + "/percent", std::string("\x31\x23\x01\x00\x00\x00\x00\x06\x00\x00\x00"
                                      "42%\0",
                                      15));
    // Flag 0 leaves the cursor alone, yet its eight bytes must be there, since the target reads
    // them regardless. The screen is the largest, 64 x 48.
    Put(dir + "/lines", std::string("\x3f\x2f\x00\0\0\0\0\0\0\0\0"
                                    "[Built-in Memory]\nblock:1\n\0",
                                    38));
    // Both cursor numbers are 2147483647, low byte first, the largest a signed 32-bit number can
    // hold.
    Put(dir + "/far_cursor", std::string("\x10\x10\x01\xff\xff\xff\x7f\xff\xff\xff\x7f"
                                         "\x0d\x09\xdb\n\0",
                                         16));
}

// Lists of a package of no bytes, of one short block, and of a block and a bit, in
// both forms.
void BlockListSeeds(const std::string& dir) {
    for (const int64_t length :
         {int64_t{0}, int64_t{100}, int64_t{inkflash::kPackageBlockSize} + 1}) {
        inkflash::BlockList list;
        list.packageLength = length;
        // BlockCount() depends on packageLength, so the length is set first.
        list.hashes.resize(static_cast<size_t>(list.BlockCount()));
        for (size_t i = 0; i < list.hashes.size(); ++i)
            list.hashes[i].fill(static_cast<unsigned char>(i + 1));
        // The first form is written before the same list gains its card files.
        Put(dir + "/length_" + std::to_string(length), inkflash::SerializeBlockList(list));
        // The same binding the release's card files.
        list.namesCardFiles = true;
        // The names must differ: the block list target aborts when looking up a name does not lead
        // back to its own entry.
        list.cardFiles = {{"wfconf.ini", {}}, {"panel.wbf", {}}};
        list.cardFiles[1].sha256.fill(0xAB);
        Put(dir + "/length_" + std::to_string(length) + "_card_files",
            inkflash::SerializeBlockList(list));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    // The empty entry comes first because mkdir makes no parents. Its result is ignored so that
    // existing directories pass; a directory that could not be made shows up when Put opens a file
    // in it.
    for (const char* sub : {"", "/package", "/wfconf", "/epd", "/blocks"}) {
        mkdir((root + sub).c_str(), 0755);
    }
    PackageSeeds(root + "/package");
    WaveformSeeds(root + "/wfconf");
    ScreenSeeds(root + "/epd");
    BlockListSeeds(root + "/blocks");
    return 0;
}
