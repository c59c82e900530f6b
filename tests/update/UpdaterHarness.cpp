/*
 * Sets up, runs and reads back an update on a simulated board. A package and a version record go
 * onto the board, the updater runs through RunUpdaterBuild or in a forked child, and the exit
 * status, console, panel, tool calls and device bytes are then compared with expected ones.
 * Expected devices come from a ReadDevices snapshot taken before the run, changed by PlaceImage
 * and PlaceVersionRecord. The writers and readers of the version record share one layout and one
 * place, so a change to either must be made for both.
 */
#include "tests/update/UpdaterHarness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "common/BoardPaths.h"
#include "common/LittleEndian.h"
#include "display/font_sun12-22.h"
#include "fake_eink/fake_eink_log.h"
#include "package/UpdatePackageInfoGetter.h"
#include "storage/BuiltinInfoGetter.h"
#include "tests/support/Files.h"
#include "tests/support/ForkChild.h"
#include "tests/support/Golden.h"
#include "tests/support/Sandbox.h"
#include "tools/common/PackageWriter.h"
#include "update/updater.h"

namespace inkflash::test {
namespace {

constexpr int kCellWidth = 12;
constexpr int kCellHeight = 22;
// A glyph row of 12 pixels takes two bytes, so a glyph is 44 bytes; the low four bits of the
// second byte are unused.
constexpr int kGlyphBytes = 2 * kCellHeight;

void PutLittleEndian(std::string& bytes, size_t at, int32_t value) {
    StoreLE32(value, &bytes[at]);
}

int32_t GetLittleEndian(const std::string& bytes, size_t at) {
    return LoadLE32(&bytes[at]);
}

// Grows the device with zero bytes when the write reaches past its end, which lets an image be
// placed on a partition that was read as an empty string.
void Overwrite(std::string& device, uint64_t at, const std::string& bytes) {
    if (device.size() < at + bytes.size()) device.resize(at + bytes.size(), '\0');
    device.replace(at, bytes.size(), bytes);
}

// Glyph bytes to character code, printable ASCII first so that a blank cell
// reads as a space.
const std::map<std::string, char>& GlyphCodes() {
    static const std::map<std::string, char> codes = [] {
        std::map<std::string, char> m;
        const auto* glyphs = static_cast<const unsigned char*>(font_sun_12x22.data);
        auto add = [&](int c) {
            std::string key(reinterpret_cast<const char*>(glyphs + kGlyphBytes * c), kGlyphBytes);
            // emplace keeps the first code stored for a bitmap, so of several characters with the
            // same glyph the one added first is reported.
            m.emplace(key, static_cast<char>(c));
        };
        for (int c = 0x20; c < 0x7F; ++c) add(c);
        // Covers the whole font; the printable codes come round again here and change nothing.
        for (int c = 0; c < 256; ++c) add(c);
        return m;
    }();
    return codes;
}

char CellAt(const fake_eink::Image& panel, int column, int row) {
    std::string key(kGlyphBytes, '\0');
    for (int r = 0; r < kCellHeight; ++r) {
        for (int j = 0; j < kCellWidth; ++j) {
            // Only pure black counts as ink. Any other pixel value leaves its bit clear.
            if (panel.at(column * kCellWidth + j, row * kCellHeight + r) != 0x0000) continue;
            // Column 0 is bit 7 of the first byte and column 7 its bit 0; column 8 is bit 7 of the
            // second byte and column 11 its bit 4.
            int bit = j < 8 ? 7 - j : 15 - j;
            key[2 * r + (j < 8 ? 0 : 1)] |= static_cast<char>(1 << bit);
        }
    }
    auto found = GlyphCodes().find(key);
    // A cell that matches no glyph, such as one drawn half a cell off, reads as '?', just as a
    // real question mark does.
    return found == GlyphCodes().end() ? '?' : found->second;
}

std::string TrimRight(std::string text, char c) {
    while (!text.empty() && text.back() == c) text.pop_back();
    return text;
}

std::string ScrubMkdosfsVersion(const std::string& text) {
    std::istringstream in(text);
    std::string out, line;
    while (std::getline(in, line)) {
        if (line.rfind("mkfs.fat ", 0) == 0) line = "mkfs.fat <VERSION>";
        out += line + "\n";
    }
    // The loop ends each line with a newline, so one is taken back when the text had none at its
    // end. Empty text gives an empty result, on which pop_back must not be called.
    if (!text.empty() && text.back() != '\n') out.pop_back();
    return out;
}

}  // namespace

void WritePackage(const Board& board, const std::vector<Section>& sections) {
    WritePackageFile(board.CardPath(kPackageName), sections);
}

std::string VersionRecordBytes(const Versions& versions) {
    std::string record(kVersionRecordSize, '\0');
    for (const ModuleKindInfo& info : kModuleKinds) {
        // An entry is 8 bytes: the tag, zero padded, then the version at offset 4. Kind 5 has its
        // tag at byte 40 and its version at byte 44.
        size_t entry = 8 * static_cast<size_t>(info.kind);
        std::memcpy(&record[entry], info.tag, static_cast<size_t>(info.tagLength));
        PutLittleEndian(record, entry + 4, versions[static_cast<size_t>(info.kind)]);
    }
    return record;
}

void WriteBuiltinVersions(const Board& board, const Versions& versions) {
    board.WriteAt(kWholeEmmc, VersionRecordPlace(), VersionRecordBytes(versions));
}

uint64_t VersionRecordPlace() {
    return static_cast<uint64_t>(kSectors - kVersionRecordSectorFromEnd) * kSectorSize;
}

Versions ReadVersions(const Board& board) {
    return DecodeVersions(board.ReadRange(kWholeEmmc, VersionRecordPlace(), kVersionRecordSize));
}

Versions DecodeVersions(const std::string& record) {
    Versions versions{};
    // Reads the numbers by position and ignores the tags, so the record must hold all its entries:
    // the last version ends at byte 64.
    for (int k = 0; k < kModuleKindCount; ++k) versions[k] = GetLittleEndian(record, 8 * k + 4);
    return versions;
}

Devices ReadDevices(const Board& board) {
    std::string p2 = board.Path(kFileSystemPartition);
    return {board.Read(kWholeEmmc), Exists(p2) ? ReadFile(p2) : std::string()};
}

void PlaceImage(Devices& devices, const Section& section) {
    const ModuleKindInfo& info = Info(section.kind);
    std::string bytes = ImageBytes(section.kind, section.version, section.size);
    // An offset of 0 marks the kind that goes to the start of the file-system partition; the
    // others are placed by their distance from the end of the eMMC.
    if (info.offsetFromEnd == 0) {
        Overwrite(devices.p2, 0, bytes);
    } else {
        Overwrite(devices.emmc, PlaceFromEnd(kSectors, info.offsetFromEnd), bytes);
    }
}

void PlaceVersionRecord(Devices& devices, const Versions& versions) {
    Overwrite(devices.emmc, VersionRecordPlace(), VersionRecordBytes(versions));
}

::testing::AssertionResult SameBytes(std::string_view what, const std::string& actual,
                                     const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    size_t n = std::min(actual.size(), expected.size());
    size_t at = 0;
    while (at < n && actual[at] == expected[at]) ++at;
    auto result = ::testing::AssertionFailure() << what << ": ";
    // No difference in the common part means that one string is the beginning of the other, so
    // only the lengths can be reported.
    if (at == n) {
        return result << actual.size() << " bytes, expected " << expected.size();
    }
    return result << "first difference at byte " << at << " (sector " << at / kSectorSize << ", "
                  << (kSectors - at / kSectorSize) << " sectors from the end of " << kSectors
                  << ")";
}

::testing::AssertionResult SameDevices(const Devices& actual, const Devices& expected) {
    auto emmc = SameBytes(kWholeEmmc, actual.emmc, expected.emmc);
    if (!emmc) return emmc;
    return SameBytes(kFileSystemPartition, actual.p2, expected.p2);
}

ProcessResult RunUpdater(const Board& board, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
    return RunUpdaterBuild(board, UpdaterPath(), args, env);
}

ProcessResult RunUpdaterBuild(const Board& board, const std::string& program,
                              const std::vector<std::string>& args,
                              const std::vector<std::string>& env, const std::string& preload) {
    RunOptions options;
    options.argv0 = "updater";
    options.preload = FakeEinkPreloadPath();
    // The fake driver stays first in the list, so its functions are found before those of the
    // extra library.
    if (!preload.empty()) options.preload += ":" + preload;
    options.env = env;
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunInBoard(board, argv, options);
}

std::string Transcript(const ProcessResult& result) {
    return ScrubMkdosfsVersion(ScrubBuildStamp(result.out));
}

std::string PanelText(const Board& board) {
    return PanelTextAt(board.Path(fake_eink::kPanelPath), board.Path(fake_eink::kConfigPath));
}

std::string PanelTextAt(const std::string& panelPath, const std::string& configPath) {
    if (!Exists(panelPath)) return "";
    fake_eink::Config config = fake_eink::parse_config(ReadFile(configPath));
    fake_eink::Image panel = fake_eink::read_image(panelPath, static_cast<int>(config.width),
                                                   static_cast<int>(config.height));
    std::string text;
    // Part cells at the right and bottom edges are left out: 600 by 800 pixels give 50 columns and
    // 36 rows, with 8 pixel lines unread.
    for (int row = 0; row < panel.height / kCellHeight; ++row) {
        std::string line;
        for (int column = 0; column < panel.width / kCellWidth; ++column) {
            line += CellAt(panel, column, row);
        }
        text += TrimRight(line, ' ') + "\n";
    }
    text = TrimRight(text, '\n');
    // Trimming took every newline at the end; one is put back unless the panel is blank, which
    // reads the same as a panel never refreshed.
    return ScrubBuildStamp(text.empty() ? text : text + "\n");
}

void ExpectEnding(const Board& board, const ProcessResult& result, const std::string& name,
                  const Ending& ending) {
    SCOPED_TRACE(name);
    // These checks do not stop at a failure, so one run shows every part of the ending that
    // differs.
    EXPECT_EQ(result.exitStatus, ending.exitStatus) << result.Describe() << "\n" << result.err;
    EXPECT_TRUE(MatchesGolden("update", name + ".console", Transcript(result)));
    EXPECT_TRUE(MatchesGolden("update", name + ".panel", PanelText(board)));
    EXPECT_EQ(ToolsCalled(board), ending.tools);
    EXPECT_EQ(LedLevel(board), ending.led);
    EXPECT_EQ(RebootFlag(board), ending.rebootFlag);
}

std::vector<std::string> ToolsCalled(const Board& board) {
    std::vector<std::string> tools;
    for (const Call& call : board.Calls()) tools.push_back(call.tool);
    return tools;
}

std::string LedLevel(const Board& board) {
    return board.Read(kLedBrightnessAttribute);
}

std::string RebootFlag(const Board& board) {
    return board.Read(kRebootFlagAttribute);
}

void LayOutSandboxEmmc() {
    // The size is set before the record is written, because the record's place is counted from the
    // end.
    ResizeEmmc(static_cast<uint64_t>(kSectors) * kSectorSize);
    WriteAt(kWholeEmmc, VersionRecordPlace(), VersionRecordBytes({1, 1, 1, 1, 1, 1, 1, 1}));
}

Versions SandboxVersions() {
    return DecodeVersions(ReadRange(kWholeEmmc, VersionRecordPlace(), kVersionRecordSize));
}

void ForgetUpdaterGlobals() {
    delete g_builtinInfo;
    // The pointer is cleared after the delete, so a second call finds null and deletes nothing.
    g_builtinInfo = nullptr;
    delete g_updatePackageInfo;
    g_updatePackageInfo = nullptr;
}

ChildStart StartUpdaterInChild(const std::function<void()>& beforeMain) {
    // Unnamed: tests in other sandboxes share the host's /tmp.
    FILE* console = std::tmpfile();
    if (console == nullptr) Die("tmpfile");
    // Text still buffered here would be copied into the child and written out a second time, into
    // the console file, when the child exits.
    std::fflush(stdout);
    const pid_t child = ForkChild();
    if (child < 0) Die("fork");
    if (child == 0) {
        // Redirected before beforeMain runs, so what that prints is part of the console as well.
        dup2(fileno(console), STDOUT_FILENO);
        if (beforeMain) beforeMain();
        std::string path = kPackageOnCard;
        char name[] = "updater", mode[] = "0";
        char* argv[] = {name, mode, path.data(), nullptr};
        // exit flushes the child's buffered output into the console file and keeps the child from
        // returning into the test program.
        std::exit(UpdaterMain(3, argv));
    }
    int status = 0;
    waitpid(child, &status, 0);
    ChildStart start;
    start.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Opening the file anew through /proc starts at byte 0, while the shared descriptor stands
    // where the child stopped writing. It must come before fclose, which removes the file.
    start.console = ReadFile("/proc/self/fd/" + std::to_string(fileno(console)));
    std::fclose(console);
    return start;
}

}  // namespace inkflash::test
