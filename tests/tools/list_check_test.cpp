// inkpkg list and check on small crafted packages, built with the real
// package writer; the raw writes craft the odd words and bad descriptors.
#include <gtest/gtest.h>

#include "tests/common/PackageBuilder.h"
#include "tests/tools/ToolTestSupport.h"
#include "tools/common/Json.h"
#include "tools/inkpkg/Cli.h"

namespace {

using inkflash::ModuleKind;
using inkflash::PackageWriter;
using inkflash::test::AddSection;
using inkflash::test::Bytes;
using inkflash::test::Descriptor;
using inkflash::test::Header;
using inkflash::test::PackageRecipe;
using inkflash::test::Raw;
using inkflash::test::RunTool;
using inkflash::test::TaggedSection;
using inkflash::test::TempDir;
using inkflash::test::ToolResult;

// A negative value comes out in two's complement, so LE32(-4) gives fc ff ff ff; RawHeader relies
// on this for sizes below zero.
Bytes LE32(int32_t value) {
    const std::string bytes = inkflash::test::LittleEndian32(value);
    return Bytes(bytes.begin(), bytes.end());
}

// A header written raw, for values the writer refuses.
Bytes RawHeader(int32_t extraSize) {
    // The size field follows 36 other bytes, which makes a header of 40 bytes; with extraSize 0
    // the first descriptor can start at offset 40.
    Bytes bytes(36, 0);
    const Bytes size = LE32(extraSize);
    bytes.insert(bytes.end(), size.begin(), size.end());
    return bytes;
}

std::string WritePackage(const TempDir& dir, const Bytes& bytes) {
    const std::string path = dir / "p.pkg";
    // Building the string from a range keeps the zero bytes; a conversion from a char pointer
    // would stop at the first one, inside the header.
    inkflash::test::WriteFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
}

// fs, an unknown word, boot, an empty kn, two logos, two trailing bytes.
Bytes MixedPackage() {
    // The 4-byte extension puts the fs descriptor at 44 and its 5 bytes of data at 56, so the
    // unknown word starts at 61 and boot at 65. Sections follow each other without padding, so a
    // reader can't count on offsets that are multiples of four.
    return inkflash::test::BuildPackage([](PackageWriter& writer) {
        Header(writer, 4);
        AddSection(writer, {ModuleKind::FileSystem, 8, 5});
        Raw(writer, {'x', 'y', 0, 0xff});
        AddSection(writer, {ModuleKind::Boot, 1, 3});
        TaggedSection(writer, "kn12", 6, 0);
        AddSection(writer, {ModuleKind::Logo, 7, 1});
        TaggedSection(writer, "logo", 70, 2);
        Raw(writer, {'a', 'b'});
    });
}

// Unknown words and trailing bytes don't make list fail: it still returns kExitOk with an empty
// error stream, while check returns kExitFindings for them (UnknownWords, TrailingBytes).
TEST(List, ShowsEverySectionAndWhatTheUpdaterTakes) {
    TempDir dir;
    const std::string path = WritePackage(dir, MixedPackage());
    const ToolResult result = RunTool({"list", path});
    EXPECT_EQ(result.status, inkpkg::kExitOk);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(inkflash::test::MatchesToolGolden("list-mixed.txt", result.out, dir));
}

TEST(List, PrintsJson) {
    TempDir dir;
    const Bytes bytes = inkflash::test::BuildPackage([](PackageWriter& writer) {
        Header(writer);
        Raw(writer, {'b', 'o', 'o', 0});
        AddSection(writer, {ModuleKind::OEMInfo, -2, 4});
    });
    const std::string path = WritePackage(dir, bytes);
    const ToolResult result = RunTool({"list", "--json", path});
    EXPECT_EQ(result.status, inkpkg::kExitOk);
    EXPECT_TRUE(inkflash::test::MatchesToolGolden("list.json", result.out, dir));
}

// The recipe builds the bytes, cutTo shortens them and clean picks the expected exit status. The
// name is used for the test and for the golden file, so renaming a row means renaming its file
// too.
struct CheckCase {
    const char* name;
    PackageRecipe recipe;
    // A cut must be shorter than the built package, because resize would pad a short one with
    // zeros. EmptyFile gets its length of 0 from a recipe that writes nothing.
    size_t cutTo;  // 0: the whole package
    bool clean;    // its findings are in golden/check-NAME.txt
};

class CheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckTest, ReportsEachFinding) {
    const CheckCase& c = GetParam();
    Bytes bytes = inkflash::test::BuildPackage(c.recipe);
    if (c.cutTo > 0) bytes.resize(c.cutTo);
    TempDir dir;
    const std::string path = WritePackage(dir, bytes);
    const ToolResult result = RunTool({"check", path});
    EXPECT_TRUE(inkflash::test::MatchesToolGolden(std::string("check-") + c.name + ".txt",
                                                  result.out, dir));
    // Even a badly broken package gives kExitFindings and an empty error stream, because the tool
    // could read the file and has something to report about it.
    EXPECT_EQ(result.status, c.clean ? inkpkg::kExitOk : inkpkg::kExitFindings);
    EXPECT_EQ(result.err, "");
}

// Several rows work on the 40-byte header. HeaderMissing is one byte short of it.
// ExtensionCutShort keeps 90 of 140 bytes, so 50 of the 100 announced. ExtensionPast2GiB announces
// 2147483608 bytes, which with the header makes 2147483648, one more than an int32_t holds.
const CheckCase kCheckCases[] = {
    {"Clean",
     [](PackageWriter& w) {
         Header(w, 8);
         // This boot size passes, and BootPastTheEnd adds one byte to it and gets a finding, so
         // the two rows pin the limit. The 1536 bytes of OEMInfo below pair with the 1537 of
         // OEMInfoOverTheVersionRecord in the same way.
         AddSection(w, {ModuleKind::Boot, 1, 287744});
         AddSection(w, {ModuleKind::OEMInfo, 2, 1536});
         AddSection(w, {ModuleKind::Kernel, 3, 0});
     },
     0, true},
    {"HeaderMissing", [](PackageWriter& w) { Raw(w, Bytes(39, 1)); }, 0, false},
    {"EmptyFile", [](PackageWriter&) {}, 0, false},
    {"HeaderOnly", [](PackageWriter& w) { Header(w); }, 0, false},
    {"ExtensionCutShort", [](PackageWriter& w) { Header(w, 100); }, 90, false},
    {"NegativeExtraSize", [](PackageWriter& w) { Raw(w, RawHeader(-4)); }, 0, false},
    {"ExtensionPast2GiB", [](PackageWriter& w) { Raw(w, RawHeader(INT32_MAX - 39)); }, 0, false},
    {"NegativeSize",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::Boot, 1, 4});
         // A size of -5 read as unsigned would be 4294967291, and added to a position as it is it
         // would lead backwards, so the sign has to be noticed before the size is used.
         Raw(w, Descriptor("rckn", 1, -5));
     },
     0, false},
    {"DescriptorCutShort",
     [](PackageWriter& w) {
         Header(w);
         // Uncut, this is 52 bytes: 40 of header and 12 of descriptor. The cut at 47 leaves the
         // tag and three bytes of the version, so the kind is known but the size isn't.
         Raw(w, Descriptor("hard", 1, 0));
     },
     47, false},
    {"DataCutShort",
     [](PackageWriter& w) {
         Header(w);
         Raw(w, Descriptor("fs\0\0", 2, 100));
         Raw(w, Bytes(10, 7));
     },
     0, false},
    {"UnknownWords",
     [](PackageWriter& w) {
         Header(w);
         // An unknown word is passed over four bytes at a time, which is how the boot section at
         // 44 is still found. The second one ends the file, with no version or size behind it.
         Raw(w, {'b', 'o', 'o', 0});
         AddSection(w, {ModuleKind::Boot, 1, 2});
         Raw(w, {'r', 'c', 'k', 0});
     },
     0, false},
    {"RepeatedKinds",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::Logo, 1, 1});
         AddSection(w, {ModuleKind::Logo, 2, 1});
         AddSection(w, {ModuleKind::Logo, 3, 1});
     },
     0, false},
    {"TrailingBytes",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::Kernel, 1, 2});
         // Three bytes are the longest remainder that can't hold another four-byte word.
         Raw(w, {1, 2, 3});
     },
     0, false},
    {"BootPastTheEnd",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::Boot, 1, 287745});
     },
     0, false},
    {"HardInfoIntoBoot",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::HardInfo, 1, 762881});
     },
     0, false},
    {"OEMInfoOverTheVersionRecord",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::OEMInfo, 1, 1537});
     },
     0, false},
    {"OEMInfoIntoHardInfo",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::OEMInfo, 1, 2049});
     },
     0, false},
    {"RecKernelIntoTheInfoBlock",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::RecKernel, 1, 4 * 1048576 + 100});
     },
     0, false},
    {"LogoOverEverything",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::Logo, 1, 24121345});
     },
     0, false},
    // Only the section the updater takes is measured against its room.
    {"OnlyTheTakenSectionIsMeasured",
     [](PackageWriter& w) {
         Header(w);
         // Of the two sections this one alone is over the 287744 bytes that pass in Clean, so the
         // output tells which of them was measured.
         AddSection(w, {ModuleKind::Boot, 1, 300000});
         AddSection(w, {ModuleKind::Boot, 2, 10});
     },
     0, false},
};

// gtest accepts only letters, digits and underscores in these names and wants each name once, so a
// row can't be called something with a dash or a space.
INSTANTIATE_TEST_SUITE_P(Packages, CheckTest, ::testing::ValuesIn(kCheckCases),
                         [](const auto& info) { return info.param.name; });

TEST(Check, PrintsJson) {
    TempDir dir;
    const Bytes bytes = inkflash::test::BuildPackage([](PackageWriter& w) {
        Header(w);
        Raw(w, {'z', 'z', 'z', 'z'});
        Raw(w, Descriptor("boot", 1, -1));
    });
    const std::string path = WritePackage(dir, bytes);
    const ToolResult result = RunTool({"check", "--json", path});
    EXPECT_EQ(result.status, inkpkg::kExitFindings);
    EXPECT_TRUE(inkflash::test::MatchesToolGolden("check.json", result.out, dir));
    // A header alone is no package the updater takes anything from.
    const ToolResult headerOnly = RunTool({"check", "--json", WritePackage(dir, RawHeader(0))});
    EXPECT_EQ(headerOnly.status, inkpkg::kExitFindings);
    EXPECT_TRUE(inkflash::test::MatchesToolGolden("check-header-only.json", headerOnly.out, dir));
}

// Images whose SHA-256 everyone knows: "abc" and nothing.
TEST(ListAndCheck, ShowTheSha256OfEachSectionsData) {
    TempDir dir;
    inkflash::test::WriteFile(dir / "abc.bin", "abc");
    inkflash::test::WriteFile(dir / "empty.bin", "");
    const std::string path = dir / "p.pkg";
    ASSERT_EQ(
        RunTool({"create", "-o", path, "--boot", dir / "abc.bin:1", "--kn", dir / "empty.bin:2"})
            .status,
        inkpkg::kExitOk);
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const std::string lines =
        "sha256 of the data:\n  1  boot  " + abc + "\n  2  kn    " + empty + "\n";
    for (const char* command : {"list", "check"}) {
        SCOPED_TRACE(command);
        const std::string text = RunTool({command, path}).out;
        // The comparison runs to the end of the output, so the digests must be the last thing
        // either command prints. Without the heading, find gives npos and substr throws, which
        // fails the test as well.
        EXPECT_EQ(text.substr(text.find("sha256 of")), lines);
    }
    const auto list = tools::Json::parse(RunTool({"list", "--json", path}).out);
    EXPECT_EQ(list["entries"][0]["sha256"], abc);
    EXPECT_EQ(list["entries"][1]["sha256"], empty);
    const auto check = tools::Json::parse(RunTool({"check", "--json", path}).out);
    // Position 40 is that of the descriptor, right after the header; the data starts 12 bytes
    // later, at 52. The whole object is compared, so a field added to a section fails here.
    EXPECT_EQ(check["sections"][0],
              tools::Json::parse(R"({"number": 1, "kind": "boot", "position": 40, "sha256": ")" +
                                 abc + "\"}"));
    EXPECT_EQ(check["sections"][1]["sha256"], empty);
}

TEST(ListAndCheck, NameAPackageThatCannotBeRead) {
    TempDir dir;
    // Both commands meet a path that doesn't exist and a folder, which exists but can't be read as
    // a file.
    EXPECT_TRUE(
        inkflash::test::MatchesToolGolden("list-check-refusals.txt",
                                          inkflash::test::Transcript({{"list", dir / "none.pkg"},
                                                                      {"list", dir.Path()},
                                                                      {"check", dir / "none.pkg"},
                                                                      {"check", dir.Path()}}),
                                          dir));
}

}  // namespace
