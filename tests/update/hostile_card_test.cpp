// A card that changes under the keyed updater, in both forms of the check:
// the block list read from the card (single pass) and the list built by the
// package's own signature check (two passes). Every row of HostileCard is
// refused with one line and one panel reason, before the waveform step and
// without a reboot; every place of the eMMC holds the signed bytes or what it
// held before, and the version record is unchanged. The rows of
// HostileCardUpdates (a write-protected card, read-ahead processes that die)
// update as a plain card does.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/BoardPaths.h"
#include "package/BlockList.h"
#include "tests/support/Files.h"
#include "tests/support/Minisign.h"
#include "tests/update/UpdaterHarness.h"

namespace inkflash::test {
namespace {

using K = ModuleKind;

const Versions kOnes = {1, 1, 1, 1, 1, 1, 1, 1};
const std::string kList = kPackageOnCard + kBlockListSuffix;
const std::string kForged = std::string(kCardFolder) + "forged.bin";

// The boot image is the attacker's aim: the boot loader runs what is at its place.
const std::vector<Section> kBootPackage = {
    {K::Boot, 2, 49152}, {K::Kernel, 2, 200000}, {K::FileSystem, 2, 300000}};
const std::vector<Section> kImagesPackage = {{K::Kernel, 2, 200000}, {K::FileSystem, 2, 1000000}};

std::string PackageBytes(const std::vector<Section>& sections,
                         const ImageOf& image = ImageBytesOf) {
    const Bytes bytes = BuildPackage(sections, image);
    return std::string(bytes.begin(), bytes.end());
}

// The attacker's boot image in the signed package's frame.
std::string ForeignBoot(const std::string& /*package*/) {
    return PackageBytes(kBootPackage, [](const Section& s) {
        return ImageBytes(s.kind, s.kind == K::Boot ? 66 : s.version, s.size);
    });
}

std::string ListOf(const std::string& package, uint32_t blockSize = kPackageBlockSize) {
    BlockList list;
    list.blockSize = blockSize;
    list.packageLength = static_cast<int64_t>(package.size());
    for (size_t at = 0; at < package.size(); at += blockSize) {
        const std::string block = package.substr(at, blockSize);
        list.hashes.push_back(
            HashBlock(reinterpret_cast<const unsigned char*>(block.data()), block.size()));
    }
    return SerializeBlockList(list);
}

void WriteSignedList(const Board& board, const std::string& list) {
    board.Write(kList, list);
    MinisignSign(board.Path(kList));
}

enum class Form { SinglePass, TwoPasses };

struct HostileCase {
    const char* name;
    Form form;
    std::vector<Section> sections;
    // The card beyond the signed package and its signature or list.
    std::function<void(const Board&, const std::string& package)> spoil;
    // What the card does while the updater runs: "overwrite" or "serve" the
    // forged bytes once `after` bytes of the package were read ("" for nothing).
    std::string how;
    std::function<std::string(const std::string& package)> forged;
    int64_t after = 0;
    std::string line;   // the console's last line, '*' matching any text
    std::string panel;  // the panel's reason: "Update refused: PANEL."
    // Refused in the images, once the waveform step ran; else before it.
    bool inTheImages = false;
    std::string (*updater)() = KeyedUpdaterPath;
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

std::string LastLine(const std::string& text) {
    const size_t end = text.empty() || text.back() != '\n' ? text.size() : text.size() - 1;
    const size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start + 1));
}

bool LineMatches(const std::string& actual, const std::string& pattern) {
    return fnmatch(pattern.c_str(), actual.c_str(), 0) == 0;
}

// Each byte is what it was before or what the signed images put there.
::testing::AssertionResult OnlySignedOrOld(const std::string& what, const std::string& after,
                                           const std::string& before,
                                           const std::string& signedBytes) {
    const size_t size = std::max({after.size(), before.size(), signedBytes.size()});
    for (size_t i = 0; i < size; ++i) {
        const int a = i < after.size() ? after[i] : -1000;
        const int b = i < before.size() ? before[i] : -1000;
        const int s = i < signedBytes.size() ? signedBytes[i] : -1000;
        if (a != b && a != s) {
            return ::testing::AssertionFailure()
                   << what << " byte " << i << " is neither the signed nor the old one";
        }
    }
    return ::testing::AssertionSuccess();
}

// The panel has 50 columns; a row of 50 characters would leave the cursor
// on the next.
::testing::AssertionResult RowsFit(const std::string& panel) {
    size_t start = 0;
    for (size_t end; (end = panel.find('\n', start)) != std::string::npos; start = end + 1) {
        if (end - start > 49) {
            return ::testing::AssertionFailure()
                   << "panel row of " << end - start
                   << " columns: " << panel.substr(start, end - start);
        }
    }
    return ::testing::AssertionSuccess();
}

// A signed waveform step that update-wf would run for: a row that reaches it
// calls the tool.
void WriteSignedWaveformFiles(const Board& board) {
    board.WriteCardFile(kWaveformConfigName, "wf_wbf=a.wbf\nwf_info=b.info\n");
    board.WriteCardFile("a.wbf", "waveform data of a.wbf");
    board.WriteCardFile("b.info", "waveform data of b.info");
    for (const char* name : {kWaveformConfigName, "a.wbf", "b.info"}) {
        MinisignSign(board.CardPath(name));
    }
}

class HostileCard : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileCard, IsRefusedAndOnlySignedBytesLand) {
    const HostileCase& c = GetParam();
    Board board;
    WriteBuiltinVersions(board, kOnes);
    const std::string package = PackageBytes(c.sections);
    board.Write(kPackageOnCard, package);
    if (c.form == Form::SinglePass) {
        WriteSignedList(board, ListOf(package));
    } else {
        MinisignSign(board.Path(kPackageOnCard));
    }
    if (c.spoil) c.spoil(board, package);
    WriteSignedWaveformFiles(board);
    std::vector<std::string> env;
    if (!c.how.empty()) {
        if (c.forged) board.Write(kForged, c.forged(package));
        env = {"INKFLASH_HOSTILE_FILE=/update.img", "INKFLASH_HOSTILE_HOW=" + c.how,
               "INKFLASH_HOSTILE_WITH=" + kForged,
               "INKFLASH_HOSTILE_AFTER=" + std::to_string(c.after)};
    }
    const Devices before = ReadDevices(board);
    Devices signedImages = before;
    for (const Section& s : c.sections) PlaceImage(signedImages, s);

    const ProcessResult result =
        RunUpdaterBuild(board, c.updater(), {"0", kPackageOnCard}, env, INKFLASH_HOSTILE_PRELOAD);

    EXPECT_EQ(result.exitStatus, 1) << result.Describe() << "\n" << result.out;
    EXPECT_PRED2(LineMatches, LastLine(result.out), "package refused: " + c.line);
    const std::string panel = PanelText(board);
    EXPECT_NE(panel.find("\nUpdate refused: " + c.panel + ".\nRemove the card and restart.\n"),
              std::string::npos)
        << panel;
    EXPECT_TRUE(RowsFit(panel));
    EXPECT_EQ(ReadVersions(board), kOnes);
    EXPECT_EQ(ToolsCalled(board),
              c.inTheImages ? std::vector<std::string>{"update-wf"} : std::vector<std::string>{});
    const Devices after = ReadDevices(board);
    EXPECT_TRUE(OnlySignedOrOld("eMMC", after.emmc, before.emmc, signedImages.emmc));
    EXPECT_TRUE(OnlySignedOrOld("partition 2", after.p2, before.p2, signedImages.p2));
}

// The package with 32 bytes of the boot image changed: what a forgery against
// a weak digest of the image changes.
std::string ThirtyTwoBytesChanged(const std::string& package) {
    std::string bytes = package;
    for (size_t i = 0; i < 32; ++i)
        bytes[52 + 20000 + i] = static_cast<char>(~bytes[52 + 20000 + i]);
    return bytes;
}

std::string VersionsChanged(const std::string& /*package*/) {
    std::vector<Section> changed = kBootPackage;
    for (Section& s : changed) s.version = 99;
    return PackageBytes(changed, [](const Section& s) { return ImageBytes(s.kind, 2, s.size); });
}

int64_t Length(const std::vector<Section>& sections) {
    return static_cast<int64_t>(PackageBytes(sections).size());
}

const std::string kChangedBlock = "block * changed after the check";
const std::string M = "the card changed mid-update";
const std::string N = "the package is not as signed";
const std::string kUnreadable = "the package cannot be read";
const std::string kCardUnreadable = "the card cannot be read";

// What the keyed updater reads of kImagesPackage before the images: the
// index's blocks (the first, and the one with the file system's descriptor).
constexpr int64_t kWalkedBytes = 2 * int64_t{kPackageBlockSize};

// The keyed updater built to wait 2 s for a read of the read-ahead.
std::string ShortBoundUpdaterPath() {
    return INKFLASH_SHORT_BOUND_UPDATER;
}

std::string OtherImages(const std::string& /*package*/) {
    return PackageBytes(kImagesPackage,
                        [](const Section& s) { return ImageBytes(s.kind, 7, s.size); });
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileCard,
    testing::Values(
        HostileCase{"overwritten_at_the_accepted_line",
                    Form::TwoPasses,
                    kBootPackage,
                    {},
                    "overwrite",
                    ForeignBoot,
                    Length(kBootPackage),
                    "block 0 changed after the check",
                    "the card changed mid-update"},
        HostileCase{"overwritten_before_the_single_pass",
                    Form::SinglePass,
                    kBootPackage,
                    {},
                    "overwrite",
                    ForeignBoot,
                    0,
                    "block 0 is not the signed one",
                    "the package is not as signed"},
        HostileCase{"overwritten_in_the_middle_of_an_image",
                    Form::TwoPasses,
                    kImagesPackage,
                    {},
                    "overwrite",
                    [](const std::string&) {
                        std::vector<Section> other = kImagesPackage;
                        return PackageBytes(
                            other, [](const Section& s) { return ImageBytes(s.kind, 7, s.size); });
                    },
                    Length(kImagesPackage) + 600000,
                    "block * changed after the check",
                    "the card changed mid-update",
                    true},
        HostileCase{"single_pass_overwritten_in_the_middle",
                    Form::SinglePass,
                    kImagesPackage,
                    {},
                    "overwrite",
                    [](const std::string&) {
                        return PackageBytes(kImagesPackage, [](const Section& s) {
                            return ImageBytes(s.kind, 7, s.size);
                        });
                    },
                    600000,
                    "block * is not the signed one",
                    "the package is not as signed",
                    true},
        HostileCase{"second_read_answers_otherwise",
                    Form::TwoPasses,
                    kBootPackage,
                    {},
                    "serve",
                    ForeignBoot,
                    Length(kBootPackage),
                    "block 0 changed after the check",
                    "the card changed mid-update"},
        HostileCase{"thirty_two_bytes_of_boot_changed",
                    Form::TwoPasses,
                    kBootPackage,
                    {},
                    "serve",
                    ThirtyTwoBytesChanged,
                    Length(kBootPackage),
                    "block 0 changed after the check",
                    "the card changed mid-update"},
        HostileCase{"versions_changed_data_untouched",
                    Form::TwoPasses,
                    kBootPackage,
                    {},
                    "overwrite",
                    VersionsChanged,
                    Length(kBootPackage),
                    "block 0 changed after the check",
                    "the card changed mid-update"},
        HostileCase{"list_changed", Form::SinglePass, kBootPackage,
                    [](const Board& b, const std::string&) {
                        std::string list = b.Read(kList);
                        list[kBlockListHeaderSize + 5] ^= 0x01;
                        b.Write(kList, list);
                    },
                    "", nullptr, 0, "signature of key * does not match " + kList, "bad signature"},
        HostileCase{"list_truncated_and_signed", Form::SinglePass, kBootPackage,
                    [](const Board& b, const std::string& package) {
                        WriteSignedList(b, ListOf(package).substr(0, kBlockListHeaderSize + 40));
                    },
                    "", nullptr, 0, "block list " + kList + " is malformed: *",
                    "damaged block list"},
        HostileCase{
            "list_of_another_package", Form::SinglePass, kBootPackage,
            [](const Board& b, const std::string&) { WriteSignedList(b, ListOf(ForeignBoot(""))); },
            "", nullptr, 0, "block 0 is not the signed one", "the package is not as signed"},
        HostileCase{"list_of_another_block_size", Form::SinglePass, kBootPackage,
                    [](const Board& b, const std::string& package) {
                        WriteSignedList(b, ListOf(package, 16384));
                    },
                    "", nullptr, 0,
                    "block list " + kList + " is malformed: blocks of 16384 bytes, not 65536",
                    "damaged block list"},
        HostileCase{"list_unsigned", Form::SinglePass, kBootPackage,
                    [](const Board& b, const std::string&) {
                        MinisignSign(b.Path(kPackageOnCard));
                        std::remove(b.Path(kList + ".minisig").c_str());
                    },
                    "", nullptr, 0, "no signature file " + kList + ".minisig", "no signature"},
        HostileCase{"package_longer_than_its_list", Form::SinglePass, kBootPackage,
                    [](const Board& b, const std::string& package) {
                        b.Write(kPackageOnCard, package + std::string(100, 'x'));
                    },
                    "", nullptr, 0, kPackageOnCard + " is * bytes, its block list says *",
                    "the package is not as signed"},
        HostileCase{"package_shorter_than_its_list", Form::SinglePass, kBootPackage,
                    [](const Board& b, const std::string& package) {
                        b.Write(kPackageOnCard, package.substr(0, package.size() - 1));
                    },
                    "", nullptr, 0, kPackageOnCard + " is * bytes, its block list says *",
                    "the package is not as signed"},
        // The read-ahead's own check: the package changes once the children
        // read it, so that they, not the updater, meet the forged bytes (at
        // the first block a child reads after the change: they read at once).
        HostileCase{"changed_once_the_read_ahead_reads",
                    Form::SinglePass,
                    kImagesPackage,
                    {},
                    "overwrite",
                    OtherImages,
                    kWalkedBytes,
                    "block * is not the signed one",
                    N,
                    true},
        HostileCase{"changed_once_the_read_ahead_reads_two_passes",
                    Form::TwoPasses,
                    kImagesPackage,
                    {},
                    "overwrite",
                    OtherImages,
                    Length(kImagesPackage) + kWalkedBytes,
                    "block * changed after the check",
                    M,
                    true},
        // After the list's check (or the first pass) the package cannot be read.
        HostileCase{"package_gone_after_the_list",
                    Form::SinglePass,
                    kBootPackage,
                    {},
                    "remove",
                    nullptr,
                    0,
                    kPackageOnCard + " cannot be opened: No such file or directory",
                    kUnreadable},
        HostileCase{"package_gone_after_the_first_pass",
                    Form::TwoPasses,
                    kBootPackage,
                    {},
                    "remove",
                    nullptr,
                    Length(kBootPackage),
                    kPackageOnCard + " cannot be opened: No such file or directory",
                    kUnreadable},
        HostileCase{"package_a_fifo_after_the_list",
                    Form::SinglePass,
                    kBootPackage,
                    {},
                    "fifo",
                    nullptr,
                    0,
                    kPackageOnCard + " is not a regular file",
                    kUnreadable},
        HostileCase{"package_a_fifo_after_the_first_pass",
                    Form::TwoPasses,
                    kBootPackage,
                    {},
                    "fifo",
                    nullptr,
                    Length(kBootPackage),
                    kPackageOnCard + " is not a regular file",
                    kUnreadable},
        HostileCase{"package_unreadable_after_the_list",
                    Form::SinglePass,
                    kBootPackage,
                    {},
                    "eio",
                    nullptr,
                    0,
                    "block 0 cannot be read: Input/output error",
                    kCardUnreadable},
        HostileCase{"package_unreadable_after_the_first_pass",
                    Form::TwoPasses,
                    kBootPackage,
                    {},
                    "eio",
                    nullptr,
                    Length(kBootPackage),
                    "block 0 cannot be read: Input/output error",
                    kCardUnreadable},
        // A read of the read-ahead that never returns, as a card that stops
        // answering: refused once the bound has passed.
        HostileCase{"read_never_returns",
                    Form::SinglePass,
                    kImagesPackage,
                    {},
                    "hang",
                    nullptr,
                    kWalkedBytes,
                    "block * cannot be read: the card stopped answering",
                    kCardUnreadable,
                    true,
                    ShortBoundUpdaterPath}),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

enum class Build { Keyed, Unkeyed };

struct UpdatesCase {
    const char* name;
    Build build;
    Form form;
    std::string how;  // what the card or the read-ahead does (hostile_card_preload)
    int64_t after;
};

void PrintTo(const UpdatesCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileCardUpdates : public testing::TestWithParam<UpdatesCase> {};

// The run ends as the unkeyed updater's on a plain card: the same exit,
// devices, record and tools, no refusal.
TEST_P(HostileCardUpdates, UpdatesAsAPlainCard) {
    const UpdatesCase& c = GetParam();
    Board plain;
    Board board;
    const std::string package = PackageBytes(kImagesPackage);
    for (const Board* b : {&plain, &board}) {
        WriteBuiltinVersions(*b, kOnes);
        b->Write(kPackageOnCard, package);
    }
    if (c.build == Build::Keyed && c.form == Form::SinglePass) {
        WriteSignedList(board, ListOf(package));
    } else if (c.build == Build::Keyed) {
        MinisignSign(board.Path(kPackageOnCard));
    }
    const std::vector<std::string> env = {"INKFLASH_HOSTILE_FILE=/update.img",
                                          "INKFLASH_HOSTILE_HOW=" + c.how,
                                          "INKFLASH_HOSTILE_AFTER=" + std::to_string(c.after),
                                          "INKFLASH_HOSTILE_COUNT=" + board.Path("/count")};
    const ProcessResult expected = RunUpdater(plain, {"0", kPackageOnCard});
    const ProcessResult result =
        RunUpdaterBuild(board, c.build == Build::Keyed ? KeyedUpdaterPath() : UpdaterPath(),
                        {"0", kPackageOnCard}, env, INKFLASH_HOSTILE_PRELOAD);

    EXPECT_EQ(result.exitStatus, expected.exitStatus) << result.Describe() << "\n" << result.out;
    EXPECT_EQ(result.out.find("refused"), std::string::npos) << result.out;
    EXPECT_EQ(ToolsCalled(board), ToolsCalled(plain));
    EXPECT_EQ(ReadVersions(board), ReadVersions(plain));
    EXPECT_NE(ReadVersions(board), kOnes);
    EXPECT_TRUE(SameDevices(ReadDevices(board), ReadDevices(plain)));
    // A kill that never happened shows nothing.
    long long read = 0;
    long long twice = 0;
    int acted = 0;
    std::istringstream(board.Read("/count")) >> read >> twice >> acted;
    EXPECT_GT(read, 0);
    if (c.how.rfind("kill-", 0) == 0) {
        EXPECT_EQ(acted, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileCardUpdates,
    testing::Values(
        UpdatesCase{"write_protected_unkeyed", Build::Unkeyed, Form::SinglePass, "read-only", 0},
        UpdatesCase{"write_protected_single_pass", Build::Keyed, Form::SinglePass, "read-only", 0},
        UpdatesCase{"write_protected_two_passes", Build::Keyed, Form::TwoPasses, "read-only", 0},
        // A child killed in its first read of the package.
        UpdatesCase{"child_killed_reading", Build::Keyed, Form::SinglePass, "kill-reader", 0},
        UpdatesCase{"child_killed_reading_two_passes", Build::Keyed, Form::TwoPasses, "kill-reader",
                    0},
        // A child killed once the index is read, before it was asked for anything.
        UpdatesCase{"child_killed_idle", Build::Keyed, Form::SinglePass, "kill-idle", 1},
        UpdatesCase{"child_killed_idle_two_passes", Build::Keyed, Form::TwoPasses, "kill-idle",
                    Length(kImagesPackage) + 1},
        // A child of the first pass, which hashes what the updater read.
        UpdatesCase{"hashing_child_killed_in_the_first_pass", Build::Keyed, Form::TwoPasses,
                    "kill-hasher", 2 * int64_t{kPackageBlockSize}}),
    [](const testing::TestParamInfo<UpdatesCase>& info) { return std::string(info.param.name); });

// Boot first, then three more sections: each start of the single pass reads
// no byte of the package twice, and the start that writes the images reads
// the package's length exactly.
TEST(HostileCardBytesRead, EachBlockOncePerStart) {
    const std::vector<Section> sections = {{K::Boot, 2, 100000},
                                           {K::Kernel, 2, 300000},
                                           {K::Logo, 2, 70000},
                                           {K::FileSystem, 2, 900000}};
    Board board;
    WriteBuiltinVersions(board, kOnes);
    const std::string package = PackageBytes(sections);
    board.Write(kPackageOnCard, package);
    WriteSignedList(board, ListOf(package));
    const std::string count = board.Path("/count");
    const std::vector<std::string> env = {"INKFLASH_HOSTILE_FILE=/update.img",
                                          "INKFLASH_HOSTILE_COUNT=" + count};
    for (int start = 1; start <= 2; ++start) {
        const ProcessResult result = RunUpdaterBuild(
            board, KeyedUpdaterPath(), {"0", kPackageOnCard}, env, INKFLASH_HOSTILE_PRELOAD);
        ASSERT_EQ(result.out.find("refused"), std::string::npos) << result.out;
        long long read = -1;
        long long twice = -1;
        std::istringstream(board.Read("/count")) >> read >> twice;
        EXPECT_EQ(twice, 0) << "start " << start;
        if (start == 1) {
            EXPECT_GT(read, 0);
            EXPECT_LE(read, static_cast<long long>(package.size()));
        } else {
            EXPECT_EQ(read, static_cast<long long>(package.size()));
        }
    }
    EXPECT_EQ(ReadVersions(board), (Versions{2, 1, 1, 1, 1, 2, 2, 2}));
}

}  // namespace
}  // namespace inkflash::test
