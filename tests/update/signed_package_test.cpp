// The keyed updater (built to trust the demo keys) on a simulated reader: a
// package that minisign signed runs exactly as on the unkeyed updater but for
// one console line; every way a signature can fail refuses the package before
// anything is written, partitioned or run, without a reboot.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/BoardPaths.h"
#include "tests/support/Files.h"
#include "tests/support/Minisign.h"
#include "tests/update/UpdaterHarness.h"

namespace inkflash::test {
namespace {

using K = ModuleKind;

// Both boards start from version 1 for each kind. The array is indexed by ModuleKind, which is how
// the final check in the accepted test reads as HardInfo at index 1 and Kernel, Logo and
// FileSystem at indexes 5, 6 and 7.
const Versions kOnes = {1, 1, 1, 1, 1, 1, 1, 1};
// Version 2 differs from the built-in 1, so the field run has a reason to write each section. No
// boot or recovery image is included: a new one would end the first start with a mid-update
// reboot, and these tests start the updater once.
const std::vector<Section> kPackage = {
    {K::HardInfo, 2, 700}, {K::Kernel, 2, 4000}, {K::Logo, 2, 513}, {K::FileSystem, 2, 300000}};
const std::string kSignature = std::string(kPackageOnCard) + ".minisig";

// Rewrites line `index` of the card's .minisig.
void EditSignatureLine(const Board& board, size_t index,
                       const std::function<std::string(std::string)>& edit) {
    // Indexes count from 0: untrusted comment, signature, trusted comment, global signature. The
    // ASSERT below leaves only this helper, not the calling test, so a file that is too short
    // stays unedited and the case goes on.
    std::vector<std::string> lines = SplitLines(board.Read(kSignature));
    ASSERT_GT(lines.size(), index);
    lines[index] = edit(lines[index]);
    board.Write(kSignature, JoinLines(lines));
}

// Toggles the lowest bit, so the result differs from the input whatever the byte was, and the
// length stays the same. The string is taken by value; `at` must be below its size.
std::string FlipByte(std::string bytes, size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
}

// Signs the file behind the simulated card path. Cases call it again after the demo signature
// exists and rely on the new signature taking its place.
void Sign(const Board& board, const SignOptions& options = {}) {
    MinisignSign(board.Path(kPackageOnCard), options);
}

// ---- Accepted ----

struct AcceptCase {
    // Becomes part of the test's name through the generator at the end of the suite, so it must be
    // unique there and hold only letters, digits and underscores.
    const char* name;
    std::string factoryMode;
    std::string key;
    // Expected in the console byte for byte, including the multi-byte UTF-8 characters of the last
    // row.
    std::string comment;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the case type; failures then show the name instead of raw bytes.
void PrintTo(const AcceptCase& c, std::ostream* os) {
    *os << c.name;
}

class SignedPackageAccepted : public testing::TestWithParam<AcceptCase> {};

// The keyed run's console with its one line taken out is the unkeyed run's;
// devices, tools, LED and reboot flag end the same.
TEST_P(SignedPackageAccepted, RunsAsTheUnkeyedUpdaterButForOneLine) {
    const AcceptCase& c = GetParam();
    Board unkeyed;
    Board keyed;
    // Both boards get the same versions and package, and only the keyed one gets a signature, so a
    // difference in the results comes from the keyed build or its signature.
    for (const Board* board : {&unkeyed, &keyed}) {
        WriteBuiltinVersions(*board, kOnes);
        WritePackage(*board, kPackage);
    }
    Sign(keyed, {c.key, c.comment, false});

    ProcessResult plain = RunUpdater(unkeyed, {c.factoryMode, kPackageOnCard});
    ProcessResult checked =
        RunUpdaterBuild(keyed, KeyedUpdaterPath(), {c.factoryMode, kPackageOnCard});

    const std::string line =
        "package signed by key " + DemoKeyId(c.key) + ", trusted comment: " + c.comment + "\n";
    std::string transcript = Transcript(checked);
    size_t at = transcript.find(line);
    // Must be an ASSERT: erase() with npos as its position would throw. Only the first occurrence
    // is erased, so a line printed twice would still fail the comparison below.
    ASSERT_NE(at, std::string::npos) << transcript;
    transcript.erase(at, line.size());
    EXPECT_EQ(transcript, Transcript(plain));
    EXPECT_EQ(checked.exitStatus, plain.exitStatus);
    EXPECT_EQ(PanelText(keyed), PanelText(unkeyed));
    EXPECT_EQ(ToolsCalled(keyed), ToolsCalled(unkeyed));
    EXPECT_EQ(LedLevel(keyed), LedLevel(unkeyed));
    EXPECT_EQ(RebootFlag(keyed), RebootFlag(unkeyed));
    EXPECT_TRUE(SameDevices(ReadDevices(keyed), ReadDevices(unkeyed)));
    // The package was written at all: the new versions are in the record.
    EXPECT_EQ(ReadVersions(keyed), (Versions{1, 2, 1, 1, 1, 2, 2, 2}));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SignedPackageAccepted,
    testing::Values(AcceptCase{"field_demo_key", "0", "demo", "release 2"},
                    AcceptCase{"factory_demo_key", "1", "demo", "factory 2"},
                    AcceptCase{"rotated_key_non_ascii_comment", "0", "demo-next",
                               "Auslieferung 2 \xC3\xBC \xE2\x9C\x93"}),
    [](const testing::TestParamInfo<AcceptCase>& info) { return std::string(info.param.name); });

// ---- Refused ----

struct RefuseCase {
    const char* name;
    std::string factoryMode;
    // Makes the card's package or signature bad; the package is signed by the
    // demo key before.
    std::function<void(const Board&)> spoil;
    // The console's last line, and the reason on the panel.
    std::function<std::string()> line;
    // The short wording on the panel, without the full stop, which the test adds: "no signature"
    // is looked for as "Update refused: no signature." and the restart advice.
    std::string screenReason;
    // Set when the package has to change during the run, which `spoil` cannot do because it
    // finishes before the updater starts.
    bool growWhileRead = false;
};

void PrintTo(const RefuseCase& c, std::ostream* os) {
    *os << c.name;
}

class SignedPackageRefused : public testing::TestWithParam<RefuseCase> {};

std::string LastLine(const std::string& text) {
    std::vector<std::string> lines = SplitLines(text);
    return lines.empty() ? "" : lines.back();
}

TEST_P(SignedPackageRefused, TouchesNothingAndEndsWithoutReboot) {
    const RefuseCase& c = GetParam();
    Board board;
    WriteBuiltinVersions(board, kOnes);
    WritePackage(board, kPackage);
    Sign(board);
    c.spoil(board);
    // Taken after `spoil`, so that the comparison at the end covers the updater's run alone. The
    // reboot flag is likewise compared with its earlier value, not with a fixed one.
    const Devices before = ReadDevices(board);
    const std::string rebootFlag = RebootFlag(board);

    std::vector<std::string> env;
    // Names the package for the preload library handed over in the call below; the growth needs
    // both.
    if (c.growWhileRead) env.push_back("INKFLASH_GROW_ON_READ=/update.img");
    ProcessResult result =
        RunUpdaterBuild(board, KeyedUpdaterPath(), {c.factoryMode, kPackageOnCard}, env,
                        c.growWhileRead ? INKFLASH_GROW_PRELOAD : "");

    EXPECT_EQ(result.exitStatus, 1) << result.Describe() << "\n" << result.err;
    EXPECT_EQ(LastLine(result.out), "package refused: " + c.line());
    const std::string panel = PanelText(board);
    EXPECT_NE(panel.find("Update refused: " + c.screenReason + ".\nRemove the card and restart.\n"),
              std::string::npos)
        << panel;
    // An empty list rules out mbr as well as reboot, which matters for the factory row. That row
    // also expects LED level 5, where a completed factory run ends at 3.
    EXPECT_EQ(ToolsCalled(board), std::vector<std::string>{});
    EXPECT_EQ(LedLevel(board), "5\n");
    EXPECT_EQ(RebootFlag(board), rebootFlag);
    EXPECT_TRUE(SameDevices(ReadDevices(board), before));
}

const std::string kPackageFile = kPackageOnCard;

// The header, then a descriptor and the data of each section.
int64_t PackageBytes() {
    // Must equal the real file length, since the growth case prints it. The four images add up to
    // 700 + 4000 + 513 + 300000 = 305213 bytes, plus the header and four descriptors.
    int64_t bytes = kPackageHeaderSize;
    for (const Section& s : kPackage) bytes += kSectionDescriptorSize + s.size;
    return bytes;
}

// `rest` brings its own leading space, because nothing is put between the path and it.
std::string SignatureFileLine(const std::string& rest) {
    return "signature file " + kSignature + rest;
}

// Names the demo key in each row that uses it, even where another key made the signature, because
// the key ID stored in the file is still the demo key's.
std::string BadSignatureLine() {
    return "signature of key " + DemoKeyId("demo") + " does not match " + kPackageFile;
}

std::string MalformedLine(const std::string& why) {
    return SignatureFileLine(" is malformed: " + why);
}

// Also the answer to the file cut at 100 bytes: 74 bytes take 100 base64 characters, so with the
// untrusted comment in front the cut comes before the signature line ends.
const char* const kFourLines =
    "expected four lines: untrusted comment, signature, trusted comment, global signature";

INSTANTIATE_TEST_SUITE_P(
    Rows, SignedPackageRefused,
    testing::Values(
        RefuseCase{"no_signature", "0",
                   [](const Board& b) { std::remove(b.Path(kSignature).c_str()); },
                   [] { return "no signature file " + kSignature; }, "no signature"},
        RefuseCase{"signature_is_a_folder", "0",
                   [](const Board& b) {
                       // The file has to go first, as mkdir fails on a path that exists.
                       std::remove(b.Path(kSignature).c_str());
                       ASSERT_EQ(mkdir(b.Path(kSignature).c_str(), 0755), 0);
                   },
                   [] { return SignatureFileLine(" cannot be read: not a regular file"); },
                   "unreadable signature"},
        RefuseCase{"empty_signature", "0", [](const Board& b) { b.Write(kSignature, ""); },
                   [] { return MalformedLine(kFourLines); }, "damaged signature"},
        RefuseCase{"truncated_signature", "0",
                   [](const Board& b) { b.Write(kSignature, b.Read(kSignature).substr(0, 100)); },
                   [] { return MalformedLine(kFourLines); }, "damaged signature"},
        RefuseCase{"base64_garbage", "0",
                   [](const Board& b) {
                       // The other three lines stay, so the line count is right and the check
                       // reaches the base64 decoding.
                       EditSignatureLine(b, 1, [](std::string) { return "RUS%%%not*base64%%%"; });
                   },
                   [] { return MalformedLine("the signature line is not base64 of 74 bytes"); },
                   "damaged signature"},
        RefuseCase{"one_mib_of_junk", "0",
                   [](const Board& b) { b.Write(kSignature, std::string(1 << 20, 'J')); },
                   [] { return SignatureFileLine(" is larger than 16384 bytes"); },
                   "damaged signature"},
        RefuseCase{
            "untrusted_key", "0",
            [](const Board& b) {
                Sign(b, {"stranger", "x", false});
            },
            [] { return "signed by key " + DemoKeyId("stranger") + ", which is not trusted"; },
            "unknown key"},
        RefuseCase{"flipped_package_byte", "0",
                   [](const Board& b) {
                       std::string bytes = b.Read(kPackageOnCard);
                       // The length is unchanged, so only the content can give the change away.
                       b.Write(kPackageOnCard, FlipByte(bytes, bytes.size() / 2));
                   },
                   BadSignatureLine, "bad signature"},
        RefuseCase{"flipped_signature_byte", "0",
                   [](const Board& b) {
                       EditSignatureLine(b, 1, [](std::string line) {
                           // The decoded line holds 2 bytes of algorithm, 8 of key ID and 64 of
                           // signature. Byte 40 lies in the signature (10 to 73), so the key is
                           // still found and the verification itself fails.
                           return Base64Encode(FlipByte(Base64Decode(line), 40));
                       });
                   },
                   BadSignatureLine, "bad signature"},
        RefuseCase{"changed_trusted_comment", "0",
                   [](const Board& b) {
                       EditSignatureLine(b, 2, [](std::string line) { return line + "!"; });
                   },
                   [] {
                       return "trusted comment of " + kSignature + " is not the one key " +
                              DemoKeyId("demo") + " signed";
                   },
                   "bad signature"},
        RefuseCase{"legacy_form", "0",
                   [](const Board& b) {
                       // The key is the accepted demo key, so the form is the only ground for
                       // refusal.
                       Sign(b, {"demo", "x", true});
                   },
                   [] {
                       return SignatureFileLine(
                           " has the legacy form (over the whole file), which needs the file "
                           "in memory; sign with the default (prehashed) form");
                   },
                   "old signature form"},
        // A trusted key's ID over the stranger's signature.
        RefuseCase{"trusted_id_other_signature", "0",
                   [](const Board& b) {
                       // Read before signing again, which replaces the file holding the demo key's
                       // ID. Bytes 2 to 9 are then exchanged for it at equal length, so the line
                       // still decodes to 74 bytes.
                       const std::string trustedId =
                           Base64Decode(SplitLines(b.Read(kSignature))[1]).substr(2, 8);
                       Sign(b, {"stranger", "inkflash test package", false});
                       EditSignatureLine(b, 1, [&](std::string line) {
                           return Base64Encode(Base64Decode(line).replace(2, 8, trustedId));
                       });
                   },
                   BadSignatureLine, "bad signature"},
        RefuseCase{"package_grows_while_read", "0", [](const Board&) {},
                   [] {
                       // The preload appends 4096 bytes at the first read.
                       const int64_t size = PackageBytes();
                       // The second number shows that reading goes on to the actual end of the
                       // file, past the size taken at the start.
                       return kPackageFile + " changed size while it was read (" +
                              std::to_string(size) + " bytes at the start, " +
                              std::to_string(size + 4096) + " read)";
                   },
                   "package changed", true},
        RefuseCase{"factory_unsigned_nothing_partitioned", "1",
                   [](const Board& b) { std::remove(b.Path(kSignature).c_str()); },
                   [] { return "no signature file " + kSignature; }, "no signature"}),
    [](const testing::TestParamInfo<RefuseCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace inkflash::test
