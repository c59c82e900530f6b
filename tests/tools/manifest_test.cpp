/*
 * Checks how inkpkg turns text from the command line and from manifests into package contents. The
 * tests go from small parts, such as a version number, an image flag or the name of a kind, to
 * whole manifests parsed from a string, and then to ReadManifest and the create command, which
 * need real files in a temporary folder. ErrorOf turns a thrown ToolError into its text, so a
 * refusal can be compared as a string; the long list of bad manifests goes to a golden file
 * instead.
 */
#include "tools/inkpkg/Manifest.h"

#include <gtest/gtest.h>

#include "tests/support/ToolOutput.h"
#include "tests/tools/ToolTestSupport.h"
#include "tools/inkpkg/ToolError.h"

namespace {

using inkpkg::ParseManifest;
using inkpkg::ToolError;

// The ToolError message `run` throws; "no error" when it throws none.
template <typename Run>
std::string ErrorOf(Run run) {
    // An exception of another type isn't caught here and fails the test in gtest, so it can't pass
    // for a proper refusal.
    try {
        run();
    } catch (const ToolError& e) {
        return e.what();
    }
    return "no error";
}

// The refused numbers start one past either end of the range. 4294967296 is 2 to the power of 32
// and would become 0 if it were cut to 32 bits; strtol on its own would skip the space in " 1" and
// stop quietly at the point in "1.5".
TEST(ParseVersion, TakesDecimalSigned32BitIntegersOnly) {
    struct Row {
        const char* text;
        bool ok;
        int32_t value;
    } rows[] = {
        {"0", true, 0},
        {"-1", true, -1},
        {"+7", true, 7},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        {"0007", true, 7},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"4294967296", false, 0},
        {"12345678901", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"1.5", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"0x10", false, 0},
        {"v3", false, 0},
    };
    for (const Row& row : rows) {
        int32_t value = 0;
        EXPECT_EQ(inkpkg::ParseVersion(row.text, value), row.ok) << row.text;
        if (row.ok) {
            EXPECT_EQ(value, row.value) << row.text;
        }
    }
}

TEST(ParseImageFlag, SplitsAtTheLastColon) {
    const auto& boot = inkflash::Info(inkflash::ModuleKind::Boot);
    const inkpkg::ImageSource image = inkpkg::ParseImageFlag(boot, "dir:with:colons/boot.img:-3");
    EXPECT_EQ(image.kind, &boot);
    EXPECT_EQ(image.file, "dir:with:colons/boot.img");
    EXPECT_EQ(image.version, -3);
    // A missing colon and an empty file name are errors of form, while an empty version gets the
    // message about the number, because the split itself worked.
    struct Row {
        const char* value;
        const char* message;
    } rows[] = {
        {"boot.img", "--boot boot.img: expected FILE:VERSION"},
        {":3", "--boot :3: expected FILE:VERSION"},
        {"boot.img:", "--boot boot.img:: version \"\" is not a 32-bit integer"},
        {"boot.img:three", "--boot boot.img:three: version \"three\" is not a 32-bit integer"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ErrorOf([&] { inkpkg::ParseImageFlag(boot, row.value); }), row.message);
    }
}

TEST(KindByToolName, TakesTagsAndLongNames) {
    for (const auto& kind : inkflash::kModuleKinds) {
        EXPECT_EQ(inkpkg::KindByToolName(kind.tag), &kind);
        EXPECT_EQ(inkpkg::KindByToolName(inkpkg::LongName(kind)), &kind);
    }
    EXPECT_EQ(inkpkg::LongName(inkflash::Info(inkflash::ModuleKind::OEMInfo)), "oem-info");
    EXPECT_EQ(inkpkg::KindByToolName("kernel"), &inkflash::Info(inkflash::ModuleKind::Kernel));
    // Names are matched whole and by case: "Boot" fails on its capital and "oemX" on the letter
    // after oem.
    EXPECT_EQ(inkpkg::KindByToolName("Boot"), nullptr);
    EXPECT_EQ(inkpkg::KindByToolName("oemX"), nullptr);
}

TEST(ParseManifest, ReadsEveryKindInModuleOrder) {
    const std::string text =
        "# a comment\r\n"
        "; another\n"
        "\n"
        "[fs]\n"
        "file = fs.img\n"
        "version = 8\n"
        "[ kernel ]\r\n"
        "  version=-6  \r\n"
        "  file  =  /abs/kn.img\r\n"
        "[boot]\n"
        "file = sub/boot image.img\n"
        "version = 1\n"
        "[package]\n"
        "header = header.bin\n"
        "extra = extra.bin\n";
    // The text has fs, kernel and boot in that order, and the images come back as boot, kn and fs.
    // Relative names get the base folder in front while /abs/kn.img stays as it is. Carriage
    // returns, spaces around names and values, and a version ahead of its file make no difference.
    const inkpkg::PackageContents contents = ParseManifest(text, "m.ini", "base");
    EXPECT_EQ(contents.headerFile, "base/header.bin");
    EXPECT_EQ(contents.extraFile, "base/extra.bin");
    ASSERT_EQ(contents.images.size(), 3u);
    EXPECT_STREQ(contents.images[0].kind->tag, "boot");
    EXPECT_EQ(contents.images[0].file, "base/sub/boot image.img");
    EXPECT_EQ(contents.images[0].version, 1);
    EXPECT_STREQ(contents.images[1].kind->tag, "kn");
    EXPECT_EQ(contents.images[1].file, "/abs/kn.img");
    EXPECT_EQ(contents.images[1].version, -6);
    EXPECT_STREQ(contents.images[2].kind->tag, "fs");
    EXPECT_EQ(contents.images[2].version, 8);

    // An empty base adds nothing, not even a slash, which would turn o into a file in the root
    // folder.
    const inkpkg::PackageContents here = ParseManifest("[oem]\nfile=o\nversion=2\n", "m.ini", "");
    EXPECT_EQ(here.images.at(0).file, "o");
    EXPECT_EQ(here.headerFile, "");
    EXPECT_EQ(here.extraFile, "");
}

TEST(ParseManifest, ErrorsNameTheLineAndTheReason) {
    // Each manifest as given, then the error it gets.
    const char* const manifests[] = {
        "[boot\nfile=a\n",
        "[kernal]\n",
        "\n[recovery-fs]\n",
        "file = a\n",
        "[boot]\nfile a\n",
        "[boot]\nfile=a\nversion=1\nsize=3\n",
        "[boot]\nfile=a\nfile=b\n",
        "[boot]\nversion=1\n",
        "[boot]\nfile=\nversion=1\n",
        "\n[logo]\nfile=a\n",
        "[logo]\nfile=a\nversion=1.5\n",
        "[logo]\nversion=99999999999\nfile=a\n",
        "[kn]\nfile=a\nversion=1\n[kernel]\n",
        "[package]\nheader=a\nheader=b\n",
        "[package]\nextra=\n",
        "[package]\nfile=a\n",
    };
    std::string errors;
    for (const char* text : manifests) {
        errors += std::string("--- m.ini\n") + text + "==> " +
                  ErrorOf([&] { ParseManifest(text, "m.ini", ""); }) + "\n";
    }
    EXPECT_TRUE(inkflash::test::MatchesToolGolden("tools", "manifest-errors.txt", errors));
}

// A file the manifest names but that cannot be read: the manifest's line first.
TEST(ReadManifest, AFileItCannotOpenNamesTheManifestAndTheLine) {
    inkflash::test::TempDir dir;
    inkflash::test::WriteFile(dir / "boot.img", "boot");
    struct Row {
        const char* text;
        std::string err;
    } rows[] = {
        {"[boot]\nfile = boot.img\nversion = 1\n\n[kn]\nversion = 2\nfile = zImage\n",
         "m.ini:7: " + dir / "zImage" + ": cannot open: No such file or directory"},
        {"[package]\nextra = none.bin\n[boot]\nfile = boot.img\nversion = 1\n",
         "m.ini:2: " + dir / "none.bin" + ": cannot open: No such file or directory"},
        {"[package]\n\nheader = none.bin\n[boot]\nfile = boot.img\nversion = 1\n",
         "m.ini:3: " + dir / "none.bin" + ": cannot open: No such file or directory"},
    };
    for (const Row& row : rows) {
        inkflash::test::WriteFile(dir / "m.ini", row.text);
        const auto result =
            inkflash::test::RunTool({"create", "-o", dir / "p.pkg", "-m", dir / "m.ini"});
        EXPECT_EQ(result.err, "inkpkg: " + dir / row.err + "\n") << row.text;
    }
}

TEST(ReadManifest, NamesAMissingManifest) {
    inkflash::test::TempDir dir;
    EXPECT_EQ(ErrorOf([&] { inkpkg::ReadManifest(dir / "none.ini"); }),
              dir / "none.ini" + ": cannot open: No such file or directory");
    inkflash::test::WriteFile(dir / "m.ini", "[rcfs]\nfile = r.img\nversion = 5\n");
    // r.img was not written, so this also shows that ReadManifest fills in the names without
    // needing the images to exist.
    EXPECT_EQ(inkpkg::ReadManifest(dir / "m.ini").images.at(0).file, dir / "r.img");
}

}  // namespace
