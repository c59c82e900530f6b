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

Bytes LE32(int32_t value) {
    const std::string bytes = inkflash::test::LittleEndian32(value);
    return Bytes(bytes.begin(), bytes.end());
}

// A header written raw, for values the writer refuses.
Bytes RawHeader(int32_t extraSize) {
    Bytes bytes(36, 0);
    const Bytes size = LE32(extraSize);
    bytes.insert(bytes.end(), size.begin(), size.end());
    return bytes;
}

std::string WritePackage(const TempDir& dir, const Bytes& bytes) {
    const std::string path = dir / "p.pkg";
    inkflash::test::WriteFile(path, std::string(bytes.begin(), bytes.end()));
    return path;
}

// fs, an unknown word, boot, an empty kn, two logos, two trailing bytes.
Bytes MixedPackage() {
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

TEST(List, ShowsEverySectionAndWhatTheUpdaterTakes) {
    TempDir dir;
    const std::string path = WritePackage(dir, MixedPackage());
    const ToolResult result = RunTool({"list", path});
    EXPECT_EQ(result.status, inkpkg::kExitOk);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, path + R"(: 121 bytes, extraSize 4
  #    position  kind  tag          version       size  data offset
  1          44  fs    66 73 00 00        8          5           56
  -          61  -     78 79 00 ff  matches no tag, passed over
  2          65  boot  62 6f 6f 74        1          3           77
  3          80  kn    6b 6e 31 32        6          0           92
  4          92  logo  6c 6f 67 6f        7          1          104
  5         105  logo  6c 6f 67 6f       70          2          117
index ends at 119: end of file
the updater takes:
  boot  section 2: version 1, 3 bytes at 77
  hard  nothing (no section)
  oem   nothing (no section)
  rckn  nothing (no section)
  rcfs  nothing (no section)
  kn    section 3: version 6, 0 bytes at 92 (no data)
  logo  section 5: version 70, 2 bytes at 117
  fs    section 1: version 8, 5 bytes at 56
sha256 of the data:
  1  fs    2271036338a04b3fef3bcd6361a992b1a5b12c89811d937ff9ad1204cd038f54
  2  boot  b361d0f9a938a2bb4fbdc9c21dc5a859788041b0040919d8a811c1888184f4df
  3  kn    e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855
  4  logo  67586e98fad27da0b9968bc039a1ef34c939b9b8e523a8bef89d478608c5ecf6
  5  logo  2ecd8a6b7d2845546659ad4cf443533cf921b19dc81fa83934e83821b4dfdcb7
)");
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
    EXPECT_EQ(inkflash::test::WithoutOrigin(result.out),
              "{\n  \"formatVersion\": 1,\n  \"package\": \"" + path + R"(",
  "length": 60,
  "headerComplete": true,
  "extraSize": 0,
  "looksLikePackage": true,
  "wordsPassedOver": 1,
  "wordsNotListed": 0,
  "entries": [
    {
      "type": "word",
      "position": 40,
      "word": "626f6f00"
    },
    {
      "type": "section",
      "position": 44,
      "tag": "6f656d00",
      "number": 1,
      "kind": "oem",
      "version": -2,
      "size": 4,
      "dataOffset": 56,
      "sha256": "5614b0d22e6983436009c96c6965892040e3360e5fdef0a4428cd9ad6f112066"
    }
  ],
  "end": {
    "reason": "end of file",
    "position": 60
  },
  "taken": {
    "boot": null,
    "hard": null,
    "oem": {
      "section": 1,
      "version": -2,
      "size": 4,
      "dataOffset": 56,
      "hasData": true
    },
    "rckn": null,
    "rcfs": null,
    "kn": null,
    "logo": null,
    "fs": null
  }
}
)");
}

struct CheckCase {
    const char* name;
    PackageRecipe recipe;
    size_t cutTo;                       // 0: the whole package
    std::vector<std::string> findings;  // the lines after "PKG: "
};

class CheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckTest, ReportsEachFinding) {
    const CheckCase& c = GetParam();
    Bytes bytes = inkflash::test::BuildPackage(c.recipe);
    if (c.cutTo > 0) bytes.resize(c.cutTo);
    TempDir dir;
    const std::string path = WritePackage(dir, bytes);
    const ToolResult result = RunTool({"check", path});
    std::string expected;
    for (const std::string& line : c.findings) expected += path + ": " + line + "\n";
    if (c.findings.empty()) expected = path + ": clean\n";
    // The digests that follow are checked on their own.
    EXPECT_EQ(inkflash::test::WithoutDigests(result.out), expected);
    EXPECT_EQ(result.status, c.findings.empty() ? inkpkg::kExitOk : inkpkg::kExitFindings);
    EXPECT_EQ(result.err, "");
}

const CheckCase kCheckCases[] = {
    {"Clean",
     [](PackageWriter& w) {
         Header(w, 8);
         AddSection(w, {ModuleKind::Boot, 1, 287744});
         AddSection(w, {ModuleKind::OEMInfo, 2, 1536});
         AddSection(w, {ModuleKind::Kernel, 3, 0});
     },
     0,
     {}},
    {"HeaderMissing",
     [](PackageWriter& w) { Raw(w, Bytes(39, 1)); },
     0,
     {"no package header: the file has 39 bytes, the header 40"}},
    {"EmptyFile",
     [](PackageWriter&) {},
     0,
     {"no package header: the file has 0 bytes, the header 40"}},
    {"HeaderOnly",
     [](PackageWriter& w) { Header(w); },
     0,
     {"the file has no section that the updater reads: nothing would be written"}},
    {"ExtensionCutShort",
     [](PackageWriter& w) { Header(w, 100); },
     90,
     {"the header extension (extraSize 100) runs past the end of the file at 90"}},
    {"NegativeExtraSize",
     [](PackageWriter& w) { Raw(w, RawHeader(-4)); },
     0,
     {"the header's extraSize is negative (-4): the updater reads no section"}},
    {"ExtensionPast2GiB",
     [](PackageWriter& w) { Raw(w, RawHeader(INT32_MAX - 39)); },
     0,
     {"what begins at 40 reaches past 2 GiB, where package offsets end; the updater reads "
      "nothing from there on"}},
    {"NegativeSize",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::Boot, 1, 4});
         Raw(w, Descriptor("rckn", 1, -5));
     },
     0,
     {"the rckn section at 56 has a negative size (-5): the updater ignores it and everything "
      "after it"}},
    {"DescriptorCutShort",
     [](PackageWriter& w) {
         Header(w);
         Raw(w, Descriptor("hard", 1, 0));
     },
     47,
     {"the hard section at 40 is cut short inside its version or size: the file ends at 47"}},
    {"DataCutShort",
     [](PackageWriter& w) {
         Header(w);
         Raw(w, Descriptor("fs\0\0", 2, 100));
         Raw(w, Bytes(10, 7));
     },
     0,
     {"the fs\\x00\\x00 section at 40 is cut short: size 100 but only 10 bytes follow; the "
      "updater ignores it and everything after it"}},
    {"UnknownWords",
     [](PackageWriter& w) {
         Header(w);
         Raw(w, {'b', 'o', 'o', 0});
         AddSection(w, {ModuleKind::Boot, 1, 2});
         Raw(w, {'r', 'c', 'k', 0});
     },
     0,
     {"the word 62 6f 6f 00 (\"boo\\x00\") at 40 matches no tag; the updater passes over it",
      "the word 72 63 6b 00 (\"rck\\x00\") at 58 matches no tag; the updater passes over it"}},
    {"RepeatedKinds",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::Logo, 1, 1});
         AddSection(w, {ModuleKind::Logo, 2, 1});
         AddSection(w, {ModuleKind::Logo, 3, 1});
     },
     0,
     {"section 2 (logo, at 53) repeats section 1 (logo, at 40); the updater takes only "
      "section 3",
      "section 3 (logo, at 66) repeats section 1 (logo, at 40); the updater takes only "
      "section 3"}},
    {"TrailingBytes",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::Kernel, 1, 2});
         Raw(w, {1, 2, 3});
     },
     0,
     {"3 bytes after the last section at 54 are ignored by the updater"}},
    {"BootPastTheEnd",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::Boot, 1, 287745});
     },
     0,
     {"the boot image of section 1 (boot, at 40) has 287745 bytes, 1 more than its room of "
      "287744: it would run past the end of the eMMC"}},
    {"HardInfoIntoBoot",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::HardInfo, 1, 762881});
     },
     0,
     {"the hard info image of section 1 (hard, at 40) has 762881 bytes, 1 more than its room "
      "of 762880: it would run into the boot place"}},
    {"OEMInfoOverTheVersionRecord",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::OEMInfo, 1, 1537});
     },
     0,
     {"the OEM info image of section 1 (oem, at 40) has 1537 bytes: it covers the version "
      "record's sector (2053 sectors before the end)"}},
    {"OEMInfoIntoHardInfo",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::OEMInfo, 1, 2049});
     },
     0,
     {"the OEM info image of section 1 (oem, at 40) has 2049 bytes, 1 more than its room of "
      "2048: it would run into the hard info place",
      "the OEM info image of section 1 (oem, at 40) has 2049 bytes: it covers the version "
      "record's sector (2053 sectors before the end)"}},
    {"RecKernelIntoTheInfoBlock",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::RecKernel, 1, 4 * 1048576 + 100});
     },
     0,
     {"the recovery kernel image of section 1 (rckn, at 40) has 4194404 bytes, 100 more than "
      "its room of 4194304: it would run into the OEM info place (the info block)"}},
    {"LogoOverEverything",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::Logo, 1, 24121345});
     },
     0,
     {"the logo image of section 1 (logo, at 40) has 24121345 bytes, 22024193 more than its "
      "room of 2097152: it would run into the kernel place, the recovery file system place, "
      "the recovery kernel place, the OEM info place (the info block), the hard info place and "
      "the boot place and past the end of the eMMC",
      "the logo image of section 1 (logo, at 40) has 24121345 bytes: it covers the version "
      "record's sector (2053 sectors before the end)"}},
    // Only the section the updater takes is measured against its room.
    {"OnlyTheTakenSectionIsMeasured",
     [](PackageWriter& w) {
         Header(w);
         AddSection(w, {ModuleKind::Boot, 1, 300000});
         AddSection(w, {ModuleKind::Boot, 2, 10});
     },
     0,
     {"section 2 (boot, at 300052) repeats section 1 (boot, at 40); the updater takes only "
      "section 2"}},
};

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
    EXPECT_EQ(inkflash::test::WithoutOrigin(result.out),
              "{\n  \"formatVersion\": 1,\n  \"package\": \"" + path + R"(",
  "clean": false,
  "findings": [
    {
      "code": "unknown-word",
      "message": "the word 7a 7a 7a 7a (\"zzzz\") at 40 matches no tag; the updater passes over it",
      "position": 40
    },
    {
      "code": "negative-size",
      "message": "the boot section at 44 has a negative size (-1): the updater ignores it and everything after it",
      "position": 44
    }
  ],
  "counts": {
    "unknown-word": 1,
    "negative-size": 1
  },
  "sections": [],
  "signatures": []
}
)");
    // A header alone is no package the updater takes anything from.
    const ToolResult headerOnly = RunTool({"check", "--json", WritePackage(dir, RawHeader(0))});
    EXPECT_EQ(headerOnly.status, inkpkg::kExitFindings);
    EXPECT_EQ(inkflash::test::WithoutOrigin(headerOnly.out),
              "{\n  \"formatVersion\": 1,\n  \"package\": \"" + path +
                  "\",\n  \"clean\": false,\n  \"findings\": [\n    {\n      \"code\": "
                  "\"no-section\",\n      \"message\": \"the file has no section that the "
                  "updater reads: nothing would be written\",\n      \"position\": -1\n    }\n  "
                  "],\n  \"counts\": {\n    \"no-section\": 1\n  },\n  \"sections\": [],\n  "
                  "\"signatures\": []\n}\n");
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
        EXPECT_EQ(text.substr(text.find("sha256 of")), lines);
    }
    const auto list = tools::Json::parse(RunTool({"list", "--json", path}).out);
    EXPECT_EQ(list["entries"][0]["sha256"], abc);
    EXPECT_EQ(list["entries"][1]["sha256"], empty);
    const auto check = tools::Json::parse(RunTool({"check", "--json", path}).out);
    EXPECT_EQ(check["sections"][0],
              tools::Json::parse(R"({"number": 1, "kind": "boot", "position": 40, "sha256": ")" +
                                 abc + "\"}"));
    EXPECT_EQ(check["sections"][1]["sha256"], empty);
}

TEST(ListAndCheck, NameAPackageThatCannotBeRead) {
    TempDir dir;
    for (const char* command : {"list", "check"}) {
        const ToolResult missing = RunTool({command, dir / "none.pkg"});
        EXPECT_EQ(missing.status, inkpkg::kExitFailure);
        EXPECT_EQ(missing.err,
                  "inkpkg: " + dir / "none.pkg" + ": cannot open: No such file or directory\n");
        const ToolResult folder = RunTool({command, dir.Path()});
        EXPECT_EQ(folder.status, inkpkg::kExitFailure);
        EXPECT_EQ(folder.err, "inkpkg: " + dir.Path() + ": not a regular file\n");
    }
}

}  // namespace
