// Hostile inputs through the real updater on a simulated reader: arguments,
// packages, wfconf.ini, the sector-count attribute and the framebuffer. Each
// row names its property and the run is checked for all of them: the exit
// status and ending, no sanitizer report or signal, an end within a generous
// bound, the console (and panel) transcript, and every file of the board
// compared with what may change: the devices byte for byte against their
// expected images, everything else unchanged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/BoardPaths.h"
#include "common/LittleEndian.h"
#include "fake_eink/fake_eink_log.h"
#include "tests/common/PackageBuilder.h"
#include "tests/support/Files.h"
#include "tests/support/Golden.h"
#include "tests/update/UpdaterHarness.h"
#include "update/WaveformConfig.h"

namespace inkflash::test {
namespace {

using K = ModuleKind;
namespace fs = std::filesystem;

constexpr double kRunBound = 240;  // seconds; catches hangs, not slowness
// Signed, as Row holds its sector count.
constexpr int32_t kDefaultSectors = static_cast<int32_t>(kSectors);
const Versions kOnes = {1, 1, 1, 1, 1, 1, 1, 1};

// ---- packages: well-formed ones from the package writer ---------------------

// The header, then `sections` with the harness's images as their data.
std::string BuiltPackage(const std::vector<Section>& sections) {
    const Bytes bytes = BuildPackage(sections);
    return std::string(bytes.begin(), bytes.end());
}

// The package of most rows: hard info with a new version, a kernel and a file
// system image; a field update writes all three and takes no mid-update reboot.
const std::vector<Section> kPlain = {
    {K::HardInfo, 2, 700}, {K::Kernel, 2, 4000}, {K::FileSystem, 2, 300}};
// The record is ordered by kind: hard info is entry 1, the kernel entry 5 and the file system
// entry 7, and these three go from 1 to 2.
const Versions kPlainStored = {1, 2, 1, 1, 1, 2, 1, 2};
const Section kKernel = {K::Kernel, 2, 4000};
const Versions kKernelStored = {1, 1, 1, 1, 1, 2, 1, 1};

std::string PlainPackage() {
    return BuiltPackage(kPlain);
}

// ---- malformed packages, byte by byte ----------------------------------------

std::string LE32(int32_t value) {
    std::string bytes(4, '\0');
    StoreLE32(value, &bytes[0]);
    return bytes;
}

// Gives 40 bytes with the extra size in the last four and does not add the extension itself, so a
// row can claim one that is not there. The first section, or the extension, begins at byte 40.
std::string Header(int32_t extraSize) {
    return std::string(36, '\0') + LE32(extraSize);
}

// Twelve bytes: tag, version, size. A tag shorter than four characters is padded with zero bytes.
// The size is written as given and not compared with any data, which is how the broken packages
// get their false sizes.
std::string Descriptor(const std::string& tag, int32_t version, int32_t size) {
    std::string t = tag;
    t.resize(4, '\0');
    return t + LE32(version) + LE32(size);
}

// A whole section whose data is the harness's image of (kind, version, size).
std::string SectionBytes(const Section& s) {
    return Descriptor(Info(s.kind).tag, s.version, s.size) + ImageBytes(s.kind, s.version, s.size);
}

// Sections alone, without a header, for rows that put a broken header of their own in front.
std::string Sections(const std::vector<Section>& sections) {
    std::string bytes;
    for (const Section& s : sections) bytes += SectionBytes(s);
    return bytes;
}

// ---- what a run leaves: data extents of sparse files -------------------------

struct Extent {
    uint64_t offset;
    uint64_t length;
};

// Walks the file from data to hole, so checking an 8 GiB sparse device costs only what was written
// to it. Extents come in rising order and do not overlap. They may contain zero bytes, since the
// file system works in whole blocks.
std::vector<Extent> DataExtents(const std::string& path) {
    std::vector<Extent> extents;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) Die("open " + path);
    off_t end = lseek(fd, 0, SEEK_END);
    for (off_t at = 0; at < end;) {
        off_t data = lseek(fd, at, SEEK_DATA);
        // lseek finds no more data when only a hole is left before the end, and that ends the
        // walk.
        if (data < 0) break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        // The end of the file counts as a hole, so this covers only a failed call: the rest is
        // then taken as data, which costs time but misses nothing.
        if (hole < 0) hole = end;
        extents.push_back({static_cast<uint64_t>(data), static_cast<uint64_t>(hole - data)});
        at = hole;
    }
    close(fd);
    return extents;
}

// Size and data of a file, without reading its holes.
std::string Fingerprint(const std::string& path) {
    // The size is kept beside the hash because zero bytes added at the end would leave the hash as
    // it was.
    std::string print = std::to_string(fs::file_size(path)) + ":";
    uint64_t hash = 1469598103934665603ull;
    for (const Extent& e : DataExtents(path)) {
        // Reads at most 1 MiB at a time, so a large extent is never held in memory whole.
        for (uint64_t at = e.offset; at < e.offset + e.length; at += 1 << 20) {
            std::string chunk =
                ReadRange(path, at, std::min<uint64_t>(1 << 20, e.offset + e.length - at));
            for (size_t i = 0; i < chunk.size(); ++i) {
                if (chunk[i] == '\0') continue;  // a zero reads the same from a hole
                // The offset is mixed in before the byte, since the skipped zeros would otherwise
                // let the same bytes at another place give the same hash.
                hash = (hash ^ (at + i)) * 1099511628211ull;
                hash = (hash ^ static_cast<unsigned char>(chunk[i])) * 1099511628211ull;
            }
        }
    }
    return print + std::to_string(hash);
}

// The bytes a device must hold: pieces at their places, zero elsewhere, and
// ranges that another program (mbr, mkdosfs) owns.
struct DeviceImage {
    std::map<uint64_t, std::string> pieces;
    std::vector<Extent> foreign;
    bool unchecked = false;  // the whole device belongs to another program

    // A second piece at the same offset replaces the first, as a later write to the device would.
    void Put(uint64_t offset, const std::string& bytes) { pieces[offset] = bytes; }
};

// Tells whether a byte may differ from zero and, if so, sets next to the first byte after the
// range that covers it. When the result is false, next is not touched.
bool Covered(uint64_t at, const DeviceImage& image, uint64_t* next) {
    for (const auto& [offset, bytes] : image.pieces) {
        // The comma operator stores the end of the range first and then returns true.
        if (at >= offset && at < offset + bytes.size()) return *next = offset + bytes.size(), true;
    }
    for (const Extent& e : image.foreign) {
        if (at >= e.offset && at < e.offset + e.length) return *next = e.offset + e.length, true;
    }
    return false;
}

::testing::AssertionResult Holds(const std::string& name, const std::string& path,
                                 const DeviceImage& image) {
    if (image.unchecked) return ::testing::AssertionSuccess();
    for (const auto& [offset, bytes] : image.pieces) {
        std::string actual = ReadRange(path, offset, bytes.size());
        // A file that ends inside the piece gives a short read. Filling it with zeros keeps the
        // comparison and the search below within both strings.
        actual.resize(bytes.size(), '\0');
        if (actual != bytes) {
            size_t i = 0;
            while (actual[i] == bytes[i]) ++i;
            return ::testing::AssertionFailure() << name << ": byte " << offset + i
                                                 << " differs from the image placed at " << offset;
        }
    }
    for (const Extent& e : DataExtents(path)) {
        std::string data = ReadRange(path, e.offset, e.length);
        for (uint64_t i = 0; i < data.size(); ++i) {
            uint64_t next = 0;
            if (Covered(e.offset + i, image, &next)) {
                // Jumps to the last covered byte, and the loop's increment takes the next one. In
                // an extent at 4096 with a piece ending at 4796, i becomes 699 and then 700, which
                // is byte 4796.
                i = next - e.offset - 1;
                continue;
            }
            if (data[i] != '\0') {
                return ::testing::AssertionFailure()
                       << name << ": byte " << e.offset + i << " written outside its places";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Every regular file of the board's dev, sys and mnt trees but the ones a
// row checks by their expected images or values.
std::map<std::string, std::string> OtherFiles(const Board& board) {
    const std::vector<std::string> own = {"dev/mmcblk0",
                                          "dev/mmcblk0p1",
                                          "dev/mmcblk0p2",
                                          "dev/fb0",
                                          "dev/.inkflash-sandbox",
                                          std::string(kRebootFlagAttribute).substr(1),
                                          std::string(kLedBrightnessAttribute).substr(1)};
    std::map<std::string, std::string> files;
    for (const char* tree : {"dev", "sys", "mnt"}) {
        for (const auto& entry : fs::recursive_directory_iterator(board.Root() + "/" + tree)) {
            // The extra character is the slash after the root, which leaves paths such as dev/fb0.
            std::string rel = entry.path().string().substr(board.Root().size() + 1);
            if (rel.rfind("dev/.fake-eink", 0) == 0) continue;  // the display's own state
            if (std::find(own.begin(), own.end(), rel) != own.end()) continue;
            // The link test comes first because is_regular_file follows links and would describe
            // the target instead. Folders, FIFOs and devices are only named and never opened:
            // opening a FIFO without a writer would hang the test.
            files[rel] = entry.is_symlink() ? "link to " + fs::read_symlink(entry.path()).string()
                         : entry.is_regular_file() ? Fingerprint(entry.path())
                                                   : "not a file";
        }
    }
    return files;
}

// ---- the rows ----------------------------------------------------------------

struct Row {
    const char* name = "";      // golden files bad-input-NAME.console / .panel
    const char* property = "";  // what the row proves, beyond the checks of every row
    std::vector<std::string> boardOptions;
    std::function<void(const Board&)> lay;  // the hostile input
    std::vector<std::string> args = {"0", kPackageOnCard};
    // Completed and failed updates of this table both end with 1, so the exit status does not tell
    // them apart; the written images and the stored record do. Only bad arguments give 2.
    int exitStatus = 1;
    std::vector<std::string> tools = {"reboot"};
    std::string led = "5\n";
    std::string rebootFlag = "0\n";
    std::string userLine;  // must appear on the console (stderr for exit 2); empty: none
    // Listed in the order of writing. Sections the package holds but the run must not apply are
    // left out, and any trace of them on the devices then fails the row.
    std::vector<Section> written;
    // Left unset, the record must still be what builtin put there.
    std::optional<Versions> stored;  // the version record the run leaves
    // Must agree with the --emmc-size option of the row, since the places of the record and the
    // images are counted from this end.
    int32_t sectors = kDefaultSectors;
    bool factory = false;
    std::vector<std::string> envAbsent;  // names no later command may receive
    Versions builtin = kOnes;            // the version record before the run
    std::vector<std::string> env;        // the updater's own environment
};

// Googletest prints a parameter through this function; without it a failing row would be shown as
// raw bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

const std::vector<std::string> kNone;

void CardFile(const Board& board, const std::string& name, const std::string& bytes) {
    board.WriteCardFile(name, bytes);
}

std::function<void(const Board&)> WithPackage(std::string bytes) {
    // The bytes are captured by copy because the row runs long after this call has returned.
    return [bytes](const Board& board) { CardFile(board, kPackageName, bytes); };
}

std::function<void(const Board&)> WithConfig(std::string config) {
    return [config](const Board& board) {
        CardFile(board, kPackageName, PlainPackage());
        CardFile(board, kWaveformConfigName, config);
    };
}

std::function<void(const Board&)> WithDisplay(std::string config) {
    return [config](const Board& board) {
        CardFile(board, kPackageName, PlainPackage());
        // An empty config leaves in place whatever display the board options set up.
        if (!config.empty()) board.Write(fake_eink::kConfigPath, config);
    };
}

std::function<void(const Board&)> WithSizeText(std::string text) {
    return [text](const Board& board) {
        CardFile(board, kPackageName, PlainPackage());
        // Changes only the count the updater reads. The device file keeps its size, so the two
        // disagree on purpose in these rows.
        board.Write(kSectorCountAttribute, text);
    };
}

using Lay = std::function<void(const Board&)>;

// A card with the plain package and what `lay` adds.
Lay WithCard(Lay lay) {
    return [lay](const Board& board) {
        // The package goes first; lay then adds to the card or puts something else in a file's
        // place.
        CardFile(board, kPackageName, PlainPackage());
        lay(board);
    };
}

Lay WithFifo(std::string name) {
    return [name](const Board& board) {
        if (mkfifo(board.CardPath(name).c_str(), 0644) != 0) Die("mkfifo " + name);
    };
}

// A link on the card; `target` as the device sees it.
Lay WithLink(std::string name, std::string target) {
    // The target need not exist and is not looked at here. A relative one is resolved from the
    // folder that holds the link.
    return [name, target](const Board& board) { fs::create_symlink(target, board.CardPath(name)); };
}

// Runs both on the same board in the order given, so the second may build on files of the first.
Lay Then(Lay first, Lay second) {
    return [first, second](const Board& board) {
        first(board);
        second(board);
    };
}

// A name with a slash places the file in a folder, so a.wbf/inside makes a.wbf itself a folder.
Lay WithWaveformFiles(Lay lay, std::vector<std::string> names) {
    return Then(std::move(lay), [names](const Board& board) {
        for (const std::string& name : names) CardFile(board, name, "waveform data\n");
    });
}

Lay WithLinkAfter(Lay lay, std::string name, std::string target) {
    return Then(std::move(lay), WithLink(std::move(name), std::move(target)));
}

Lay WithFifoAfter(Lay lay, std::string name) {
    return Then(std::move(lay), WithFifo(std::move(name)));
}

// A character device (the null device) where root may make one, else a FIFO:
// neither is a regular file.
Lay WithNodeAfter(Lay lay, std::string name) {
    return Then(std::move(lay), [name](const Board& board) {
        const std::string path = board.CardPath(name);
        // Root inside a container may still be refused mknod, and the FIFO below then takes its
        // place.
        if (geteuid() == 0 && mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0) return;
        if (mkfifo(path.c_str(), 0644) != 0) Die("mknod or mkfifo " + name);
    });
}

// Leaves every expectation at the default of Row, so a row made here alone expects no image and an
// unchanged version record.
Row Named(const char* name, const char* property, std::vector<std::string> boardOptions,
          std::function<void(const Board&)> lay) {
    Row row;
    row.name = name;
    row.property = property;
    row.boardOptions = std::move(boardOptions);
    row.lay = std::move(lay);
    return row;
}

// A plain field update that completes.
Row Plain(const char* name, const char* property, std::vector<std::string> boardOptions,
          std::function<void(const Board&)> lay, std::string userLine = "") {
    Row row = Named(name, property, std::move(boardOptions), std::move(lay));
    row.userLine = std::move(userLine);
    // The exit status, LED level and reboot call stay at the defaults, which a completed field
    // update shares with a failed one.
    row.written = kPlain;
    row.stored = kPlainStored;
    return row;
}

// The failure ending with nothing written: no usable sector count, no package.
Row Refused(const char* name, const char* property, std::vector<std::string> boardOptions,
            std::function<void(const Board&)> lay, std::string userLine) {
    Row row = Named(name, property, std::move(boardOptions), std::move(lay));
    row.userLine = std::move(userLine);
    return row;
}

// A field update of a broken package: what stands before the break is applied.
Row Broken(const char* name, const char* property, std::string package,
           std::vector<Section> written, Versions stored, std::string userLine) {
    Row row = Named(name, property, {}, WithPackage(std::move(package)));
    row.userLine = std::move(userLine);
    row.written = std::move(written);
    row.stored = stored;
    return row;
}

// A kernel section, then `tail`: the kernel is applied whatever follows.
Row AfterKernel(const char* name, const char* property, const std::string& tail,
                std::string userLine) {
    // The kernel package takes 40 bytes of header, 12 of descriptor and 4000 of data, so the tail
    // begins at 4052. The expected messages name that offset and must change with the size of
    // kKernel.
    return Broken(name, property, BuiltPackage({kKernel}) + tail, {kKernel}, kKernelStored,
                  std::move(userLine));
}

// Bad arguments: one line on the error channel, exit 2, nothing touched.
Row BadArguments(const char* name, std::vector<std::string> args, std::string err) {
    // A good package lies on the card, so the refusal can only come from the arguments. The error
    // text is compared whole with stderr, newline included.
    Row row = Refused(name, "refused before anything runs: exit 2, one line on stderr", {},
                      WithPackage(PlainPackage()), std::move(err));
    row.args = std::move(args);
    row.exitStatus = 2;
    row.tools = kNone;
    row.led = "0\n";
    return row;
}

std::string LongPackageName(size_t pathLength) {
    // The length asked for is that of the full path. The card folder takes 14 characters, so a
    // path of 255 leaves a name of 241.
    return std::string(pathLength - std::string(kCardFolder).size(), 'p');
}

// 2 GiB and a little more, sparse: hard info, then a recovery file system at
// its built-in version spanning nearly 2 GiB, then a kernel section whose tag
// stands where no signed 32-bit offset can name its data.
void LaySparse2GiB(const Board& board) {
    // The tag itself still begins below 2 GiB, at 2147483640, but the data after its 12-byte
    // descriptor would begin at 2147483652, above the largest signed 32-bit number, 2147483647.
    const int64_t farTag = (int64_t{1} << 31) - 8;
    const Section hard = {K::HardInfo, 2, 700};
    std::string head = Header(0) + SectionBytes(hard);
    // The head so far is 40 + 12 + 700 = 752 bytes. Taking that and the descriptor from 2147483640
    // leaves 2147482876, which still fits the signed size field.
    const int64_t spacer = farTag - static_cast<int64_t>(head.size()) - kSectionDescriptorSize;
    head += Descriptor("rcfs", 1, static_cast<int32_t>(spacer));
    std::string path = board.CardPath(kPackageName);
    WriteFile(path, head);
    // Writing past the end leaves the whole spacer as a hole, so the package takes little room on
    // the disk.
    WriteAt(path, static_cast<uint64_t>(farTag), SectionBytes(kKernel));
}

// 2 GiB of zero bytes, all a hole: no tag anywhere, one word after another.
void LayZeros2GiB(const Board& board) {
    const std::string path = board.CardPath(kPackageName);
    WriteFile(path, "");
    // In steps of four from byte 40, the first descriptor that no longer fits begins at
    // 2147483636: twelve bytes more make exactly 2147483648. That is the offset the row's message
    // names.
    fs::resize_file(path, uint64_t{1} << 31);
}

// Each word is as long as a tag, so the next real section still starts on a step of four: after
// 10000 words the kernel's descriptor is at 40040.
std::string UnknownWords(int count) {
    std::string words;
    for (int i = 0; i < count; ++i) words += "XXXX";
    return words;
}

// Every tag twice, the second time with version 3; the first-pass kinds that
// would need a reboot are built in at version 3, so only a last-wins reader
// skips them.
std::vector<Section> EveryTagTwice(int32_t version) {
    std::vector<Section> sections;
    for (const ModuleKindInfo& info : kModuleKinds) {
        // The size follows from the kind, 650 bytes for kind 5 for example, so an image taken from
        // the wrong section mostly has the wrong length too.
        int32_t size = info.kind == K::OEMInfo ? 300 : 600 + 10 * static_cast<int>(info.kind);
        sections.push_back({info.kind, version, size});
    }
    return sections;
}

std::vector<Section> Then(std::vector<Section> first, const std::vector<Section>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

std::vector<Section> WrittenOfRepeats() {
    std::vector<Section> written;
    for (const Section& s : EveryTagTwice(3)) {
        // The kinds that set the reboot mark are already stored at version 3 and must be skipped,
        // so no image of theirs is expected.
        if (!Info(s.kind).setsRebootMark) written.push_back(s);
    }
    return written;
}

// Must hold 3 for exactly the kinds that WrittenOfRepeats leaves out. The others start at 1, are
// written, and bring the record to kThrees.
const Versions kRepeatBuiltin = {3, 1, 1, 3, 3, 1, 1, 1};
const Versions kThrees = {3, 3, 3, 3, 3, 3, 3, 3};

std::string BinaryBytes() {
    std::string bytes;
    // A fixed seed gives the same bytes in every run, which the golden console file depends on.
    // The unsigned arithmetic wraps in a defined way.
    uint32_t state = 12345;
    for (int i = 0; i < 600; ++i) {
        state = state * 1103515245u + 12345u;
        bytes += static_cast<char>(state >> 23);
    }
    return bytes;
}

// Fills the part that is read with harmless lines and puts the two waveform names after it. With a
// limit of 2048, 512 lines of four bytes end exactly there, so the names begin at the first byte
// that must not count.
std::string ConfigOfOneMiB() {
    std::string head;
    while (head.size() < static_cast<size_t>(kWaveformConfigLimit)) head += "x=1\n";
    std::string config = head + "wf_wbf=a.wbf\nwf_info=a.info\n";
    // Pads with one long line of '#' up to 1 MiB.
    config.resize(1 << 20, '#');
    return config;
}

// The two waveform names at the end are good, so update-wf does run and there is an environment to
// check.
const char* kUnsafeConfig =
    "PATH=/mnt/updatesd\nLD_PRELOAD=/mnt/updatesd/evil.so\nIFS=/\nBASH_ENV=/mnt/updatesd/e.sh\n"
    "ENV=/mnt/updatesd/e.sh\nSHELLOPTS=xtrace\nPS4=$(reboot)\nGCONV_PATH=/mnt/updatesd\n"
    "wf_wbf=a.wbf\nwf_info=a.info\n";

// The table is built at the first call and kept, so the rows the tests refer to stay valid. Order
// matters only where r.back() changes the row just added.
const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = [] {
        std::vector<Row> r;
        // Arguments.
        r.push_back(BadArguments("args-none", {}, "usage: updater FACTORY_MODE UPDATE_FILE\n"));
        r.push_back(BadArguments("args-one", {"0"}, "usage: updater FACTORY_MODE UPDATE_FILE\n"));
        Row empty =
            Refused("args-empty", "an empty mode is a field update, an empty path no package", {},
                    WithPackage(PlainPackage()), "");
        empty.args = {"", ""};
        r.push_back(empty);
        // Blanks are skipped and reading stops at the x, which gives -7: any number but 0 is
        // factory mode.
        Row minus7 = Plain("mode-blank-minus-7x", "read like atoi: -7, factory mode, LED 3", {},
                           WithPackage(PlainPackage()), "factoryMode : -7");
        minus7.args = {"  -7x", kPackageOnCard};
        // A factory run calls mbr and does not reboot.
        minus7.tools = {"mbr"};
        minus7.led = "3\n";
        minus7.factory = true;
        r.push_back(minus7);
        Row abc = Plain("mode-abc", "a word is mode 0: a field update", {},
                        WithPackage(PlainPackage()), "factoryMode : 0");
        abc.args = {"abc", kPackageOnCard};
        r.push_back(abc);
        // The package lies under the long name only, so a path cut short would find no package and
        // fail the row.
        Row p255 = Plain("path-255-bytes", "the longest path the buffer holds is carried whole", {},
                         [](const Board& b) { CardFile(b, LongPackageName(255), PlainPackage()); });
        p255.args = {"0", kCardFolder + LongPackageName(255)};
        r.push_back(p255);
        // One character past the limit. It is refused rather than cut, as a shortened path could
        // name another file.
        r.push_back(BadArguments("path-256-bytes", {"0", kCardFolder + LongPackageName(256)},
                                 "updater: update file path longer than 255 bytes\n"));
        Row folder = Refused(
            "path-directory", "a folder is no package: the failure ending", {},
            [](const Board& b) { CardFile(b, "folder.img/inside", PlainPackage()); },
            "/mnt/updatesd/folder.img is not a regular file, taken as missing");
        folder.args = {"0", kCardFolder + std::string("folder.img")};
        r.push_back(folder);
        // A plain open for reading would wait for a writer that never comes; the time limit of the
        // run would show it.
        Row fifo = Refused("path-fifo", "a FIFO is no package: the failure ending", {},
                           WithFifo("pipe.img"),
                           "/mnt/updatesd/pipe.img is not a regular file, taken as missing");
        fifo.args = {"0", kCardFolder + std::string("pipe.img")};
        r.push_back(fifo);
        // The link leads to an endless file, which reading to the end would never finish.
        Row node = Refused("path-device-node", "a device is no package: the failure ending", {},
                           WithLink("zero.img", "/dev/zero"),
                           "/mnt/updatesd/zero.img is not a regular file, taken as missing");
        node.args = {"0", kCardFolder + std::string("zero.img")};
        r.push_back(node);
        r.push_back(Plain("path-read-only-file",
                          "a read-only package is applied and stays as it was", {},
                          [](const Board& b) {
                              CardFile(b, kPackageName, PlainPackage());
                              chmod(b.CardPath(kPackageName).c_str(), 0444);
                          }));
        // Packages.
        r.push_back(Broken("package-empty", "indexes nothing, writes only the version record", "",
                           {}, kOnes, ""));
        // One byte short of a whole header.
        r.push_back(Broken("package-39-bytes", "a header cut short indexes nothing",
                           std::string(39, 'A'), {}, kOnes, ""));
        r.push_back(Broken("package-header-only", "no sections, nothing written", BuiltPackage({}),
                           {}, kOnes, ""));
        // The sections behind the header are good, so an updater that took the extra size as 0 or
        // stepped back would write images and fail the row.
        r.push_back(Broken("package-extra-size-negative", "no backward seek; nothing indexed",
                           Header(-4) + Sections(kPlain), {}, kOnes,
                           "bad package: extraSize = -4, index stops here"));
        // 40 + 2147483632 is 2147483672, more than a signed 32-bit offset holds; a sum in 32 bits
        // would turn negative.
        r.push_back(Broken("package-extra-size-huge", "an extension past 2 GiB: nothing indexed",
                           Header(0x7FFFFFF0) + Sections(kPlain), {}, kOnes,
                           "bad package: what begins at 40 reaches past 2 GiB, index stops here"));
        // The 5036 bytes that follow are three descriptors of 12 and the data of 700, 4000 and
        // 300.
        r.push_back(
            Broken("package-extra-size-past-end", "an extension past the end: nothing indexed",
                   Header(100000) + Sections(kPlain), {}, kOnes,
                   "bad package: extraSize = 100000 but 5036 bytes follow, index stops here"));
        r.push_back(AfterKernel("package-size-negative", "the section before it is applied",
                                Descriptor("logo", 2, -1) + std::string(100, 'L'),
                                "bad package: [ logo ] at 4052 has size = -1, index stops here"));
        // The largest signed size: added to any offset in 32 bits it would overflow and could seem
        // to fit.
        r.push_back(AfterKernel("package-size-huge", "the section before it is applied",
                                Descriptor("logo", 2, 0x7FFFFFFF) + std::string(100, 'L'),
                                "bad package: [ logo ] at 4052 has size = 2147483647 but 100 "
                                "bytes follow, index stops here"));
        // One byte too few, the closest case to a section that is whole.
        r.push_back(AfterKernel("package-size-past-end", "no image from bytes the package lacks",
                                Descriptor("logo", 2, 1000) + std::string(999, 'L'),
                                "bad package: [ logo ] at 4052 has size = 1000 but 999 bytes "
                                "follow, index stops here"));
        // Three bytes cannot hold a tag, so this is an ordinary end of the package and no message
        // is expected.
        r.push_back(AfterKernel("package-tag-in-last-3-bytes", "a tag cut short ends the index",
                                "oem", ""));
        r.push_back(Broken("package-2-gib-of-zeros", "passed over in seconds, nothing indexed", "",
                           {}, kOnes,
                           "bad package: what begins at 2147483636 reaches past 2 GiB, index "
                           "stops here"));
        // The package text above is empty because this function lays the card instead; the bytes
        // are a hole and not held in memory.
        r.back().lay = LayZeros2GiB;
        r.push_back(Broken("package-10000-unknown-words", "passed over, the true offset recorded",
                           Header(0) + UnknownWords(10000) + SectionBytes(kKernel), {kKernel},
                           kKernelStored, ""));
        Row repeats = Broken("package-every-tag-repeated", "the last section of each kind wins",
                             BuiltPackage(Then(EveryTagTwice(2), EveryTagTwice(3))),
                             WrittenOfRepeats(), kThrees, "");
        repeats.builtin = kRepeatBuiltin;
        r.push_back(repeats);
        Row sparse = Broken("package-2-gib-sparse", "what lies past 2 GiB is not indexed", "",
                            {{K::HardInfo, 2, 700}}, {1, 2, 1, 1, 1, 1, 1, 1},
                            "bad package: what begins at 2147483640 reaches past 2 GiB, index "
                            "stops here");
        sparse.lay = LaySparse2GiB;
        r.push_back(sparse);
        // Tag and version are there, 8 of the 12 descriptor bytes, but the size is not.
        r.push_back(AfterKernel("package-ends-inside-descriptor", "the cut section is not recorded",
                                "logo" + LE32(2),
                                "bad package: [ logo ] at 4052 is cut short, index stops here"));
        // wfconf.ini.
        r.push_back(Plain("wfconf-binary-bytes", "junk lines are skipped or set; no command", {},
                          WithConfig(BinaryBytes())));
        Row noEnds = Plain("wfconf-no-line-ends", "one line cut at 2048 bytes; too long to run", {},
                           WithConfig("wf_wbf=" + std::string(3000, 'w')),
                           "update-wf not run: the command line would exceed 255 characters");
        // The single line can only set wf_wbf, so wf_info comes from the updater's environment.
        // With both known, the command is built and found too long.
        noEnds.env = {"wf_info=a.info"};
        r.push_back(noEnds);
        r.push_back(Plain("wfconf-1-mib", "only the first 2048 bytes count: no command", {},
                          WithConfig(ConfigOfOneMiB())));
        r.push_back(Plain("wfconf-only-equals", "no assignment, skipped", {}, WithConfig("="),
                          "wfconf.ini: skipped \"=\", not name=value"));
        Row unsafe = Plain("wfconf-unsafe-names", "no later command receives them", {},
                           WithConfig(kUnsafeConfig),
                           "wfconf.ini: skipped LD_PRELOAD, it would change how every later "
                           "command runs");
        // The files must exist, since the tool is run only on regular files of the card.
        unsafe.lay = WithWaveformFiles(unsafe.lay, {"a.wbf", "a.info"});
        unsafe.tools = {"update-wf", "reboot"};
        // PATH is not listed because commands still receive one; the test checks its value
        // instead.
        unsafe.envAbsent = {"LD_PRELOAD", "IFS", "BASH_ENV",  "ENV",
                            "SHELLOPTS",  "PS4", "GCONV_PATH"};
        r.push_back(unsafe);
        r.push_back(Plain("wfconf-parent-component", "no file outside the card is named", {},
                          WithConfig("wf_wbf=a.wbf\nwf_info=x/../../../dev/mmcblk0\n"),
                          "update-wf not run: wf_info=x/../../../dev/mmcblk0 names a file outside "
                          "/mnt/updatesd/"));
        r.push_back(Plain("wfconf-absolute-value", "no file outside the card is named", {},
                          WithConfig("wf_wbf=/dev/mmcblk0\nwf_info=a.info\n"),
                          "update-wf not run: wf_wbf=/dev/mmcblk0 names a file outside "
                          "/mnt/updatesd/"));
        r.push_back(Plain("wfconf-value-of-300", "a command line that does not fit is not run", {},
                          WithConfig("wf_wbf=" + std::string(300, 'v') + "\nwf_info=a.info\n"),
                          "update-wf not run: the command line would exceed 255 characters"));
        r.push_back(Plain(
            "wfconf-directory", "a folder in its place sets nothing", {},
            [](const Board& b) {
                CardFile(b, kPackageName, PlainPackage());
                CardFile(b, std::string(kWaveformConfigName) + "/inside", "wf_wbf=a.wbf\n");
            },
            "/mnt/updatesd/wfconf.ini is not a regular file, taken as missing"));
        r.push_back(Plain("wfconf-fifo", "a FIFO without a writer is not waited for", {},
                          WithCard(WithFifo(kWaveformConfigName)),
                          "/mnt/updatesd/wfconf.ini is not a regular file, taken as missing"));
        r.push_back(Plain("wfconf-device-node", "a device in its place is not read", {},
                          WithCard(WithLink(kWaveformConfigName, "/dev/zero")),
                          "/mnt/updatesd/wfconf.ini is not a regular file, taken as missing"));
        // The waveform files: the tool runs only on regular files of the card.
        const std::string twoFiles = "wf_wbf=a.wbf\nwf_info=a.info\n";
        const std::vector<std::string> bothFiles = {"a.wbf", "a.info"};
        // The real file lies in a folder of the card and a.wbf is only a link to it. The tool must
        // run, so the rule is about where a link leads, not about links as such.
        Row linkedIn = Plain("waveform-link-inside-card", "a link to a card file is followed", {},
                             WithWaveformFiles(WithConfig(twoFiles), {"sub/real.wbf", "a.info"}));
        linkedIn.lay = WithLinkAfter(linkedIn.lay, "a.wbf", "sub/real.wbf");
        linkedIn.tools = {"update-wf", "reboot"};
        r.push_back(linkedIn);
        r.push_back(Plain(
            "waveform-link-to-emmc", "a link out of the card names no card file", {},
            WithLinkAfter(
                WithWaveformFiles(WithConfig("wf_wbf=emmc.wbf\nwf_info=a.info\n"), {"a.info"}),
                "emmc.wbf", kWholeEmmc),
            "update-wf not run: wf_wbf=emmc.wbf names a file outside "
            "/mnt/updatesd/"));
        // Two steps up from /mnt/updatesd reach the root, so the link names a file outside the
        // card.
        r.push_back(Plain("waveform-link-to-parent", "a link out of the card names no card file",
                          {},
                          WithLinkAfter(WithWaveformFiles(WithConfig(twoFiles), {"a.wbf"}),
                                        "a.info", "../../etc/passwd"),
                          "update-wf not run: wf_info=a.info names a file outside "
                          "/mnt/updatesd/"));
        r.push_back(
            Plain("waveform-file-fifo", "a FIFO is not handed to the tool", {},
                  WithFifoAfter(WithWaveformFiles(WithConfig(twoFiles), {"a.wbf"}), "a.info"),
                  "update-wf not run: wf_info=a.info is not a regular file"));
        r.push_back(
            Plain("waveform-file-device-node", "a device is not handed to the tool", {},
                  WithNodeAfter(WithWaveformFiles(WithConfig(twoFiles), {"a.info"}), "a.wbf"),
                  "update-wf not run: wf_wbf=a.wbf is not a regular file"));
        // Both required files are present, so the missing c.cmd alone keeps the tool from running.
        r.push_back(Plain("waveform-file-missing", "a missing file is not handed to the tool", {},
                          WithWaveformFiles(WithConfig(twoFiles + "wf_cmd=c.cmd\n"), bothFiles),
                          "update-wf not run: wf_cmd=c.cmd is not a regular file"));
        r.push_back(Plain("waveform-file-folder", "a folder is not handed to the tool", {},
                          WithWaveformFiles(WithConfig(twoFiles), {"a.wbf/inside", "a.info"}),
                          "update-wf not run: wf_wbf=a.wbf is not a regular file"));
        // The sector-count attribute.
        const std::string refusal =
            " sectors has no room for the reserved area of 47112, no update";
        r.push_back(Refused("size-missing", "no count: nothing written", {"--no-size-attr"},
                            WithPackage(PlainPackage()), "eMMC of 0" + refusal));
        r.push_back(Refused("size-empty", "no count: nothing written", {}, WithSizeText(""),
                            "eMMC of 0" + refusal));
        r.push_back(Refused("size-abc", "no number: nothing written", {}, WithSizeText("abc\n"),
                            "eMMC of 0" + refusal));
        r.push_back(
            Refused("size-0", "nothing written", {}, WithSizeText("0\n"), "eMMC of 0" + refusal));
        // One sector below the smallest size that is accepted; the next row takes exactly that
        // size.
        r.push_back(Refused("size-47111", "the reserved area does not fit: nothing written", {},
                            WithSizeText("47111\n"), "eMMC of 47111" + refusal));
        Row s47112 =
            Plain("size-47112", "the smallest device: images at its true places",
                  {"--emmc-size", std::to_string(47112ull * 512)}, WithPackage(PlainPackage()));
        // Without this the test would look for the record and the images at the places of the 64
        // MiB board.
        s47112.sectors = 47112;
        r.push_back(s47112);
        // The end lies at exactly 2 to the power of 32 bytes, which no longer fits 32 bits.
        Row s4g =
            Plain("size-8388608", "4 GiB: images at its true places",
                  {"--emmc-size", std::to_string(8388608ull * 512)}, WithPackage(PlainPackage()));
        s4g.sectors = 8388608;
        r.push_back(s4g);
        // Places near this end need more than 32 bits. Cut to 32 they would land just below 4 GiB,
        // where Holds reports them as stray writes.
        Row s8g =
            Plain("size-above-4-gib", "8 GiB: images at its true end, 64-bit places",
                  {"--emmc-size", std::to_string(16777216ull * 512)}, WithPackage(PlainPackage()));
        s8g.sectors = 16777216;
        r.push_back(s8g);
        // Taken as unsigned, -5 would be a device of 4294967291 sectors with ample room, so the
        // sign has to be seen.
        r.push_back(Refused("size-negative", "a negative count is no size: nothing written", {},
                            WithSizeText("-5\n"), "eMMC of -5" + refusal));
        // The framebuffer: the update runs all the same.
        r.push_back(
            Plain("fb-missing", "no screen, the update runs", {"--no-fb"}, WithDisplay("")));
        // The file replaces the display's whole configuration, so the size and depth are given
        // again beside the failure.
        r.push_back(Plain("fb-query-refused", "no screen, the update runs", {},
                          WithDisplay("width=600\nheight=800\nbpp=16\nfail=vscreeninfo\n")));
        r.push_back(Plain("fb-map-refused", "no screen, the update runs", {},
                          WithDisplay("width=600\nheight=800\nbpp=16\nfail=mmap\n")));
        r.push_back(Plain("fb-32-bit-depth", "left closed, the update runs", {"--fb", "600x800x32"},
                          WithDisplay("")));
        // One pixel of 16 bits: both 1 / 12 and 1 / 22 are 0, so there is neither a column nor a
        // row.
        r.push_back(Plain("fb-1x1", "no cell fits: nothing drawn outside 2 bytes",
                          {"--fb", "1x1x16"}, WithDisplay("")));
        // Here 800 / 22 still gives 36 rows, but none has a column, so a loop over rows alone
        // would draw outside the line.
        r.push_back(Plain("fb-width-11", "no cell fits a row: nothing drawn", {"--fb", "11x800x16"},
                          WithDisplay("")));
        return r;
    }();
    return rows;
}

// ---- the one test --------------------------------------------------------------

uint64_t Place(int32_t sectors, uint64_t offsetFromEnd) {
    return PlaceFromEnd(static_cast<uint32_t>(sectors), offsetFromEnd);
}

// The harness's VersionRecordPlace knows only the default size; this one follows the sector count
// of the row.
uint64_t RecordPlace(int32_t sectors) {
    return Place(sectors, uint64_t{kVersionRecordSectorFromEnd} * kSectorSize);
}

struct Images {
    DeviceImage emmc, p1, p2;
};

// Describes the devices by their pieces instead of whole images as the harness does, since a row
// may have an eMMC of 8 GiB.
Images Expected(const Row& row) {
    Images images;
    const int32_t sectors = row.sectors;
    // The record is expected in every row, also where nothing was written, because the test itself
    // put one there before the run.
    images.emmc.Put(RecordPlace(sectors), VersionRecordBytes(row.stored.value_or(row.builtin)));
    for (const Section& s : row.written) {
        const ModuleKindInfo& info = Info(s.kind);
        std::string bytes = ImageBytes(s.kind, s.version, s.size);
        if (info.offsetFromEnd == 0) {
            images.p2.Put(0, bytes);
        } else {
            images.emmc.Put(Place(sectors, info.offsetFromEnd), bytes);
        }
    }
    if (row.factory) {
        images.emmc.foreign.push_back({0, kSectorSize});  // the partition table
        // In all other rows the FAT partition has no pieces and must read as zeros throughout.
        images.p1.unchecked = true;                       // mkdosfs's
    }
    return images;
}

// Searches the text because the undefined-behaviour sanitizer by default reports and lets the
// program go on, which leaves the exit status as it was.
bool SanitizerReported(const std::string& err) {
    return err.find("Sanitizer") != std::string::npos ||
           err.find("runtime error") != std::string::npos;
}

class BadInputTest : public ::testing::TestWithParam<Row> {};

TEST_P(BadInputTest, HoldsItsProperty) {
    const Row& row = GetParam();
    SCOPED_TRACE(row.property);
    Board board(row.boardOptions);
    // Written before lay, so a row can still change the board afterwards, and at the place that
    // belongs to the row's own sector count.
    board.WriteAt(kWholeEmmc, RecordPlace(row.sectors), VersionRecordBytes(row.builtin));
    row.lay(board);
    for (const char* tool : {"update-wf", "reboot", "mbr"}) board.LogToolEnvironment(tool);
    // Taken after the input is laid and the tools are set to log, so that neither counts as a
    // change made by the run.
    const std::map<std::string, std::string> before = OtherFiles(board);

    // Set up here and not through RunUpdater, which offers no time limit.
    RunOptions options;
    options.argv0 = "updater";
    options.preload = FakeEinkPreloadPath();
    options.timeoutSeconds = kRunBound;
    std::vector<std::string> argv = {UpdaterPath()};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    options.env = row.env;
    ProcessResult result = RunInBoard(board, argv, options);

    EXPECT_FALSE(result.timedOut) << "no end within " << kRunBound << " s";
    EXPECT_FALSE(result.signalled) << result.Describe();
    EXPECT_FALSE(SanitizerReported(result.err)) << result.err;
    if (row.exitStatus == 2) {
        EXPECT_EQ(result.exitStatus, 2) << result.Describe();
        EXPECT_EQ(result.out, "");
        // The whole of stderr must be this text, so one more line fails the row. Such runs have no
        // golden files.
        EXPECT_EQ(result.err, row.userLine);
    } else {
        ExpectEnding(board, result, std::string("bad-input-") + row.name,
                     Ending{row.exitStatus, row.tools, row.led, row.rebootFlag});
        if (!row.userLine.empty()) {
            // The newline makes the match run to the end of the line: a number with further digits
            // after "factoryMode : 0" would not pass.
            EXPECT_NE(result.out.find(row.userLine + "\n"), std::string::npos) << row.userLine;
        }
    }
    for (const Call& call : board.Calls()) {
        for (const std::string& name : row.envAbsent) {
            EXPECT_EQ(call.Env(name), std::nullopt) << call.tool << " received " << name;
        }
        // A card folder in PATH would let a file on the card run in place of a system tool. A call
        // without PATH is accepted.
        if (call.Env("PATH")) {
            EXPECT_EQ(call.Env("PATH")->find("/mnt/updatesd"), std::string::npos) << call.tool;
        }
    }

    const Images images = Expected(row);
    EXPECT_TRUE(Holds(kWholeEmmc, board.Path(kWholeEmmc), images.emmc));
    EXPECT_TRUE(Holds(kFileSystemPartition, board.Path(kFileSystemPartition), images.p2));
    EXPECT_TRUE(Holds(kFatPartition, board.Path(kFatPartition), images.p1));
    // Comparing the maps also finds files that appeared or vanished, the package and the card's
    // other files included.
    EXPECT_EQ(OtherFiles(board), before) << "a file changed outside the named places";
}

INSTANTIATE_TEST_SUITE_P(Table, BadInputTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string name = info.param.name;
                             // Googletest allows only letters, digits and underscores in a test
                             // name. The golden files keep the hyphens, and row names must stay
                             // distinct after the change.
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace inkflash::test
