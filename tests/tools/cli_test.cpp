#include "Cli.h"

#include <gtest/gtest.h>

#include <regex>

#include "ToolTestSupport.h"

namespace {

using inkpkg_test::RunTool;

TEST(Cli, EveryCommandHasHelp) {
    for (const char* command : {"create", "list", "check", "extract", "info", "plan"}) {
        const inkpkg_test::ToolResult result = RunTool({command, "--help"});
        EXPECT_EQ(result.status, inkpkg::kExitOk) << command;
        EXPECT_NE(result.out.find(std::string("Usage: inkpkg ") + command), std::string::npos)
            << result.out;
        EXPECT_EQ(result.err, "");
    }
    const inkpkg_test::ToolResult top = RunTool({"--help"});
    EXPECT_EQ(top.status, inkpkg::kExitOk);
    EXPECT_NE(top.out.find("Subcommands:"), std::string::npos);
}

TEST(Cli, UsageErrorsFailWithAReason) {
    const std::vector<std::vector<std::string>> rows = {
        {},
        {"unpack", "p.pkg"},
        {"list"},
        {"list", "p.pkg", "--verbose"},
        {"plan", "p.pkg"},
        {"info", "a.img", "b.img"},
        {"extract", "p.pkg"},
        {"extract", "p.pkg", "boot"},
        {"extract", "p.pkg", "boot", "--all", "dir"},
        {"extract", "p.pkg", "-o", "x", "--all", "dir"},
    };
    for (const auto& args : rows) {
        const inkpkg_test::ToolResult result = RunTool(args);
        EXPECT_EQ(result.status, inkpkg::kExitFailure) << ::testing::PrintToString(args);
        EXPECT_NE(result.err, "") << ::testing::PrintToString(args);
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
         "inkpkg: no command given; the commands are create, list, check, verify, extract, "
         "info, plan, help\n"},
        {{"unpack", "p.pkg"},
         "inkpkg: unknown command unpack; the commands are create, list, "
         "check, verify, extract, info, plan, help\n"},
        {{"lst", "p.pkg"}, "inkpkg: unknown command lst; did you mean list?\n"},
        {{"--jsn"}, "inkpkg: unknown option --jsn\n"},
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
        const inkpkg_test::ToolResult result = RunTool(row.args);
        EXPECT_EQ(result.status, inkpkg::kExitFailure) << ::testing::PrintToString(row.args);
        EXPECT_EQ(result.err, row.err) << ::testing::PrintToString(row.args);
        EXPECT_EQ(result.out, "");
    }
}

// `help` as a command shows what --help shows.
TEST(Cli, HelpCommandShowsTheHelp) {
    EXPECT_EQ(RunTool({"help"}).out, RunTool({"--help"}).out);
    for (const char* command : {"create", "list", "check", "extract", "info", "plan"}) {
        const inkpkg_test::ToolResult help = RunTool({"help", command});
        EXPECT_EQ(help.status, inkpkg::kExitOk);
        EXPECT_EQ(help.out, RunTool({command, "--help"}).out) << command;
    }
}

TEST(Cli, VersionNamesTheProjectVersionAndTheCommit) {
    const inkpkg_test::ToolResult result = RunTool({"--version"});
    EXPECT_EQ(result.status, inkpkg::kExitOk);
    const std::regex line(
        R"(inkpkg [0-9]+\.[0-9]+ \(commit ([0-9a-f]{40}(\+changes)?|unknown)\)\n)");
    EXPECT_TRUE(std::regex_match(result.out, line)) << result.out;
}

}  // namespace
