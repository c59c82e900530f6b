#include "Cli.h"

#include <gtest/gtest.h>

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
