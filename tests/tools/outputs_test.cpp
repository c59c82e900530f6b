// What create and extract may write over: an existing file only with
// --force, and never one of the command's own inputs, under any name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/tools/ToolTestSupport.h"
#include "tools/inkpkg/Cli.h"

namespace {

using inkflash::test::ReadFile;
using inkflash::test::RunTool;
using inkflash::test::TempDir;
using inkflash::test::WriteFile;

// Each test gets a fresh folder with a package built from boot.bin at version 3, a second name for
// the image and one for the package, a file that belongs to neither, and a folder that already
// holds a boot.img.
class OutputsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WriteFile(m_dir / "boot.bin", "boot image");
        WriteFile(m_dir / "other.bin", "someone's file");
        WriteFile(m_dir / "m.ini", "[boot]\nfile = boot.bin\nversion = 3\n");
        ASSERT_EQ(RunTool({"create", "-o", m_dir / "p.pkg", "--boot", m_dir / "boot.bin:3"}).status,
                  inkpkg::kExitOk);
        // A hard link has no target to resolve, so comparing resolved paths wouldn't show that the
        // two names are one file; the tool has to compare the files themselves.
        ASSERT_EQ(link((m_dir / "boot.bin").c_str(), (m_dir / "boot-link.bin").c_str()), 0);
        // A relative target is resolved from the folder of the link, so the bare name leads to the
        // p.pkg beside it whatever the working directory is.
        ASSERT_EQ(symlink("p.pkg", (m_dir / "p-link.pkg").c_str()), 0);
        ASSERT_EQ(mkdir((m_dir / "all").c_str(), 0777), 0);
        // An older file there, a package itself.
        WriteFile(m_dir / "all/boot.img", ReadFile(m_dir / "p.pkg"));
    }

    // Every file of the folder and its contents, to see that nothing changed.
    std::string Snapshot() const {
        std::string all;
        // The two links are left out because the files they lead to, boot.bin and p.pkg, are in
        // the list. A file added to SetUp has to be added here to be watched.
        for (const char* name : {"boot.bin", "other.bin", "m.ini", "p.pkg", "all/boot.img"}) {
            all += std::string(name) + "=" + ReadFile(m_dir / name) + "\n";
        }
        return all;
    }

    TempDir m_dir;
};

// The command lines that destroyed their inputs, and their neighbours.
TEST_F(OutputsTest, RefusesAnExistingOutputAndNeverWritesOverAnInput) {
    const std::string d = m_dir.Path() + "/";
    // The rows also fix which message wins. Writing to boot.bin without --force gets the one about
    // inputs, not the advice to give --force, which wouldn't help there. The links get a message
    // that names both files, and a folder is refused with or without --force.
    struct Row {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"create", "-o", d + "boot.bin", "--boot", d + "boot.bin:3"},
         "inkpkg: " + d +
             "boot.bin: is also an input of the command; it is never written over, "
             "even with --force\n"},
        {{"create", "--force", "-o", d + "boot.bin", "--boot", d + "boot.bin:3"},
         "inkpkg: " + d +
             "boot.bin: is also an input of the command; it is never written over, "
             "even with --force\n"},
        {{"create", "--force", "-o", d + "boot-link.bin", "--boot", d + "boot.bin:3"},
         "inkpkg: " + d + "boot-link.bin: is the same file as the input " + d +
             "boot.bin; it is never written over, even with --force\n"},
        {{"create", "--force", "-o", d + "m.ini", "-m", d + "m.ini"},
         "inkpkg: " + d +
             "m.ini: is also an input of the command; it is never written over, "
             "even with --force\n"},
        {{"create", "-o", d + "other.bin", "--boot", d + "boot.bin:3"},
         "inkpkg: " + d + "other.bin: exists; give --force to replace it\n"},
        {{"extract", d + "p.pkg", "boot", "-o", d + "other.bin"},
         "inkpkg: " + d + "other.bin: exists; give --force to replace it\n"},
        {{"extract", "--force", d + "p.pkg", "boot", "-o", d + "all"},
         "inkpkg: " + d + "all: is a folder; give the name of a file to write (" + d +
             "all/NAME)\n"},
        {{"extract", d + "p.pkg", "boot", "-o", d + "all/"},
         "inkpkg: " + d + "all/: is a folder; give the name of a file to write (" + d +
             "all/NAME)\n"},
        {{"extract", "--force", d + "p.pkg", "boot", "-o", d + "p.pkg"},
         "inkpkg: " + d +
             "p.pkg: is also an input of the command; it is never written over, "
             "even with --force\n"},
        {{"extract", "--force", d + "p-link.pkg", "boot", "-o", d + "p.pkg"},
         "inkpkg: " + d + "p.pkg: is the same file as the input " + d +
             "p-link.pkg; it is never written over, even with --force\n"},
        {{"extract", d + "p.pkg", "--all", d + "all"},
         "inkpkg: " + d + "all/boot.img: exists; give --force to replace it\n"},
        {{"extract", "--force", d + "all/boot.img", "--all", d + "all"},
         "inkpkg: " + d +
             "all/boot.img: is also an input of the command; it is never written "
             "over, even with --force\n"},
    };
    // One snapshot serves for all rows, because a refused command must leave the folder as it was.
    // It is compared after each row, so a failure names the command that changed something.
    const std::string before = Snapshot();
    for (const Row& row : rows) {
        const inkflash::test::ToolResult result = RunTool(row.args);
        EXPECT_EQ(result.status, inkpkg::kExitFailure) << ::testing::PrintToString(row.args);
        EXPECT_EQ(result.err, row.err);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(Snapshot(), before) << ::testing::PrintToString(row.args);
    }
}

TEST_F(OutputsTest, ForceReplacesAFileThatIsNoInput) {
    const std::string d = m_dir.Path() + "/";
    // Read before the rows run, so that the end of the test can tell whether p.pkg, an input of
    // two of them, has kept its bytes.
    const std::string package = ReadFile(d + "p.pkg");
    const std::vector<std::vector<std::string>> rows = {
        {"create", "--force", "-o", d + "other.bin", "--boot", d + "boot.bin:3"},
        {"extract", "--force", d + "p.pkg", "boot", "-o", d + "all/boot.img"},
        {"extract", "--force", d + "p.pkg", "--all", d + "all"},
    };
    for (const auto& args : rows) {
        const inkflash::test::ToolResult result = RunTool(args);
        EXPECT_EQ(result.status, inkpkg::kExitOk) << ::testing::PrintToString(args) << result.err;
    }
    // other.bin was made from the same image and version as p.pkg, so it must equal it byte for
    // byte. all/boot.img began as a copy of the package, so finding the image in it proves that it
    // was replaced.
    EXPECT_EQ(ReadFile(d + "other.bin"), package);
    EXPECT_EQ(ReadFile(d + "all/boot.img"), "boot image");
    EXPECT_EQ(ReadFile(d + "p.pkg"), package);
    EXPECT_EQ(ReadFile(d + "boot.bin"), "boot image");
}

// Refused before anything is written: no file of an --all is left half done.
TEST_F(OutputsTest, ExtractAllWritesNothingWhenOneFileIsRefused) {
    const std::string d = m_dir.Path() + "/";
    // The header file holds 36 bytes; the other four of the 40 are the extension size, which is
    // not part of it.
    WriteFile(d + "h.bin", std::string(36, 'h'));
    ASSERT_EQ(
        RunTool({"create", "-o", d + "h.pkg", "--header", d + "h.bin", "--boot", d + "boot.bin:3"})
            .status,
        inkpkg::kExitOk);
    // Without --force the existing all/boot.img stops the command. The two files looked for below
    // are other outputs of --all, so their absence shows that the targets were checked before the
    // first write.
    EXPECT_EQ(RunTool({"extract", d + "h.pkg", "--all", d + "all"}).status, inkpkg::kExitFailure);
    struct stat st {};
    EXPECT_NE(stat((d + "all/header.bin").c_str(), &st), 0);
    EXPECT_NE(stat((d + "all/inkpkg.ini").c_str(), &st), 0);
}

// "-" is standard input for list, check and info, and standard output for
// create -o and extract -o, as if the file had been named; anywhere else it is
// refused by name, and no file named "-" appears.
TEST_F(OutputsTest, DashIsStandardInputOrOutputWhereTaken) {
    const std::string package = m_dir / "p.pkg";
    const std::string packageBytes = ReadFile(package);
    const std::string image = m_dir / "emmc.img";
    // The size is 67108864 bytes, or 64 MiB. A sparse file takes little room on disk, but ReadFile
    // below brings all of it into memory to be fed to info.
    inkflash::test::MakeSparseFile(image, uint64_t(64) << 20);
    const std::string imageBytes = ReadFile(image);
    // Puts the dash in place of every mention of the path. Searching from the start each time
    // comes to an end because the dash can't contain the path again.
    const auto named = [](std::string text, const std::string& path) {
        for (size_t at; (at = text.find(path)) != std::string::npos;)
            text.replace(at, path.size(), "-");
        return text;
    };
    // The same command with the file named: what "-" must give, by name "-".
    struct Same {
        std::vector<std::string> dash;
        std::vector<std::string> file;
        // Both fields below are references, so the strings given to them must outlive the rows;
        // they are locals declared above.
        const std::string& input;
        const std::string& path;
    } same[] = {
        {{"list", "-"}, {"list", package}, packageBytes, package},
        {{"list", "--json", "-"}, {"list", "--json", package}, packageBytes, package},
        {{"check", "-"}, {"check", package}, packageBytes, package},
        {{"info", "-"}, {"info", image}, imageBytes, image},
    };
    for (const Same& row : same) {
        const std::string command = inkflash::host::CommandLine(row.dash);
        const auto dash = inkflash::test::RunToolWithInput(row.dash, row.input);
        const auto file = RunTool(row.file);
        EXPECT_EQ(dash.status, inkpkg::kExitOk) << command << ": " << dash.err;
        EXPECT_EQ(inkflash::test::WithoutOrigin(dash.out),
                  named(inkflash::test::WithoutOrigin(file.out), row.path))
            << command;
    }
    const auto extracted = RunTool({"extract", package, "boot", "-o", "-"});
    EXPECT_EQ(extracted.status, inkpkg::kExitOk) << extracted.err;
    EXPECT_EQ(extracted.out, "boot image");
    // The report goes to the error stream, since standard output carries the file itself and a
    // line of text would end up in it.
    EXPECT_EQ(extracted.err, "wrote -: 10 bytes, section 1, version 3\n");
    const auto created = RunTool({"create", "-o", "-", "--boot", m_dir / "boot.bin:3"});
    EXPECT_EQ(created.status, inkpkg::kExitOk) << created.err;
    EXPECT_EQ(created.out, packageBytes);
    // 40 bytes of header, 12 of descriptor and 10 of image make 62.
    EXPECT_EQ(created.err, "wrote -: 62 bytes, 1 section\n");

    const std::string refused = "standard input is read only by list, check and info; give a file";
    // Most rows share the text in `refused`. The other three are uses of the dash that can't work:
    // check reads standard input, but --key needs files beside a named package; --all writes a
    // folder and standard output holds one file; create --json would mix its report with the
    // package.
    const struct Refusal {
        std::vector<std::string> args;
        std::string err;
    } refusals[] = {
        {{"plan", "-", image}, "inkpkg: plan: - for PKG: " + refused},
        {{"plan", package, "-"}, "inkpkg: plan: - for DEVICE: " + refused},
        {{"verify", "-", "-P", "RWQ"}, "inkpkg: verify: - for PKG: " + refused},
        {{"verify", package, "-p", "-"}, "inkpkg: verify: - for -p: " + refused},
        {{"blocks", "-"}, "inkpkg: blocks: - for PKG: " + refused},
        {{"extract", "-", "boot", "-o", m_dir / "x"}, "inkpkg: extract: - for PKG: " + refused},
        {{"create", "-o", m_dir / "x", "--boot", "-:1"}, "inkpkg: --boot -:1: " + refused},
        {{"create", "-o", m_dir / "x", "-m", "-"}, "inkpkg: create: - for -m: " + refused},
        {{"create", "-o", m_dir / "x", "--boot", m_dir / "boot.bin:1", "--extra", "-"},
         "inkpkg: create: - for --extra: " + refused},
        {{"check", "-", "--key", m_dir / "k.pub"},
         "inkpkg: check: --key checks the signature files beside the package's file; give its "
         "name, not -"},
        {{"check", package, "--key", "-"}, "inkpkg: check: - for --key: " + refused},
        {{"extract", package, "--all", "-"},
         "inkpkg: extract: --all -: standard output holds one file, not a folder; give --all DIR"},
        {{"create", "--json", "-o", "-", "--boot", m_dir / "boot.bin:1"},
         "inkpkg: create: -o - writes the file to standard output, where --json goes; give -o a "
         "file name"},
    };
    for (const Refusal& row : refusals) {
        const std::string command = inkflash::host::CommandLine(row.args);
        // A whole package waits on standard input, so a command that read it after all wouldn't
        // fail merely for lack of data.
        const auto result = inkflash::test::RunToolWithInput(row.args, packageBytes);
        EXPECT_EQ(result.status, inkpkg::kExitFailure) << command;
        EXPECT_EQ(result.err, row.err + "\n") << command;
        EXPECT_EQ(result.out, "") << command;
        // The bare name is looked up in the working directory, where a tool that took the dash for
        // a file name would create it.
        EXPECT_FALSE(inkflash::test::Exists("-")) << command;
        EXPECT_FALSE(inkflash::test::Exists(m_dir / "x")) << command;
    }
}

}  // namespace
