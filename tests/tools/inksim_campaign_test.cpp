// The comparisons of the power-cut campaigns: what an image's place holds
// right after a cut, and the end against the uncut run with the FAT's volume
// ID, which mkdosfs draws from the clock, left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "tests/tools/ToolTestSupport.h"
#include "tools/inksim/Campaign.h"
#include "tools/inksim/InksimError.h"
#include "tools/inksim/Progress.h"
#include "tools/inksim/Shard.h"

namespace inksim {
namespace {

// One place on the medium: its bytes after the cut, the image being written there and the bytes it
// held earlier. They are std::string because blank places hold zero bytes.
struct StateRow {
    const char* name;
    std::string now, image, before;
    const char* state;
};

// googletest finds this by the argument's type and prints the row's name for a failing parameter,
// not its raw bytes.
void PrintTo(const StateRow& row, std::ostream* out) {
    *out << row.name;
}

// The image is compared first: when it equals the old bytes the answer is "whole", not
// "untouched". An empty `before` stands for a blank place, so six zeros with nothing before them
// are "untouched", while "NEW" and three zeros match neither side and are "torn".
const StateRow kStates[] = {
    {"the_image_is_there", "NEWNEW", "NEWNEW", "OLDOLD", "whole"},
    {"the_old_bytes_are_there", "OLDOLD", "NEWNEW", "OLDOLD", "untouched"},
    {"half_of_each", "NEWOLD", "NEWNEW", "OLDOLD", "torn"},
    {"a_blank_place_stays_blank", std::string(6, '\0'), "NEWNEW", "", "untouched"},
    {"a_blank_place_half_written", std::string("NEW") + std::string(3, '\0'), "NEWNEW",
     std::string(6, '\0'), "torn"},
    {"the_image_equals_the_old_bytes", "SAMESA", "SAMESA", "SAMESA", "whole"},
};

class ImageState : public ::testing::TestWithParam<StateRow> {};

TEST_P(ImageState, NamesWhatThePlaceHolds) {
    const StateRow& row = GetParam();
    EXPECT_STREQ(OutcomeName(ImageStateOf(row.now, row.image, row.before)), row.state);
}

INSTANTIATE_TEST_SUITE_P(Table, ImageState, ::testing::ValuesIn(kStates),
                         [](const auto& info) { return std::string(info.param.name); });

// A boot sector at `at` of a FAT16 or FAT32 file system, with its volume ID.
std::string BootSector(bool fat32, const std::string& volumeId) {
    // Each replace puts in as many bytes as it takes out, so the sector stays 512 bytes long as
    // long as volumeId has four characters.
    std::string sector(512, '\0');
    if (fat32) {
        sector.replace(82, 8, "FAT32   ");
        sector.replace(67, 4, volumeId);
    } else {
        sector.replace(54, 8, "FAT16   ");
        sector.replace(39, 4, volumeId);
    }
    return sector;
}

class EndComparison : public ::testing::TestWithParam<bool> {};

TEST_P(EndComparison, IgnoresTheVolumeIdAndNothingElse) {
    const bool fat32 = GetParam();
    inkflash::test::TempDir dir;
    const uint64_t start = 4096;
    const std::string head(start, 'x');
    inkflash::test::WriteFile(dir / "a", head + BootSector(fat32, "ABCD") + "tail");
    inkflash::test::WriteFile(dir / "b", head + BootSector(fat32, "WXYZ") + "tail");
    const std::vector<ByteRange> id = FatVolumeId(dir / "a", start);
    ASSERT_EQ(id.size(), 1u);
    // With the file system at 4096 the ID covers bytes 4163 to 4166 on FAT32 and 4135 to 4138 on
    // FAT16; `to` is the first byte after it.
    EXPECT_EQ(id[0].from, start + (fat32 ? 67 : 39));
    EXPECT_EQ(id[0].to, id[0].from + 4);
    EXPECT_EQ(FirstDifference(dir / "a", dir / "b", id), -1);
    EXPECT_EQ(FirstDifference(dir / "a", dir / "b", {}), static_cast<int64_t>(id[0].from));
    // A byte beside the volume ID, and a longer file, still count.
    inkflash::test::WriteAt(dir / "b", id[0].to, "!");
    EXPECT_EQ(FirstDifference(dir / "a", dir / "b", id), static_cast<int64_t>(id[0].to));
    inkflash::test::WriteFile(dir / "c", head + BootSector(fat32, "ABCD") + "tail" + '\0' + "more");
    // File a ends at 4096 + 512 + 4 = 4612. The extra zero byte of c at 4612 is not reported,
    // since bytes past the shorter file's end compare as zeros; the first difference is the "m" at
    // 4613.
    EXPECT_EQ(FirstDifference(dir / "a", dir / "c", id), static_cast<int64_t>(start + 512 + 5));
}

INSTANTIATE_TEST_SUITE_P(Fat, EndComparison, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "fat32" : "fat16"; });

struct CutTextRow {
    const char* text;
    bool valid;
    const char* described;  // as the report names it
};

// A write is a whole number counted from 1, a time is above 0 and may have a fraction, and the
// kind before the colon is required.
const CutTextRow kCutTexts[] = {
    {"write:1", true, "write 1"},
    {"write:2552", true, "write 2552"},
    {"time:2.5", true, "time 2.5 s"},
    {"time:18", true, "time 18 s"},
    {"write:0", false, ""},
    {"write:-3", false, ""},
    {"write:1.5", false, ""},
    {"write:", false, ""},
    {"time:0", false, ""},
    {"time:abc", false, ""},
    {"flush:3", false, ""},
    {"17", false, ""},
};

TEST(PowerCutText, WriteNOrTimeSeconds) {
    for (const auto& row : kCutTexts) {
        SCOPED_TRACE(row.text);
        if (!row.valid) {
            EXPECT_THROW(ParsePowerCut(row.text), InksimError);
            continue;
        }
        EXPECT_EQ(ParsePowerCut(row.text).Describe(), row.described);
    }
}

// A cut's keys read in the order of the story: where it fell, what it met,
// how the run recovered, how it ended; not alphabetically.
TEST(CampaignJson, KeysInTheOrderOfACut) {
    CutOutcome cut;
    cut.plan = ParsePowerCut("write:7");
    cut.happened = true;
    cut.writesLost = 2;
    // "kn" before "boot" is not alphabetical, so a JSON type that sorts its keys would fail the
    // check of this order below.
    cut.imagesAfterCut = {{"kn", ImageOutcome::Torn}, {"boot", ImageOutcome::Whole}};
    cut.endDifference = "reboot flag 1, the uncut run's 0";
    const tools::Json json = CutOutcomeJson(cut);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    // Fields left at their defaults above, such as "violations" and "seconds", must still have
    // their keys.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"cut", "kind", "atWrite", "happened", "start", "what",
                                        "console", "writesLost", "recordAfterCut", "imagesAfterCut",
                                        "startsToRecover", "starts", "finished", "endAsUncut",
                                        "endDifference", "violations", "seconds"}));
    // The package's order of kinds.
    EXPECT_EQ(json["imagesAfterCut"].begin().key(), "kn");

    CampaignResult result;
    result.cuts = {cut};
    const tools::Json campaign = tools::Json::parse(CampaignJson(CutSetup{}, result));
    EXPECT_EQ(campaign.begin().key(), "formatVersion");
    EXPECT_EQ(campaign["formatVersion"], 1);
    EXPECT_EQ(campaign["cuts"][0], json);
}

// Progress without a terminal: a line at most every ten seconds, each with
// what is done and an estimate of what is left.
TEST(CutProgress, ALineEveryTenSecondsWithTheTimeLeft) {
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "log");
        FILE* out = tmpfile();
        ASSERT_NE(out, nullptr);
        // A clock the test moves by hand: the meter reads it through the lambda, so 100 cuts of
        // 0.5 s take 50 s without waiting.
        double now = 0;
        {
            CutProgress meter(out, 100, terminal, [&] { return now; });
            for (int i = 0; i < 100; ++i) {
                now += 0.5;
                // False marks a cut with violations. Only the 41st is one, so the count is still 0
                // at 40 cuts and 1 at 60.
                meter.CutDone(i != 40);
            }
            meter.Finish();
        }
        // The stream was just written to, and C requires a repositioning before it is read.
        rewind(out);
        std::string text;
        for (int c; (c = fgetc(out)) != EOF;) text += static_cast<char>(c);
        fclose(out);
        // 20 cuts in 10 s make 0.5 s a cut, so the 80 left need about 40 s.
        const std::string first =
            "inksim cuts: 20 of 100 cuts done, 0 with violations, 10 s; about 40 s left";
        if (terminal) {
            // On a terminal each cut redraws the same line after a carriage return, with a single
            // newline in the whole output.
            EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 100);
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
            EXPECT_NE(text.find("\r" + first + "\r"), std::string::npos) << text;
            continue;
        }
        EXPECT_EQ(text, first +
                            "\n"
                            "inksim cuts: 40 of 100 cuts done, 0 with violations, 20 s; about 30 "
                            "s left\n"
                            "inksim cuts: 60 of 100 cuts done, 1 with violations, 30 s; about 20 "
                            "s left\n"
                            "inksim cuts: 80 of 100 cuts done, 1 with violations, 40 s; about 10 "
                            "s left\n"
                            "inksim cuts: 100 of 100 cuts done, 1 with violations, 50 s; done\n");
    }
}

TEST(CutProgress, TheLineBeforeTheCutsSaysHowManyAndHowLong) {
    // 638 is a quarter of 2552. 638 runs of 3.9 s over 15 boards take about 166 s, shown as 3 min.
    EXPECT_EQ(CutsIntro(638, 2552, "1/4", 15, 3.9),
              "inksim cuts: 638 cuts to run (shard 1/4 of 2552 cuts), 15 boards side by side; "
              "about 3 min (the uncut run took 3.9 s)\n");
    // An empty shard text drops the part in brackets, one cut and one board take the singular, and
    // 0.5 s is shown as 1 s, not 0.
    EXPECT_EQ(CutsIntro(1, 1, "", 1, 0.5),
              "inksim cuts: 1 cut to run, 1 board side by side; about 1 s (the uncut run took "
              "0.5 s)\n");
    EXPECT_EQ(AboutDuration(4 * 3600), "about 4.0 h");
}

TEST(Shard, TheSharesInterleaveAndCoverEveryCutOnce) {
    std::vector<PowerCutPlan> cuts;
    for (int n = 1; n <= 10; ++n) cuts.push_back(ParsePowerCut("write:" + std::to_string(n)));
    auto described = [](const std::vector<PowerCutPlan>& plans) {
        std::vector<std::string> names;
        for (const auto& p : plans) names.push_back(p.Describe());
        return names;
    };
    // Share 2 of 4 starts at the second cut and takes every fourth one: 2, 6, 10.
    EXPECT_EQ(described(ShardOf(cuts, ParseShard("2/4"))),
              (std::vector<std::string>{"write 2", "write 6", "write 10"}));
    EXPECT_EQ(ShardOf(cuts, ParseShard("1/1")).size(), 10u);
    // More shares than cuts is no error: the twelfth of twelve gets none of the ten.
    EXPECT_EQ(ShardOf(cuts, ParseShard("12/12")).size(), 0u);
    // The index must lie between 1 and the count, and both must be numbers around a single slash.
    for (const char* bad : {"0/4", "5/4", "2", "2/", "/4", "a/b", "2/4/1", "-1/4"}) {
        EXPECT_THROW(ParseShard(bad), UsageError) << bad;
    }
}

}  // namespace
}  // namespace inksim
