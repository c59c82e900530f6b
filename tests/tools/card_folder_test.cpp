// The card folder's waveform files in the release tools: inkpkg blocks
// --card binds wfconf.ini and the files it names to the release, and
// inkpkg verify --card and check --key --card say what a keyed updater
// would do with them (the device's side: tests/update/signed_waveform_test).
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "package/BlockList.h"
#include "tests/support/JsonSchema.h"
#include "tests/support/Minisign.h"
#include "tests/tools/ToolTestSupport.h"
#include "update/WaveformCopy.h"

namespace {

using inkflash::test::DemoPublicKey;
using inkflash::test::MinisignSign;
using inkflash::test::Noise;
using inkflash::test::ReadFile;
using inkflash::test::RunTool;
using inkflash::test::TempDir;
using inkflash::test::ToolResult;
using inkflash::test::WriteFile;

// The names have to match the files that Release writes. The lines end in CR LF, so the tests also
// cover that the CR does not become part of a name.
const std::string kConfig = "wf_wbf=a.wbf\r\nwf_info=b.info\r\n";

// A package, and a card folder whose files are signed one by one.
struct Release {
    // Has to be declared before package and card, whose initializers use it.
    TempDir dir;
    std::string package = dir / "update.img";
    std::string card = dir / "card";

    Release() {
        WriteFile(dir / "kn.bin", Noise(4000, 1));
        // The joined path ends in ":1", which the tool reads as the version of the image. The
        // check is not fatal because an ASSERT cannot be used in a constructor.
        EXPECT_EQ(RunTool({"create", "-o", package, "--kn", dir / "kn.bin:1"}).status, 0);
        // The folder must exist before the first file is written into it.
        mkdir(card.c_str(), 0755);
        WriteCard("wfconf.ini", kConfig);
        WriteCard("a.wbf", "waveform of release 3");
        WriteCard("b.info", "info of release 3");
    }
    // Signs the file again after each write, so a replaced file still carries a valid signature
    // and can be told from the release's own by its hash alone. The name is simply appended to the
    // folder, which lets a case write beside the card with "../".
    void WriteCard(const std::string& name, const std::string& bytes, bool sign = true) const {
        WriteFile(card + "/" + name, bytes);
        if (sign) MinisignSign(card + "/" + name);
    }
};

// Says what gets signed and whether it names the card's files. A signed block list may name them,
// be made without them or have the first form; otherwise the package itself is signed, with the
// names in the trusted comment or with none.
enum class Form { ListWithCard, ListWithoutCard, FirstFormList, Comment, PackageOnly };

// Must run while the card is still unspoiled, because the lists and the comment take the hashes of
// the files as they are now. An ASSERT in here leaves this function but not the test that called
// it.
void Sign(const Release& r, Form form) {
    if (form == Form::PackageOnly) {
        MinisignSign(r.package);
        return;
    }
    if (form == Form::Comment) {
        std::string comment = "release 3";
        // Each file adds a tab and a wf: field with its name and hash, so the comment reads
        // "release 3", then three fields.
        for (const char* name : {"wfconf.ini", "a.wbf", "b.info"}) {
            const std::string bytes = ReadFile(r.card + "/" + name);
            comment +=
                "\twf:" +
                inkflash::CardFileField(
                    {name, inkflash::Sha256Of(reinterpret_cast<const unsigned char*>(bytes.data()),
                                              bytes.size())});
        }
        MinisignSign(r.package, {"demo", comment, false});
        return;
    }
    if (form == Form::FirstFormList) {
        // Goes through the builder directly, without the blocks command, and hands it no card
        // files. The case that uses this list expects the files to stand on their own signatures,
        // unlike one made by blocks without --card.
        const std::string bytes = ReadFile(r.package);
        inkflash::BlockListBuilder builder;
        builder.Add(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        WriteFile(r.package + ".blocks", inkflash::SerializeBlockList(builder.Finish()));
    } else if (form == Form::ListWithCard) {
        ASSERT_EQ(RunTool({"blocks", r.package, "--card", r.card}).status, 0);
    } else {
        ASSERT_EQ(RunTool({"blocks", r.package}).status, 0);
    }
    // In the three list forms the signature belongs to the list and the package gets none of its
    // own.
    MinisignSign(r.package + ".blocks");
}

// The status is that of verify, with and without --json. The expected status of check follows from
// checkCode: 0 when it is empty and 1 otherwise.
struct CardCase {
    const char* name;
    Form form;
    std::function<void(const Release&)> spoil;  // after signing; nullptr: none
    int status;
    std::string last;           // verify's last line after "CARD: ", '*' matching any text
    std::string checkCode;      // check --key --card's finding; "" clean
    std::string alsoSays = "";  // in verify's output too, where not ""
};

void PrintTo(const CardCase& c, std::ostream* os) {
    *os << c.name;
}

class CardFolder : public testing::TestWithParam<CardCase> {};

TEST_P(CardFolder, VerifyAndCheckSayWhatTheDeviceDoes) {
    const CardCase& c = GetParam();
    Release r;
    // The order matters: spoiling comes after signing, so that the release's names and hashes
    // still describe the good card.
    Sign(r, c.form);
    if (c.spoil) c.spoil(r);

    const ToolResult verify =
        RunTool({"verify", r.package, "-p", DemoPublicKey("demo"), "--card", r.card});
    const ToolResult check =
        RunTool({"check", "--json", r.package, "--key", DemoPublicKey("demo"), "--card", r.card});

    EXPECT_EQ(verify.status, c.status) << verify.out << verify.err;
    // Drops the final line break, so that rfind finds the one before the last line: "a\nb\n"
    // becomes "a\nb" and gives "b". With a single line rfind gives npos, and adding 1 starts at 0.
    const std::string out = verify.out.substr(0, verify.out.size() - 1);
    const std::string last = out.substr(out.rfind('\n') + 1);
    // No flags are set, so '*' also matches slashes and can stand for the whole path of the
    // temporary folder. The pattern must fit the entire line.
    EXPECT_EQ(fnmatch((r.card + ": " + c.last).c_str(), last.c_str(), 0), 0) << verify.out;
    // An empty alsoSays is found at position 0, so cases without one pass here.
    EXPECT_NE(verify.out.find(c.alsoSays), std::string::npos) << verify.out;
    EXPECT_EQ(inkflash::test::JsonSchemaErrors(check.out, "inkpkg-check"), "") << check.out;
    const nlohmann::json json = nlohmann::json::parse(check.out);
    EXPECT_EQ(check.status, c.checkCode.empty() ? 0 : 1) << check.out << check.err;
    if (c.checkCode.empty()) {
        EXPECT_EQ(json.at("clean"), true) << check.out;
    } else {
        // Exactly one finding is wanted, so a spoiled card must not set off further ones; being
        // fatal, the check also protects the access to the first element.
        ASSERT_EQ(json.at("findings").size(), 1u) << check.out;
        EXPECT_EQ(json.at("findings")[0]["code"], c.checkCode);
    }
    // The JSON form has to reach the same verdict as the text form. The card counts as valid
    // exactly when the status is 0, which includes a card without a configuration.
    const ToolResult verifyJson =
        RunTool({"verify", "--json", r.package, "-p", DemoPublicKey("demo"), "--card", r.card});
    EXPECT_EQ(verifyJson.status, c.status);
    EXPECT_EQ(inkflash::test::JsonSchemaErrors(verifyJson.out, "inkpkg-verify"), "");
    EXPECT_EQ(nlohmann::json::parse(verifyJson.out).at("card").at("valid"), c.status == 0);
}

// These follow the card's path and ": " in verify's last line, and are matched as patterns like
// the longer texts below.
const std::string kRuns = "a keyed updater runs update-wf with a.wbf b.info";
const std::string kSkips = "a keyed updater skips the waveform step (wfconf.ini not used)";

// Cases that share a form differ in what is spoiled afterwards. In old_release_waveform_file the
// replaced a.wbf is signed anew, so its signature holds, but its hash is no longer the one in the
// signed list. A missing wfconf.ini is no error, while one that may not be used gives status 1.
INSTANTIATE_TEST_SUITE_P(
    Cards, CardFolder,
    testing::Values(
        CardCase{"list_names_the_card", Form::ListWithCard, nullptr, 0, kRuns, ""},
        CardCase{"comment_names_the_card", Form::Comment, nullptr, 0, kRuns, ""},
        // Without the release's names the files stand on their own signatures.
        CardCase{"package_signature_alone", Form::PackageOnly, nullptr, 0, kRuns, ""},
        CardCase{"list_of_the_first_form", Form::FirstFormList, nullptr, 0, kRuns, ""},
        CardCase{"list_made_without_the_card", Form::ListWithoutCard, nullptr, 1, kSkips,
                 "waveform-skipped"},
        CardCase{"config_unsigned", Form::ListWithCard,
                 [](const Release& r) { std::remove((r.card + "/wfconf.ini.minisig").c_str()); }, 1,
                 kSkips, "waveform-skipped"},
        // Release 1's waveform file, signed, beside release 3's package.
        CardCase{"old_release_waveform_file", Form::ListWithCard,
                 [](const Release& r) { r.WriteCard("a.wbf", "waveform of release 1"); }, 1,
                 "a keyed updater does not run update-wf: */card/a.wbf differs from the one "
                 "*/update.img.blocks names",
                 "waveform-not-run"},
        CardCase{"old_release_file_against_the_comment", Form::Comment,
                 [](const Release& r) { r.WriteCard("b.info", "info of release 1"); }, 1,
                 "a keyed updater does not run update-wf: */card/b.info differs from the one "
                 "the trusted comment of */update.img.minisig names",
                 "waveform-not-run"},
        // A wf: field that is not NAME=SHA256 binds nothing, and is named.
        CardCase{"malformed_field_in_the_comment", Form::PackageOnly,
                 [](const Release& r) {
                     // Signs the package a second time, replacing the plain signature from Sign.
                     // The value 1234 is too short for a SHA-256, which takes 64 hex digits.
                     MinisignSign(r.package, {"demo", "release 3\twf:a.wbf=1234", false});
                 },
                 1, kSkips, "waveform-skipped",
                 "update.img.minisig (its field wf:a.wbf=1234 is not NAME=SHA256)\n"},
        CardCase{"waveform_file_unsigned", Form::PackageOnly,
                 [](const Release& r) { std::remove((r.card + "/a.wbf.minisig").c_str()); }, 1,
                 "a keyed updater does not run update-wf: no signature file */a.wbf.minisig",
                 "waveform-not-run"},
        // A signed file outside the card, reached by a link: the device opens
        // it and finds it outside the card folder.
        CardCase{"waveform_file_a_link_out_of_the_card", Form::PackageOnly,
                 [](const Release& r) {
                     // Writes the same bytes as the release's a.wbf, so the signature file left on
                     // the card still fits them and the location is the one thing wrong.
                     r.WriteCard("../outside.wbf", "waveform of release 3");
                     // The name must be free first, since symlink fails on an existing one.
                     std::remove((r.card + "/a.wbf").c_str());
                     // A relative target is resolved from the folder that holds the link, so this
                     // leads out of the card to the file just written.
                     ASSERT_EQ(symlink("../outside.wbf", (r.card + "/a.wbf").c_str()), 0);
                 },
                 1,
                 "a keyed updater does not run update-wf: */card/a.wbf lies outside the card "
                 "folder (it leads to */outside.wbf)",
                 "waveform-not-run"},
        CardCase{"no_config", Form::ListWithoutCard,
                 [](const Release& r) { std::remove((r.card + "/wfconf.ini").c_str()); }, 0,
                 "no */card/wfconf.ini: a keyed updater runs no waveform step", ""},
        // The package's own refusal is check's finding; the card is not looked at.
        CardCase{"package_refused", Form::ListWithCard,
                 [](const Release& r) { std::remove((r.package + ".blocks.minisig").c_str()); }, 1,
                 "the package is refused: a keyed updater uses nothing of *", "bad-block-list"}),
    [](const testing::TestParamInfo<CardCase>& info) { return std::string(info.param.name); });

// blocks --card names exactly the files the device would take, with their
// bytes' SHA-256; a folder the device would not take is an error.
TEST(BlocksCard, NamesTheReleasesCardFiles) {
    Release r;
    ASSERT_EQ(RunTool({"blocks", r.package, "--card", r.card}).status, 0);
    const std::string bytes = ReadFile(r.package + ".blocks");
    inkflash::BlockList list;
    std::string why;
    ASSERT_TRUE(inkflash::ParseBlockList(reinterpret_cast<const unsigned char*>(bytes.data()),
                                         bytes.size(), list, why))
        << why;
    // Checked apart from the entries: the flag tells a list that speaks for the card from one that
    // does not mention it.
    ASSERT_TRUE(list.namesCardFiles);
    std::vector<std::string> names;
    for (const inkflash::CardFileHash& file : list.cardFiles) {
        names.push_back(file.name);
        const std::string content = ReadFile(r.card + "/" + file.name);
        // The hash is computed again from the file on disk, so the list is not compared with
        // itself.
        EXPECT_EQ(file.sha256,
                  inkflash::Sha256Of(reinterpret_cast<const unsigned char*>(content.data()),
                                     content.size()))
            << file.name;
    }
    // The order is fixed too: the configuration first, then the files it names.
    EXPECT_EQ(names, (std::vector<std::string>{"wfconf.ini", "a.wbf", "b.info"}));
    // The list from the run above is still there, hence --force.
    const ToolResult json = RunTool({"blocks", "--json", "--force", r.package, "--card", r.card});
    EXPECT_EQ(inkflash::test::JsonSchemaErrors(json.out, "inkpkg-blocks"), "") << json.out;
    EXPECT_EQ(nlohmann::json::parse(json.out).at("cardFiles").size(), 3u);

    const struct {
        const char* name;
        std::function<void(const Release&)> spoil;
        std::string error;  // after "inkpkg: "
    } rows[] = {
        {"no_config", [](const Release& x) { std::remove((x.card + "/wfconf.ini").c_str()); },
         "*/card/wfconf.ini: cannot be read: it is gone\n"},
        {"named_file_missing", [](const Release& x) { std::remove((x.card + "/b.info").c_str()); },
         "*/card/b.info: cannot be read: it is gone\n"},
        {"outside_the_folder",
         [](const Release& x) { x.WriteCard("wfconf.ini", "wf_wbf=../a.wbf\nwf_info=b.info\n"); },
         "*/card/wfconf.ini: wf_wbf=../a.wbf names a file outside the card folder\n"},
        {"larger_than_the_device_reads",
         [](const Release& x) {
             // One byte over the limit. The file is sparse, so the test need not write all those
             // bytes, and the expected message takes its number from the same constant.
             inkflash::test::MakeSparseFile(x.card + "/a.wbf", inkflash::kMaxWaveformFileSize + 1);
         },
         "*/card/a.wbf: is larger than " + std::to_string(inkflash::kMaxWaveformFileSize) +
             " bytes\n"},
    };
    // Each row gets a release of its own, so that the damage done by one does not reach the next.
    for (const auto& row : rows) {
        Release spoiled;
        row.spoil(spoiled);
        const ToolResult result = RunTool({"blocks", spoiled.package, "--card", spoiled.card});
        EXPECT_EQ(result.status, 2) << row.name;
        // The pattern covers the whole error stream up to its last line break, so an additional
        // message would fail the row.
        EXPECT_EQ(fnmatch(("inkpkg: " + row.error).c_str(), result.err.c_str(), 0), 0)
            << row.name << ": " << result.err;
        struct stat st;
        // A refused card must not leave a block list behind, as a later step could sign it.
        EXPECT_NE(stat((spoiled.package + ".blocks").c_str(), &st), 0) << row.name;
    }
}

}  // namespace
