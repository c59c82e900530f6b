/*
 * Checks how command line mistakes are worded. Tables of inputs are compared with exact strings,
 * where an empty string stands for no suggestion or no error. The last test joins a bound check to
 * a whole CLI app and reads the status and the text that come out.
 */
#include <gtest/gtest.h>

#include "tools/common/CliErrors.h"

namespace {

// --kb is one letter from --kn and gets nothing, while --recovery-kern, two letters short, gets
// its full name: a short name leaves less room for a slip.
TEST(NearestName, SuggestsASlipNotADifferentWord) {
    const std::vector<std::string> options = {
        "--kernel", "--kn", "--boot", "--json", "-o", "--output", "--timeout", "--recovery-kernel"};
    struct Row {
        const char* given;
        const char* nearest;
    } rows[] = {
        {"--kernal", "--kernel"},
        {"--kernl", "--kernel"},
        {"--knerel", "--kernel"},
        {"--boots", "--boot"},
        {"--jsno", "--json"},
        {"--jsn", "--json"},
        {"-p", ""},
        {"--outptu", "--output"},
        {"--timout", "--timeout"},
        {"--verbose", ""},
        {"--kb", ""},
        {"--k", ""},
        {"--recovery-kern", "--recovery-kernel"},
        {"--recovery-k", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(tools::NearestName(row.given, options), row.nearest) << row.given;
}

TEST(WholeNumber, RefusesWithTheBoundThatWasPassed) {
    const CLI::Validator check = tools::WholeNumber(1, 1000);
    struct Row {
        std::string text;
        const char* error;
    } rows[] = {
        {"1", ""},
        {"1000", ""},
        {"0", "0 is less than 1"},
        {"-3", "-3 is less than 1"},
        {"1001", "1001 is more than 1000"},
        {"2x", "2x is not a whole number"},
        {"", " is not a whole number"},
        {"99999999999999999999", "99999999999999999999 is not a whole number"},
    };
    for (Row& row : rows) EXPECT_EQ(check(row.text), row.error) << row.text;
}

// A tool's whole command line: the translation sees the option's limits.
TEST(ParseCommandLine, ARangeRefusalNamesTheBound) {
    CLI::App app{"test", "tool"};
    int boots = 0;
    app.add_option("--boots", boots)->check(tools::WholeNumber(1, 100));
    std::ostringstream out;
    std::ostringstream err;
    // The last argument is the status handed back on a refusal; nullopt below means the line was
    // accepted.
    EXPECT_EQ(tools::ParseCommandLine(app, {"--boots", "0"}, out, err, 2), 2);
    EXPECT_EQ(err.str(), "tool: --boots: 0 is less than 1\n");
    // The stream keeps the first refusal, which would fail the empty check below.
    err.str("");
    EXPECT_EQ(tools::ParseCommandLine(app, {"--boots", "5"}, out, err, 2), std::nullopt);
    EXPECT_EQ(boots, 5);
    EXPECT_EQ(err.str(), "");
}

}  // namespace
