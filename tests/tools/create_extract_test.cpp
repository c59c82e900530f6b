// inkpkg create and extract: packages made from flags and from manifests,
// byte for byte as the package writer builds them, the images given back
// unchanged, and every refusal naming the file and the reason.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "package/UpdatePackageInfoGetter.h"
#include "tests/common/PackageBuilder.h"
#include "tests/common/TestTranscript.h"
#include "tests/tools/ToolTestSupport.h"
#include "tools/inkpkg/Cli.h"
#include "tools/inkpkg/Manifest.h"

namespace {

using inkflash::Info;
using inkflash::ModuleKind;
using inkflash::PackageWriter;
using inkflash::test::ReadFile;
using inkflash::test::RunTool;
using inkflash::test::TempDir;
using inkflash::test::ToolResult;
using inkflash::test::WriteFile;

// An image is described by its size alone; its bytes are made anew by ImageBytes wherever they are
// needed, so the test cases stay short.
struct Image {
    ModuleKind kind;
    int32_t version;
    size_t size;
};

// The seed comes from the kind, so images of different kinds differ even at equal size, and a
// section written under the wrong kind shows. The tests count on Noise giving the same bytes for
// the same size and seed, since input file, expected package and extracted file are each compared
// through a separate call.
std::string ImageBytes(const Image& image) {
    return inkflash::test::Noise(image.size, static_cast<unsigned>(image.kind) + 1);
}

// One file per kind, such as boot.bin for the boot image. Two images of one kind in a case would
// overwrite each other here.
std::string FileOf(const TempDir& dir, const Image& image) {
    return dir / (std::string(Info(image.kind).tag) + ".bin");
}

// The package the writer makes from the same images, in module order.
std::string ExpectedPackage(std::vector<Image> images, const std::string& header,
                            const std::string& extra) {
    // The vector is a copy, so sorting it leaves the caller's flag order alone. Kinds must not
    // repeat within a case, because std::sort does not keep equal elements in their given order.
    std::sort(images.begin(), images.end(),
              [](const Image& a, const Image& b) { return a.kind < b.kind; });
    const auto bytes = inkflash::test::BuildPackage([&](PackageWriter& writer) {
        // A null body tells the writer that no header was given; an empty string's data pointer
        // would not be null.
        const auto* body =
            header.empty() ? nullptr : reinterpret_cast<const unsigned char*>(header.data());
        EXPECT_TRUE(writer.WriteHeader(body, static_cast<int32_t>(extra.size()), extra.data()));
        for (const Image& image : images) {
            const std::string data = ImageBytes(image);
            EXPECT_TRUE(writer.AddSection(image.kind, image.version, data.data(),
                                          static_cast<int32_t>(data.size())));
        }
    });
    return std::string(bytes.begin(), bytes.end());
}

// One package to make, by flags and by manifest. An extraSize of 0 means that no extension is
// named at all, neither as --extra nor in the manifest, and longNames switches both from the short
// tag to inkpkg::LongName.
struct CreateCase {
    const char* name;
    std::vector<Image> images;  // in the order the flags are given
    const char* sectionCount;   // as create's last line counts them
    bool header;
    size_t extraSize;
    bool longNames;
};

// Holds the input files of one case in a folder of its own. SetUp writes the files, then FlagArgs
// and Manifest describe the same package in two ways, which is what lets the tests expect
// identical bytes from both. A new field in CreateCase has to be carried into both, and into
// ExpectedPackage.
class CreateTest : public ::testing::TestWithParam<CreateCase> {
  protected:
    void SetUp() override {
        const CreateCase& c = GetParam();
        for (const Image& image : c.images) WriteFile(FileOf(m_dir, image), ImageBytes(image));
        // 36 bytes is the one length that create accepts for a header file; the refusal test below
        // tries 35.
        if (c.header) m_header = inkflash::test::Noise(36, 99);
        m_extra = inkflash::test::Noise(c.extraSize, 98);
        // Both files are written even when they are empty, but the arguments and the manifest name
        // them only if the case asks for them.
        WriteFile(m_dir / "header.bin", m_header);
        WriteFile(m_dir / "extra.bin", m_extra);
    }

    // Keeps the order of c.images, so a case can give flags out of module order. A boot image of
    // version 3 becomes "--boot" and "DIR/boot.bin:3"; a negative version gives
    // "boot.bin:-2147483648", with the sign behind the colon.
    std::vector<std::string> FlagArgs(const std::string& output) const {
        const CreateCase& c = GetParam();
        std::vector<std::string> args = {"create", "-o", output};
        for (const Image& image : c.images) {
            const auto& kind = Info(image.kind);
            args.push_back(std::string("--") + (c.longNames ? inkpkg::LongName(kind) : kind.tag));
            args.push_back(FileOf(m_dir, image) + ":" + std::to_string(image.version));
        }
        if (c.header) args.insert(args.end(), {"--header", m_dir / "header.bin"});
        if (c.extraSize > 0) args.insert(args.end(), {"--extra", m_dir / "extra.bin"});
        return args;
    }

    // Relative paths, so the manifest's folder is what they are taken from.
    std::string Manifest() const {
        const CreateCase& c = GetParam();
        std::string text = "# made by the test\n";
        // The [package] section appears only when it has a key to hold, so a case with neither
        // header nor extension also tests a manifest without that section.
        if (c.header || c.extraSize > 0) text += "[package]\n";
        if (c.header) text += "header = header.bin\n";
        if (c.extraSize > 0) text += "extra = extra.bin\n";
        for (const Image& image : c.images) {
            const auto& kind = Info(image.kind);
            // The file name uses the tag even when the section has the long name, because FileOf
            // named the file by its tag.
            text += std::string("\n[") + (c.longNames ? inkpkg::LongName(kind) : kind.tag) +
                    "]\nfile = " + kind.tag + ".bin\nversion = " + std::to_string(image.version) +
                    "\n";
        }
        return text;
    }

    TempDir m_dir;
    std::string m_header;
    std::string m_extra;
};

TEST_P(CreateTest, FlagsAndManifestMakeTheWritersPackage) {
    const CreateCase& c = GetParam();
    // Built by the package writer directly, without the tool, so an error in create cannot slip
    // into the expected bytes too.
    const std::string expected = ExpectedPackage(c.images, m_header, m_extra);

    const ToolResult byFlags = RunTool(FlagArgs(m_dir / "flags.pkg"));
    ASSERT_EQ(byFlags.status, inkpkg::kExitOk) << byFlags.err;
    EXPECT_EQ(byFlags.out, "wrote " + m_dir / "flags.pkg" + ": " + std::to_string(expected.size()) +
                               " bytes, " + c.sectionCount + "\n");
    EXPECT_EQ(ReadFile(m_dir / "flags.pkg"), expected);

    // The manifest must lie in m_dir, beside the images, for its relative file names to be found.
    WriteFile(m_dir / "inkpkg.ini", Manifest());
    const ToolResult byManifest =
        RunTool({"create", "-o", m_dir / "manifest.pkg", "-m", m_dir / "inkpkg.ini"});
    ASSERT_EQ(byManifest.status, inkpkg::kExitOk) << byManifest.err;
    EXPECT_EQ(ReadFile(m_dir / "manifest.pkg"), expected);
}

TEST_P(CreateTest, ExtractGivesBackEveryImage) {
    const CreateCase& c = GetParam();
    ASSERT_EQ(RunTool(FlagArgs(m_dir / "p.pkg")).status, inkpkg::kExitOk);
    for (const Image& image : c.images) {
        // The .out ending keeps the extracted file apart from the .bin input that create read.
        const std::string out = m_dir / (std::string(Info(image.kind).tag) + ".out");
        const ToolResult result =
            RunTool({"extract", m_dir / "p.pkg", Info(image.kind).tag, "-o", out});
        ASSERT_EQ(result.status, inkpkg::kExitOk) << result.err;
        EXPECT_EQ(ReadFile(out), ImageBytes(image)) << Info(image.kind).tag;
    }
    // --all writes a manifest that makes the same package again.
    const ToolResult all = RunTool({"extract", m_dir / "p.pkg", "--all", m_dir / "all"});
    ASSERT_EQ(all.status, inkpkg::kExitOk) << all.err;
    for (const Image& image : c.images) {
        // --all names its files by tag with .img, unlike the .bin inputs.
        EXPECT_EQ(ReadFile(m_dir / "all" + "/" + Info(image.kind).tag + ".img"), ImageBytes(image));
    }
    // The manifest is read from inside the extracted folder, so the names in it must lead to the
    // .img files there. The package made from it then has to match in header, extension, versions
    // and section order, not just in image data.
    ASSERT_EQ(RunTool({"create", "-o", m_dir / "again.pkg", "-m", m_dir / "all/inkpkg.ini"}).status,
              inkpkg::kExitOk);
    EXPECT_EQ(ReadFile(m_dir / "again.pkg"), ReadFile(m_dir / "p.pkg"));
}

// The updater's own reader finds each image at the offset list prints.
TEST_P(CreateTest, TheReaderIndexesWhatListPrints) {
    const CreateCase& c = GetParam();
    ASSERT_EQ(RunTool(FlagArgs(m_dir / "p.pkg")).status, inkpkg::kExitOk);
    const ToolResult list = RunTool({"list", "--json", m_dir / "p.pkg"});
    ASSERT_EQ(list.status, inkpkg::kExitOk);

    // The reader works on an open stream, which has to stay open until the slots have been checked
    // and is closed at the end of the test.
    FILE* stream = std::fopen((m_dir / "p.pkg").c_str(), "r+");
    ASSERT_NE(stream, nullptr);
    UpdatePackageInfoGetter reader;
    {
        // The inner block limits the capture to Init, so it is over before any expectation reports
        // a failure.
        inkflash::test::StdoutCapture quiet;
        reader.Init(stream);
    }
    const std::string package = ReadFile(m_dir / "p.pkg");
    for (const Image& image : c.images) {
        const auto& slot = reader.Slot(image.kind);
        EXPECT_EQ(slot.version, image.version);
        // The size is asserted before the bytes are compared: a wrong size makes a long and
        // useless difference in the output.
        ASSERT_EQ(slot.size, static_cast<int32_t>(image.size));
        EXPECT_EQ(package.substr(static_cast<size_t>(slot.offset), image.size), ImageBytes(image));
        // The text matches the JSON layout exactly, with the line break and six spaces, so a
        // change to the indentation of list --json breaks this search.
        const std::string entry =
            std::string("\"") + Info(image.kind).tag + "\": {\n      \"section\": ";
        // If the entry is missing, find gives npos and substr throws std::out_of_range, which
        // fails the test at this point.
        const std::string listed = list.out.substr(list.out.find(entry));
        // The comma ends the number: without it, an offset of 12 would also be found in 128.
        EXPECT_NE(listed.find("\"dataOffset\": " + std::to_string(slot.offset) + ","),
                  std::string::npos)
            << Info(image.kind).tag;
    }
    std::fclose(stream);
}

// The sizes sit on and beside round values: 512 and 513, 4096, 262145 (256 KiB and one byte), and
// the extremes 1 and 0. The versions include -1 and both ends of the 32-bit range. The section
// counts are written out by hand because create prints "1 section" but "8 sections". The case
// names become part of the test names, so they may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Packages, CreateTest,
    ::testing::Values(
        CreateCase{"OneImage", {{ModuleKind::Boot, 3, 1000}}, "1 section", false, 0, false},
        CreateCase{"EveryKindWithHeaderAndExtension",
                   {{ModuleKind::Boot, 1, 512},
                    {ModuleKind::HardInfo, 2, 513},
                    {ModuleKind::OEMInfo, 3, 68},
                    {ModuleKind::RecKernel, 4, 4096},
                    {ModuleKind::RecFileSystem, 5, 7},
                    {ModuleKind::Kernel, 6, 300},
                    {ModuleKind::Logo, 7, 1},
                    {ModuleKind::FileSystem, 8, 262145}},
                   "8 sections",
                   true,
                   16,
                   false},
        CreateCase{"FlagsOutOfOrderGoInModuleOrder",
                   {{ModuleKind::FileSystem, -1, 100},
                    {ModuleKind::Kernel, INT32_MAX, 200},
                    {ModuleKind::Boot, INT32_MIN, 300}},
                   "3 sections",
                   false,
                   3,
                   false},
        CreateCase{"LongNamesAndAnEmptyImage",
                   {{ModuleKind::RecKernel, 9, 0}, {ModuleKind::FileSystem, 10, 50}},
                   "2 sections",
                   true,
                   0,
                   true}),
    [](const auto& info) { return info.param.name; });

// No file is left behind by a refused create: neither the package nor the
// temporary file it is written to.
std::vector<std::string> FilesIn(const std::string& folder) {
    // A folder that cannot be opened gives an empty list, as an empty folder does. The names are
    // sorted because readdir returns them in no fixed order, and two listings are compared with
    // ==.
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    if (dir != nullptr) closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Create, RefusesWhatThePackageCannotHold) {
    TempDir dir;
    WriteFile(dir / "a.bin", "data");
    WriteFile(dir / "header35.bin", std::string(35, 'h'));
    // INT32_MAX + 1 is 2147483648, the first size that no longer fits the size field. The cast
    // comes before the addition, which would overflow in plain int.
    inkflash::test::MakeSparseFile(dir / "huge.bin", uint64_t(INT32_MAX) + 1);
    // Each half fits its size field, but two of them make 2147483648 bytes, and with 64 more for
    // the rest of the package the total is the 2147483712 in the message below.
    inkflash::test::MakeSparseFile(dir / "half.bin", uint64_t(1) << 30);
    WriteFile(dir / "twice.ini", "[kn]\nfile=a.bin\nversion=1\n[kernel]\nfile=a.bin\nversion=2\n");
    WriteFile(dir / "empty.ini", "# nothing yet\n");
    const std::string out = dir / "out.pkg";
    // args follow "create -o OUT", and err leaves out the "inkpkg: " in front and the newline
    // behind. The messages use the short flag name: the row that gives --kernel expects --kn.
    struct Row {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"--boot", dir / "missing.bin:1"},
         dir / "missing.bin" + ": cannot open: No such file or directory"},
        {{"--boot", dir.Path() + ":1"}, dir.Path() + ": not a regular file"},
        {{"--boot", dir / "a.bin:x1"},
         "--boot " + dir / "a.bin:x1" + ": version \"x1\" is not a 32-bit integer"},
        {{"--kernel", dir / "a.bin:2147483648"},
         "--kn " + dir / "a.bin:2147483648" + ": version \"2147483648\" is not a 32-bit integer"},
        {{"--boot", dir / "a.bin"}, "--boot " + dir / "a.bin" + ": expected FILE:VERSION"},
        {{"--boot", dir / "a.bin:1", "--header", dir / "header35.bin"},
         dir / "header35.bin" + ": has 35 bytes; the header's uninterpreted part has exactly 36"},
        {{"--fs", dir / "huge.bin:1"},
         dir / "huge.bin" +
             ": the file system image has 2147483648 bytes; its size field holds at most "
             "2147483647"},
        {{"--extra", dir / "huge.bin", "--boot", dir / "a.bin:1"},
         dir / "huge.bin" +
             ": the header extension has 2147483648 bytes; its size field holds at most "
             "2147483647"},
        {{"--rcfs", dir / "half.bin:1", "--fs", dir / "half.bin:2"},
         out + ": the package would have 2147483712 bytes, past the 2 GiB its offsets reach"},
        {{"--header", dir / "header35.bin"},
         out + ": no image given; give one with a kind flag (--boot FILE:VERSION, --kn "
               "FILE:VERSION, ...) or a manifest (-m MANIFEST)"},
        {{"-m", dir / "empty.ini"},
         dir / "empty.ini" +
             ": the manifest names no image; give each one a section, such as [boot] with file "
             "= FILE and version = N"},
        {{"-m", dir.Path()},
         dir.Path() + ": is a folder; -m takes the manifest file (such as " + dir / "inkpkg.ini)"},
        {{"-m", dir / "twice.ini"}, dir / "twice.ini" + ":4: section [kernel] appears twice"},
        {{"-m", dir / "none.ini"}, dir / "none.ini" + ": cannot open: No such file or directory"},
    };
    // Taken after the inputs are written and before the first run, so out.pkg or a leftover
    // temporary file shows up as an extra name. The list is compared after each row, which ties a
    // leftover to the row that made it.
    const std::vector<std::string> before = FilesIn(dir.Path());
    for (const Row& row : rows) {
        std::vector<std::string> args = {"create", "-o", out};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const ToolResult result = RunTool(args);
        EXPECT_EQ(result.status, inkpkg::kExitFailure) << row.err;
        EXPECT_EQ(result.err, "inkpkg: " + row.err + "\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(FilesIn(dir.Path()), before) << row.err;
    }
    // The output's folder is missing, so this run cannot share the rows' output path. The message
    // must name the package that was asked for, even though create writes to a temporary file
    // first.
    const ToolResult noFolder =
        RunTool({"create", "-o", dir / "no/such.pkg", "--boot", dir / "a.bin:1"});
    EXPECT_EQ(noFolder.status, inkpkg::kExitFailure);
    EXPECT_EQ(noFolder.err,
              "inkpkg: " + dir / "no/such.pkg" + ": cannot create: No such file or directory\n");
}

TEST(Create, UsageErrorsAreRefusedBeforeAnythingRuns) {
    TempDir dir;
    WriteFile(dir / "a.bin", "data");
    WriteFile(dir / "m.ini", "[boot]\nfile=a.bin\nversion=1\n");
    const struct Row {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"create", "--boot", dir / "a.bin:1"}, "missing --output PKG"},
        {{"create", "-o", dir / "p.pkg", "-m", dir / "m.ini", "--kn", dir / "a.bin:1"},
         "--manifest and --kn cannot be given together"},
        {{"create", "-o", dir / "p.pkg", "--boot", dir / "a.bin:1", "--boot", dir / "a.bin:2"},
         "--boot is given 2 times; give it once"},
        {{"create", "-o", dir / "p.pkg", "--bootloader", dir / "a.bin:1"},
         "unknown option --bootloader"},
        {{"create", "-o", dir / "p.pkg", "--boot", dir / "a.bin:1", dir / "a.bin"},
         "unexpected argument " + dir / "a.bin"},
    };
    for (const Row& row : rows) {
        const ToolResult result = RunTool(row.args);
        EXPECT_EQ(result.status, inkpkg::kExitFailure) << row.args.back();
        // Usage errors carry the command, "inkpkg: create: ", while the refusals in the test above
        // have only "inkpkg: ".
        EXPECT_EQ(result.err, "inkpkg: create: " + row.err + "\n") << row.args.back();
    }
    // p.pkg is missing from the list: none of the rows may get as far as writing it.
    EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{"a.bin", "m.ini"}));
}

// Large images show a progress line on a terminal; small ones and pipes none.
TEST(Create, ShowsProgressForLargeImagesOnATerminal) {
    TempDir dir;
    // 9 << 20 is 9437184 bytes, exactly 9 MiB, which gives the round "9 of 9 MiB" expected below.
    // The boot image has five bytes and must stay without a progress line.
    const std::string large = inkflash::test::Noise(9 << 20, 5);
    WriteFile(dir / "fs.bin", large);
    WriteFile(dir / "boot.bin", "small");
    // Run twice over the same output.
    const std::vector<std::string> args = {"create", "--force",          "-o",   dir / "p.pkg",
                                           "--boot", dir / "boot.bin:1", "--fs", dir / "fs.bin:2"};
    // The second argument makes the tool treat its error stream as a terminal; the run further
    // down leaves it out.
    const ToolResult terminal = RunTool(args, true);
    ASSERT_EQ(terminal.status, inkpkg::kExitOk) << terminal.err;
    EXPECT_EQ(terminal.err.find("inkpkg: boot"), std::string::npos);
    // The last match has to start exactly its own length before the end, so the 100% line is the
    // final output and nothing follows its newline.
    EXPECT_EQ(terminal.err.rfind("\rinkpkg: fs 100% (9 of 9 MiB)\n"),
              terminal.err.size() - std::strlen("\rinkpkg: fs 100% (9 of 9 MiB)\n"));
    const std::string first = "\rinkpkg: fs 0% (0 of 9 MiB)\r";
    // Progress starts at 0% as the very first output. The carriage return at the end, in place of
    // a newline, lets the next line overwrite it.
    EXPECT_EQ(terminal.err.substr(0, first.size()), first);
    const std::string package = ReadFile(dir / "p.pkg");
    // The file system goes last in module order, so its data is the tail of the package.
    EXPECT_EQ(package.substr(package.size() - large.size()), large);

    // Same arguments and same output file: --force is what allows the second run to replace the
    // package.
    const ToolResult pipe = RunTool(args);
    ASSERT_EQ(pipe.status, inkpkg::kExitOk);
    EXPECT_EQ(pipe.err, "");
    EXPECT_EQ(ReadFile(dir / "p.pkg"), package);
}

TEST(Extract, TakesTheLastSectionOfAKindAndNamesWhatIsMissing) {
    TempDir dir;
    // Built with the writer itself, because create refuses a kind that is given twice.
    const auto bytes = inkflash::test::BuildPackage([](PackageWriter& writer) {
        inkflash::test::Header(writer);
        inkflash::test::AddSection(writer, {ModuleKind::Logo, 1, 10});
        // Four bytes that belong to no section. Extract has to get past them to the second logo,
        // and they do not count in the numbering: that logo is reported as section 2.
        inkflash::test::Raw(writer, {'x', 'x', 'x', 'x'});
        inkflash::test::AddSection(writer, {ModuleKind::Logo, 2, 20});
    });
    WriteFile(dir / "p.pkg", std::string(bytes.begin(), bytes.end()));
    const ToolResult result = RunTool({"extract", dir / "p.pkg", "logo", "-o", dir / "logo.img"});
    ASSERT_EQ(result.status, inkpkg::kExitOk) << result.err;
    EXPECT_EQ(result.out, "wrote " + dir / "logo.img" + ": 20 bytes, section 2, version 2\n");
    // The second logo is the last thing written, so its 20 bytes are the end of the package.
    EXPECT_EQ(ReadFile(dir / "logo.img"), std::string(bytes.end() - 20, bytes.end()));

    // A kind the package lacks, a misspelt kind, a package that does not exist, and --all aimed at
    // a path that is already a file.
    EXPECT_TRUE(inkflash::test::MatchesToolGolden(
        "extract-refusals.txt",
        inkflash::test::Transcript({{"extract", dir / "p.pkg", "boot", "-o", dir / "b.img"},
                                    {"extract", dir / "p.pkg", "bot", "-o", dir / "b.img"},
                                    {"extract", dir / "none.pkg", "boot", "-o", dir / "b.img"},
                                    {"extract", dir / "p.pkg", "--all", dir / "p.pkg"}}),
        dir));
    // No b.img may remain from the refused runs.
    EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{"logo.img", "p.pkg"}));
}

}  // namespace
