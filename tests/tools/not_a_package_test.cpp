// list and check on a file that is no package (an eMMC image, say): they say
// so at once, and tell the millions of words that match no tag as one count.
#include <gtest/gtest.h>

#include "tests/tools/ToolTestSupport.h"
#include "tools/common/Json.h"
#include "tools/inkpkg/Cli.h"

namespace {

using inkflash::test::RunTool;
using inkflash::test::TempDir;

// A zero header, `words` zero words, then a boot section of 2 bytes.
std::string ZeroWordsThenBoot(const TempDir& dir, int64_t words) {
    const std::string path = dir / ("words-" + std::to_string(words) + ".pkg");
    // The zero header announces no extension, so the words start at 40 and boot at 40 + 4 * words:
    // at 52 for 3 words, at 1000040 for 250000.
    inkflash::test::WriteFile(path, std::string(40 + 4 * size_t(words), '\0') +
                                        std::string("boot", 4) + inkflash::test::LittleEndian32(7) +
                                        inkflash::test::LittleEndian32(2) + "bb");
    return path;
}

const char* kNoPackage =
    "does not look like a package: no known tag in the first 16 words after "
    "the header";

// The first 16 words decide whether a file looks like a package. After 15 zero words boot is the
// 16th and counts; after 16 it is the 17th and comes too late, though list still shows the
// section.
struct WordsCase {
    int64_t words;
    bool looksLikePackage;
    // The lines of check and of list that count the words not shown, or "".
    const char* more;
    const char* listMore;
};

class NotAPackageTest : public ::testing::TestWithParam<WordsCase> {
  protected:
    TempDir m_dir;
};

TEST_P(NotAPackageTest, CheckSaysSoFirstAndCountsTheRest) {
    const WordsCase& c = GetParam();
    const std::string path = ZeroWordsThenBoot(m_dir, c.words);
    const inkflash::test::ToolResult result = RunTool({"check", path});
    // The digests have to go first, because the checks below count lines and expect the one about
    // words not shown to be the last.
    const std::string findings = inkflash::test::WithoutDigests(result.out);
    EXPECT_EQ(result.status, inkpkg::kExitFindings);
    EXPECT_EQ(result.err, c.looksLikePackage ? "" : "inkpkg: " + path + ": " + kNoPackage + "\n");
    const std::string first = path + ": " + (c.looksLikePackage ? "the word" : kNoPackage);
    EXPECT_EQ(findings.substr(0, first.size()), first);
    const int64_t shown = std::min<int64_t>(c.words, 10);
    const std::string more = *c.more ? path + ": " + c.more + "\n" : "";
    // One line for each word shown, one for the verdict and one for the rest: 16 words give 10 + 1
    // + 1 = 12 lines, 10 words just 10.
    EXPECT_EQ(std::count(findings.begin(), findings.end(), '\n'),
              shown + (c.looksLikePackage ? 0 : 1) + (*c.more ? 1 : 0));
    // With an empty `more` this compares two empty strings, so it holds for rows that expect no
    // such line.
    EXPECT_EQ(findings.substr(findings.size() - more.size()), more);
}

TEST_P(NotAPackageTest, ListShowsTheSectionsAndCountsTheWords) {
    const WordsCase& c = GetParam();
    const std::string path = ZeroWordsThenBoot(m_dir, c.words);
    const inkflash::test::ToolResult result = RunTool({"list", path});
    // For list a file that looks like no package is not a failure; the verdict is part of its
    // output, and the exit status stays the same.
    EXPECT_EQ(result.status, inkpkg::kExitOk);
    EXPECT_EQ(result.out.find(kNoPackage) != std::string::npos, !c.looksLikePackage);
    EXPECT_EQ(result.out.find("  boot  section 1: version 7, 2 bytes at ") != std::string::npos,
              true)
        << result.out;
    if (*c.listMore) {
        EXPECT_NE(result.out.find(std::string("  ") + c.listMore + "\n"), std::string::npos)
            << result.out;
    }

    const auto json = tools::Json::parse(RunTool({"list", "--json", path}).out);
    EXPECT_EQ(json.at("looksLikePackage"), c.looksLikePackage);
    EXPECT_EQ(json.at("wordsPassedOver"), c.words);
    // The cap applies to words and not to the section: 16 words give 16 passed over, 6 not listed
    // and 11 entries, one of them boot.
    EXPECT_EQ(json.at("wordsNotListed"), c.words - std::min<int64_t>(c.words, 10));
    EXPECT_EQ(json.at("entries").size(), size_t(std::min<int64_t>(c.words, 10) + 1));
    EXPECT_EQ(json.at("taken").at("boot").at("version"), 7);
}

TEST_P(NotAPackageTest, CheckJsonKeepsCountsNotRows) {
    const WordsCase& c = GetParam();
    const auto json =
        tools::Json::parse(RunTool({"check", "--json", ZeroWordsThenBoot(m_dir, c.words)}).out);
    // The count covers the words that the rows leave out: 250000 words are counted in full but
    // give 12 rows, the last with notShown 249990.
    EXPECT_EQ(json.at("counts").at("unknown-word"), c.words);
    EXPECT_EQ(json.at("counts").contains("not-a-package"), !c.looksLikePackage);
    const size_t rows =
        size_t(std::min<int64_t>(c.words, 10)) + (c.looksLikePackage ? 0 : 1) + (*c.more ? 1 : 0);
    EXPECT_EQ(json.at("findings").size(), rows);
    if (*c.more) {
        EXPECT_EQ(json.at("findings").back().at("notShown"), c.words - 10);
    }
}

// Two pairs of rows sit at the limits: 10 and 11 at the number of words shown, 15 and 16 at the
// number searched for a tag. 11 also leaves a single word, for the singular text, and 250000 needs
// the thousands separators.
const WordsCase kWordsCases[] = {
    {3, true, "", ""},
    {10, true, "", ""},
    {11, true, "\u2026 and 1 more unknown word",
     "\u2026 and 1 more word that matches no tag, passed over"},
    {15, true, "\u2026 and 5 more unknown words",
     "\u2026 and 5 more words that match no tag, passed over"},
    {16, false, "\u2026 and 6 more unknown words",
     "\u2026 and 6 more words that match no tag, passed over"},
    {250000, false, "\u2026 and 249,990 more unknown words",
     "\u2026 and 249,990 more words that match no tag, passed over"},
};
INSTANTIATE_TEST_SUITE_P(Words, NotAPackageTest, ::testing::ValuesIn(kWordsCases),
                         [](const auto& info) {
                             return "Words" + std::to_string(info.param.words);
                         });

// Other findings of one code are capped the same way: 30 boot sections.
TEST(NotAPackage, RepeatedSectionsAreCappedToo) {
    TempDir dir;
    std::string bytes(40, '\0');
    // The first section repeats nothing, so 30 sections give 29 findings: ten lines, and an
    // eleventh for the other 19. With size 0 each section is just its 12-byte descriptor, and the
    // next one follows at once.
    for (int i = 0; i < 30; ++i) {
        bytes += std::string("boot", 4) + inkflash::test::LittleEndian32(i) +
                 inkflash::test::LittleEndian32(0);
    }
    inkflash::test::WriteFile(dir / "p.pkg", bytes);
    const inkflash::test::ToolResult result = RunTool({"check", dir / "p.pkg"});
    const std::string findings = inkflash::test::WithoutDigests(result.out);
    EXPECT_EQ(std::count(findings.begin(), findings.end(), '\n'), 11);
    EXPECT_NE(result.out.find(dir / "p.pkg: \u2026 and 19 more repeated sections\n"),
              std::string::npos)
        << result.out;
}

}  // namespace
