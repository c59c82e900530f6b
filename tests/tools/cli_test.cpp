/*
 * Runs the inkpkg command line through RunTool and checks help, usage errors and the version line
 * by status and by what lands on each output stream. Help is searched for a few fixed words, while
 * the many usage errors are gathered into transcripts and compared with golden files. A change in
 * an error's wording therefore shows up as a golden difference, not as a failed string in this
 * code.
 */
#include "tools/inkpkg/Cli.h"

#include <gtest/gtest.h>

#include <regex>

#include "tests/support/ToolOutput.h"
#include "tests/tools/ToolTestSupport.h"

namespace {

using inkflash::test::RunTool;

TEST(Cli, EveryCommandHasHelp) {
    for (const char* command : {"create", "list", "check", "extract", "info", "plan"}) {
        const inkflash::test::ToolResult result = RunTool({command, "--help"});
        EXPECT_EQ(result.status, inkpkg::kExitOk) << command;
        EXPECT_NE(result.out.find(std::string("Usage: inkpkg ") + command), std::string::npos)
            << result.out;
        EXPECT_EQ(result.err, "");
    }
    const inkflash::test::ToolResult top = RunTool({"--help"});
    EXPECT_EQ(top.status, inkpkg::kExitOk);
    EXPECT_NE(top.out.find("Subcommands:"), std::string::npos);
}

// The files named exist, so only the usage can be what is refused.
TEST(Cli, UsageErrorsFailWithAReason) {
    inkflash::test::TempDir dir;
    inkflash::test::WriteFile(dir / "a.bin", "data");
    inkflash::test::WriteFile(dir / "a.img", std::string(1024, '\0'));
    inkflash::test::WriteFile(dir / "b.img", std::string(1024, '\0'));
    const std::string pkg = dir / "p.pkg";
    // The package has to be real: with p.pkg absent, a line such as "list p.pkg --verbose" could
    // fail for the file and hide a usage error that is no longer caught.
    ASSERT_EQ(RunTool({"create", "-o", pkg, "--boot", dir / "a.bin:1"}).status, inkpkg::kExitOk);
    const std::vector<std::vector<std::string>> commandLines = {
        {},
        {"unpack", pkg},
        {"list"},
        {"list", pkg, "--verbose"},
        {"list", pkg, dir / "a.img"},
        {"plan", pkg},
        {"plan", pkg, dir / "a.img", dir / "b.img"},
        {"check", pkg, dir / "a.img"},
        {"info", dir / "a.img", dir / "b.img"},
        {"extract", pkg},
        {"extract", pkg, "boot"},
        {"extract", pkg, "boot", "--all", dir / "out"},
        {"extract", pkg, "-o", dir / "x", "--all", dir / "out"},
        {"verify", pkg},
    };
    // The command lines carry paths under dir, so dir goes along to the comparison.
    EXPECT_TRUE(inkflash::test::MatchesToolGolden("inkpkg-usage-errors.txt",
                                                  inkflash::test::Transcript(commandLines), dir));
}

}  // namespace

namespace {

// The command lines seen going wrong, and what the tool now says.
TEST(Cli, UsageErrorsSayWhatIsWrongInTheToolsWords) {
    // This test creates none of the files named here, so a line that got past the usage check
    // would report something other than the golden text.
    const std::vector<std::vector<std::string>> commandLines = {
        {},
        {"unpack", "p.pkg"},
        {"lst", "p.pkg"},
        {"--jsn"},
        {"--json", "check", "p.pkg"},
        {"--force", "-o", "b.img", "extract", "p.pkg", "boot"},
        {"--json"},
        {"--verison", "list", "p.pkg"},
        {"create", "-o", "p.pkg", "--kernal", "zImage:3"},
        {"create", "-o", "p.pkg", "--boots=b:3"},
        {"create", "-o", "p.pkg", "--boot", "a:1", "--boot", "b:2"},
        {"create", "-o", "p.pkg", "--boot"},
        {"create", "--boot", "a:1"},
        {"create", "-o", "p.pkg", "-m", "m.ini", "--boot", "a:1"},
        {"list"},
        {"plan"},
        {"check", "--jsn", "p.pkg"},
        {"info", "a.img", "b.img"},
        {"extract", "p.pkg"},
        {"extract", "p.pkg", "boot", "--all", "dir"},
        {"help", "lst"},
    };
    EXPECT_TRUE(inkflash::test::MatchesToolGolden("tools", "inkpkg-usage-errors-in-words.txt",
                                                  inkflash::test::Transcript(commandLines)));
}

// `help` as a command shows what --help shows.
TEST(Cli, HelpCommandShowsTheHelp) {
    EXPECT_EQ(RunTool({"help"}).out, RunTool({"--help"}).out);
    for (const char* command : {"create", "list", "check", "extract", "info", "plan"}) {
        // The two spellings are compared with each other, so a change to a command's help needs no
        // edit here as long as both still show it.
        const inkflash::test::ToolResult help = RunTool({"help", command});
        EXPECT_EQ(help.status, inkpkg::kExitOk);
        EXPECT_EQ(help.out, RunTool({command, "--help"}).out) << command;
    }
}

TEST(Cli, VersionNamesTheProjectVersionAndTheCommit) {
    const inkflash::test::ToolResult result = RunTool({"--version"});
    EXPECT_EQ(result.status, inkpkg::kExitOk);
    // regex_match takes the whole output, final newline included, so nothing may come before or
    // after the line. "inkpkg 1.4 (commit unknown)" passes, "inkpkg 1.4.2 (commit unknown)" does
    // not, and "+changes" is accepted only behind 40 lowercase hex digits.
    const std::regex line(
        R"(inkpkg [0-9]+\.[0-9]+ \(commit ([0-9a-f]{40}(\+changes)?|unknown)\)\n)");
    EXPECT_TRUE(std::regex_match(result.out, line)) << result.out;
}

}  // namespace
