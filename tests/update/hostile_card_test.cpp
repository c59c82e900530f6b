// A card that changes under the keyed updater, in both forms of the check:
// the block list read from the card (single pass) and the list built by the
// package's own signature check (two passes). Every row is refused with one
// line and ends without a reboot; every place of the eMMC holds the signed
// bytes or what it held before, and the version record is unchanged.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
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
    std::string line;  // the console's last line, '*' matching any text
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
    std::vector<std::string> env;
    if (!c.how.empty()) {
        board.Write(kForged, c.forged(package));
        env = {"INKFLASH_HOSTILE_FILE=/update.img", "INKFLASH_HOSTILE_HOW=" + c.how,
               "INKFLASH_HOSTILE_WITH=" + kForged,
               "INKFLASH_HOSTILE_AFTER=" + std::to_string(c.after)};
    }
    const Devices before = ReadDevices(board);
    Devices signedImages = before;
    for (const Section& s : c.sections) PlaceImage(signedImages, s);

    const ProcessResult result = RunUpdaterBuild(board, KeyedUpdaterPath(), {"0", kPackageOnCard},
                                                 env, INKFLASH_HOSTILE_PRELOAD);

    EXPECT_EQ(result.exitStatus, 1) << result.Describe() << "\n" << result.out;
    EXPECT_PRED2(LineMatches, LastLine(result.out), "package refused: " + c.line);
    EXPECT_NE(PanelText(board).find("Update refused: "), std::string::npos);
    EXPECT_EQ(ReadVersions(board), kOnes);
    EXPECT_EQ(ToolsCalled(board), std::vector<std::string>{});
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
                    "block 0 changed after the check"},
        HostileCase{"overwritten_before_the_single_pass",
                    Form::SinglePass,
                    kBootPackage,
                    {},
                    "overwrite",
                    ForeignBoot,
                    0,
                    "block 0 changed after the check"},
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
                    "block *"},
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
                    "block *"},
        HostileCase{"second_read_answers_otherwise",
                    Form::TwoPasses,
                    kBootPackage,
                    {},
                    "serve",
                    ForeignBoot,
                    Length(kBootPackage),
                    "block 0 changed after the check"},
        HostileCase{"thirty_two_bytes_of_boot_changed",
                    Form::TwoPasses,
                    kBootPackage,
                    {},
                    "serve",
                    ThirtyTwoBytesChanged,
                    Length(kBootPackage),
                    "block 0 changed after the check"},
        HostileCase{"versions_changed_data_untouched",
                    Form::TwoPasses,
                    kBootPackage,
                    {},
                    "overwrite",
                    VersionsChanged,
                    Length(kBootPackage),
                    "block 0 changed after the check"},
        HostileCase{"list_changed", Form::SinglePass, kBootPackage,
                    [](const Board& b, const std::string&) {
                        std::string list = b.Read(kList);
                        list[kBlockListHeaderSize + 5] ^= 0x01;
                        b.Write(kList, list);
                    },
                    "", nullptr, 0, "signature of key * does not match " + kList},
        HostileCase{"list_truncated_and_signed", Form::SinglePass, kBootPackage,
                    [](const Board& b, const std::string& package) {
                        WriteSignedList(b, ListOf(package).substr(0, kBlockListHeaderSize + 40));
                    },
                    "", nullptr, 0, "block list " + kList + " is malformed: *"},
        HostileCase{
            "list_of_another_package", Form::SinglePass, kBootPackage,
            [](const Board& b, const std::string&) { WriteSignedList(b, ListOf(ForeignBoot(""))); },
            "", nullptr, 0, "block 0 changed after the check"},
        HostileCase{"list_of_another_block_size", Form::SinglePass, kBootPackage,
                    [](const Board& b, const std::string& package) {
                        WriteSignedList(b, ListOf(package, 16384));
                    },
                    "", nullptr, 0,
                    "block list " + kList + " is malformed: blocks of 16384 bytes, not 65536"},
        HostileCase{"list_unsigned", Form::SinglePass, kBootPackage,
                    [](const Board& b, const std::string&) {
                        MinisignSign(b.Path(kPackageOnCard));
                        std::remove(b.Path(kList + ".minisig").c_str());
                    },
                    "", nullptr, 0, "no signature file " + kList + ".minisig"},
        HostileCase{"package_longer_than_its_list", Form::SinglePass, kBootPackage,
                    [](const Board& b, const std::string& package) {
                        b.Write(kPackageOnCard, package + std::string(100, 'x'));
                    },
                    "", nullptr, 0, kPackageOnCard + " is * bytes, its block list says *"},
        HostileCase{"package_shorter_than_its_list", Form::SinglePass, kBootPackage,
                    [](const Board& b, const std::string& package) {
                        b.Write(kPackageOnCard, package.substr(0, package.size() - 1));
                    },
                    "", nullptr, 0, kPackageOnCard + " is * bytes, its block list says *"}),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace inkflash::test
