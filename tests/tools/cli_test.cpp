#include "tools/inkpkg/Cli.h"

#include <gtest/gtest.h>

#include <regex>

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
    const std::string commands = "create, list, check, verify, blocks, extract, info, plan, help";
    ASSERT_EQ(RunTool({"create", "-o", pkg, "--boot", dir / "a.bin:1"}).status, inkpkg::kExitOk);
    const struct Row {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{}, "no command given; the commands are " + commands},
        {{"unpack", pkg}, "unknown command unpack; the commands are " + commands},
        {{"list"}, "list: missing PKG"},
        {{"list", pkg, "--verbose"}, "list: unknown option --verbose"},
        {{"list", pkg, dir / "a.img"}, "list: unexpected argument " + dir / "a.img"},
        {{"plan", pkg}, "plan: missing DEVICE"},
        {{"plan", pkg, dir / "a.img", dir / "b.img"}, "plan: unexpected argument " + dir / "b.img"},
        {{"check", pkg, dir / "a.img"}, "check: unexpected argument " + dir / "a.img"},
        {{"info", dir / "a.img", dir / "b.img"}, "info: unexpected argument " + dir / "b.img"},
        {{"extract", pkg}, "extract: give KIND -o FILE, or --all DIR"},
        {{"extract", pkg, "boot"}, "extract: give KIND -o FILE, or --all DIR"},
        {{"extract", pkg, "boot", "--all", dir / "out"}, "extract: --all takes no KIND"},
        {{"extract", pkg, "-o", dir / "x", "--all", dir / "out"},
         "extract: --output and --all cannot be given together"},
        {{"verify", pkg}, "verify: give the public key: -p KEY.pub or -P KEY"},
    };
    for (const Row& row : rows) {
        const inkflash::test::ToolResult result = RunTool(row.args);
        EXPECT_EQ(result.status, inkpkg::kExitFailure) << ::testing::PrintToString(row.args);
        EXPECT_EQ(result.err, "inkpkg: " + row.err + "\n") << ::testing::PrintToString(row.args);
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace

namespace {

// The command lines seen going wrong, and what the tool now says.
TEST(Cli, UsageErrorsSayWhatIsWrongInTheToolsWords) {
    struct Row {
        std::vector<std::string> args;
        const char* err;
    } rows[] = {
        {{},
         "inkpkg: no command given; the commands are create, list, check, verify, blocks, extract, "
         "info, plan, help\n"},
        {{"unpack", "p.pkg"},
         "inkpkg: unknown command unpack; the commands are create, list, "
         "check, verify, blocks, extract, info, plan, help\n"},
        {{"lst", "p.pkg"}, "inkpkg: unknown command lst; did you mean list?\n"},
        {{"--jsn"}, "inkpkg: unknown option --jsn\n"},
        {{"--json", "check", "p.pkg"},
         "inkpkg: --json goes after the command: inkpkg check --json ...\n"},
        {{"--force", "-o", "b.img", "extract", "p.pkg", "boot"},
         "inkpkg: --force goes after the command: inkpkg extract --force ...\n"},
        {{"--json"}, "inkpkg: --json goes after the command: inkpkg COMMAND --json ...\n"},
        {{"--verison", "list", "p.pkg"},
         "inkpkg: unknown option --verison; did you mean --version?\n"},
        {{"create", "-o", "p.pkg", "--kernal", "zImage:3"},
         "inkpkg: create: unknown option --kernal; did you mean --kernel?\n"},
        {{"create", "-o", "p.pkg", "--boots=b:3"},
         "inkpkg: create: unknown option --boots; did you mean --boot?\n"},
        {{"create", "-o", "p.pkg", "--boot", "a:1", "--boot", "b:2"},
         "inkpkg: create: --boot is given 2 times; give it once\n"},
        {{"create", "-o", "p.pkg", "--boot"}, "inkpkg: create: --boot needs a value\n"},
        {{"create", "--boot", "a:1"}, "inkpkg: create: missing --output PKG\n"},
        {{"create", "-o", "p.pkg", "-m", "m.ini", "--boot", "a:1"},
         "inkpkg: create: --manifest and --boot cannot be given together\n"},
        {{"list"}, "inkpkg: list: missing PKG\n"},
        {{"plan"}, "inkpkg: plan: missing PKG and DEVICE\n"},
        {{"check", "--jsn", "p.pkg"},
         "inkpkg: check: unknown option --jsn; did you mean --json?\n"},
        {{"info", "a.img", "b.img"}, "inkpkg: info: unexpected argument b.img\n"},
        {{"extract", "p.pkg"}, "inkpkg: extract: give KIND -o FILE, or --all DIR\n"},
        {{"extract", "p.pkg", "boot", "--all", "dir"}, "inkpkg: extract: --all takes no KIND\n"},
        {{"help", "lst"}, "inkpkg: help: unknown command lst; did you mean list?\n"},
    };
    for (const Row& row : rows) {
        const inkflash::test::ToolResult result = RunTool(row.args);
        EXPECT_EQ(result.status, inkpkg::kExitFailure) << ::testing::PrintToString(row.args);
        EXPECT_EQ(result.err, row.err) << ::testing::PrintToString(row.args);
        EXPECT_EQ(result.out, "");
    }
}

// `help` as a command shows what --help shows.
TEST(Cli, HelpCommandShowsTheHelp) {
    EXPECT_EQ(RunTool({"help"}).out, RunTool({"--help"}).out);
    for (const char* command : {"create", "list", "check", "extract", "info", "plan"}) {
        const inkflash::test::ToolResult help = RunTool({"help", command});
        EXPECT_EQ(help.status, inkpkg::kExitOk);
        EXPECT_EQ(help.out, RunTool({command, "--help"}).out) << command;
    }
}

TEST(Cli, VersionNamesTheProjectVersionAndTheCommit) {
    const inkflash::test::ToolResult result = RunTool({"--version"});
    EXPECT_EQ(result.status, inkpkg::kExitOk);
    const std::regex line(
        R"(inkpkg [0-9]+\.[0-9]+ \(commit ([0-9a-f]{40}(\+changes)?|unknown)\)\n)");
    EXPECT_TRUE(std::regex_match(result.out, line)) << result.out;
}

}  // namespace
