// Board campaigns by replay (tests/board/run-replay): the real updater's
// field update on the board is clean, with its crash states built from the
// block server's journal and the journal's self-check passed; and the
// agreement table, each proof build's campaign on the sandbox (bounded
// states) and on the board (the real kernel's prefix states) side by side
// with the verdicts written down here (docs/RELIABILITY.md has the table).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/Files.h"
#include "tools/common/Json.h"

namespace {

namespace host = inkflash::host;
using tools::Json;

const std::string kDir = BOARD_REPLAY_DIR;

Json Report(const std::string& name, const std::string& backend) {
    const std::string file = kDir + "/" + name + "." + backend + ".json";
    const std::string text = host::ReadFile(file);
    if (text.empty()) {
        ADD_FAILURE() << file << " is empty; its log: "
                      << host::ReadFile(kDir + "/" + name + "." + backend + ".log");
        return Json::object();
    }
    return Json::parse(text);
}

int Status(const std::string& name, const std::string& backend) {
    return std::stoi(host::ReadFile(kDir + "/" + name + "." + backend + ".status"));
}

// Every violation of the campaign, the uncut run's and the cuts'.
std::vector<std::string> Violations(const Json& report) {
    std::vector<std::string> all;
    for (const auto& v : report.value("uncut", Json::object()).value("violations", Json::array())) {
        all.push_back("uncut: " + v.get<std::string>());
    }
    for (const auto& cut : report.value("cuts", Json::array())) {
        for (const auto& v : cut.value("violations", Json::array()))
            all.push_back(v.get<std::string>());
    }
    return all;
}

bool AnyHolds(const std::vector<std::string>& violations, const std::string& text) {
    for (const auto& v : violations) {
        if (v.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(BoardReplay, TheRealUpdatersFieldUpdateIsCleanByReplay) {
    const Json report = Report("updater", "board");
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report["backend"], "board");
    EXPECT_TRUE(report["replayed"]) << "crash states built from the block journal, not timed cuts";
    EXPECT_EQ(report["states"], "prefix");
    // The self-check: the starting eMMC with the journal's writes is the board's end.
    EXPECT_EQ(report["uncut"]["violations"], Json::array());
    EXPECT_GT(report["uncut"]["powerEvents"].get<int64_t>(), 100)
        << "the block writes of a 300,000-byte file system, a sector each";
    EXPECT_EQ(report["cuts"].size(), 40u);
    for (const auto& cut : report["cuts"]) {
        EXPECT_EQ(cut["kind"], "write");
        EXPECT_TRUE(cut["happened"]);
        EXPECT_EQ(cut["writesLost"], 0) << "a card without a cache loses no completed write";
    }
    // A cut at a flush, or at a write of the bytes the card held, leaves its
    // neighbour's state: the prefixes mostly differ, a few are one.
    const int64_t distinct = report["distinctStateCount"];
    EXPECT_GT(distinct, 30);
    EXPECT_LE(distinct, report["crashStateCount"].get<int64_t>());
    EXPECT_EQ(report["recoveries"].get<int64_t>() + report["memoised"].get<int64_t>(), distinct);
    EXPECT_GT(report["recoveries"].get<int64_t>(), 0) << "some state booted the board";
    EXPECT_EQ(Violations(report), std::vector<std::string>{});
    EXPECT_TRUE(report["clean"]);
    EXPECT_EQ(Status("updater", "board"), 0);
}

// The agreement table: what each build's campaign finds on each backend.
// "" is a clean campaign; else a finding that some violation holds.
struct AgreementRow {
    const char* build;
    const char* sandbox;
    const char* board;
};

const AgreementRow kAgreement[] = {
    {"updater", "", ""},
    // The kernel writes each image back before the record that its fsync of the
    // whole eMMC puts on the card: on a card without a cache the missing flush
    // is latent; the sandbox's cache shows it.
    {"updater_without_image_flush", "whose image is", ""},
    {"updater_without_reboot_flag", "the run ended short of the package",
     "the run ended short of the package"},
    {"updater_record_before_last_chunk", "the version record names fs 2, whose image is torn",
     "the version record names fs 2, whose image is torn"},
};

void PrintTo(const AgreementRow& row, std::ostream* out) {
    *out << row.build;
}

class Agreement : public testing::TestWithParam<AgreementRow> {};

TEST_P(Agreement, EachBackendFindsWhatTheTableSays) {
    const AgreementRow& row = GetParam();
    for (const auto& [backend, expected] :
         {std::pair{"sandbox", row.sandbox}, std::pair{"board", row.board}}) {
        SCOPED_TRACE(std::string(row.build) + " on the " + backend);
        const Json report = Report(row.build, backend);
        ASSERT_FALSE(report.empty());
        EXPECT_EQ(report["states"], std::string(backend) == "board" ? "prefix" : "bounded");
        const std::vector<std::string> found = Violations(report);
        if (std::string(expected).empty()) {
            EXPECT_EQ(found, std::vector<std::string>{});
            EXPECT_EQ(Status(row.build, backend), 0);
        } else {
            EXPECT_TRUE(AnyHolds(found, expected))
                << "no violation holds \"" << expected << "\"; " << found.size() << " found";
            EXPECT_EQ(Status(row.build, backend), 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Agreement, testing::ValuesIn(kAgreement),
                         [](const testing::TestParamInfo<AgreementRow>& info) {
                             return std::string(info.param.build);
                         });

}  // namespace
