// The waveform step of the keyed updater: wfconf.ini and every file it hands
// to update-wf need a good signature of a trusted key, and, when the
// package's list binds the card's files to its release (the block list, or
// wf: fields in a two-pass package's trusted comment), the bytes that list
// names. An unsigned or foreign configuration is skipped whole, an unsigned
// or foreign waveform file keeps the tool from running; each with one console
// line. The tool is given private copies of the checked bytes: what it reads
// is what was checked, whatever the card does after the check.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "package/BlockList.h"
#include "tests/support/Golden.h"
#include "tests/support/Minisign.h"
#include "tests/update/UpdaterHarness.h"
#include "update/WaveformCopy.h"

namespace inkflash::test {
namespace {

using Files = std::vector<std::string>;

const std::string kCard = "/mnt/updatesd/";
const char* const kFiles[] = {kWaveformConfigName, "a.wbf", "b.info", "c.cmd"};
const std::string kList = kPackageOnCard + kBlockListSuffix;

// Where the package's trust comes from, and what it says of the card's files.
enum class Release {
    PackageSignature,  // two passes, the trusted comment names no card file
    CommentNames,      // two passes, wf:NAME=SHA256 fields in the trusted comment
    ListNames,         // single pass, a block list that names the card files
    FirstFormList,     // single pass, a block list of the form that names none
};

// What the card does once the updater has read `after` bytes of the file
// whose path ends in `file` ("overwrite" with `with`'s bytes, or "symlink" to
// the path `with`).
struct Hostile {
    std::string file;
    std::string how;
    std::string with;
};

struct SignedWaveformCase {
    const char* name;
    std::string config;
    // Signing key per file of kFiles; "" leaves the file unsigned.
    std::vector<std::string> keys;
    std::string spoiled;  // a file changed after it was signed; "" none
    // Per update-wf call, the card files whose signed bytes it read, in order.
    std::vector<Files> reads;
    std::string line;                // the step's console line; "" none
    std::optional<std::string> wbf;  // wf_wbf in the reboot's environment
    std::string wbfComment = "wf";   // a.wbf's trusted comment
    Hostile hostile = {};
    Release release = Release::PackageSignature;
    std::string otherRelease = "";  // named by the release with other bytes
    std::string notNamed = "";      // left out by the release
    size_t wbfSize = 0;             // a.wbf of that many bytes; 0: a short text
};

void PrintTo(const SignedWaveformCase& c, std::ostream* os) {
    *os << c.name;
}

std::string CardFileBytes(const SignedWaveformCase& c, const std::string& name) {
    if (name == kWaveformConfigName) return c.config;
    if (name == "a.wbf" && c.wbfSize != 0) return std::string(c.wbfSize, 'w');
    return "waveform data of " + name;
}

std::string Sha256Hex(const std::string& bytes) {
    const Sha256 hash =
        Sha256Of(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return HexOf(hash.data(), hash.size());
}

// The card files as the case's release names them.
std::vector<CardFileHash> ReleaseFiles(const SignedWaveformCase& c) {
    std::vector<CardFileHash> files;
    for (const char* name : kFiles) {
        if (name == c.notNamed) continue;
        const std::string bytes =
            name == c.otherRelease ? "release 3's " + std::string(name) : CardFileBytes(c, name);
        files.push_back(
            {name, Sha256Of(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())});
    }
    return files;
}

void SignRelease(const Board& board, const SignedWaveformCase& c) {
    const std::string package = board.Read(kPackageOnCard);
    if (c.release == Release::PackageSignature) {
        MinisignSign(board.Path(kPackageOnCard));
        return;
    }
    if (c.release == Release::CommentNames) {
        std::string comment = "release 3";
        for (const CardFileHash& file : ReleaseFiles(c)) comment += "\twf:" + CardFileField(file);
        MinisignSign(board.Path(kPackageOnCard), {"demo", comment, false});
        return;
    }
    BlockListBuilder builder;
    builder.Add(reinterpret_cast<const unsigned char*>(package.data()), package.size());
    BlockList list = builder.Finish();
    list.namesCardFiles = c.release == Release::ListNames;
    if (list.namesCardFiles) list.cardFiles = ReleaseFiles(c);
    board.Write(kList, SerializeBlockList(list));
    MinisignSign(board.Path(kList));
}

std::vector<std::string> HostileEnvironment(const Board& board, const SignedWaveformCase& c) {
    if (c.hostile.how.empty()) return {};
    std::string with = c.hostile.with;
    if (c.hostile.how == "overwrite") {
        board.WriteCardFile("forged", c.hostile.with);
        with = kCard + "forged";
    }
    const std::string name = c.hostile.file.substr(1);
    return {"INKFLASH_HOSTILE_FILE=" + c.hostile.file, "INKFLASH_HOSTILE_HOW=" + c.hostile.how,
            "INKFLASH_HOSTILE_WITH=" + with,
            "INKFLASH_HOSTILE_AFTER=" + std::to_string(CardFileBytes(c, name).size())};
}

// The descriptor numbers of the copies depend on what else the updater holds open.
std::string WithCopiesScrubbed(const std::string& transcript) {
    return std::regex_replace(transcript, std::regex("/proc/self/fd/[0-9]+"), "/proc/self/fd/<N>");
}

std::string GoldenName(const SignedWaveformCase& c) {
    std::string name = std::string("signed-waveform-") + c.name + ".console";
    for (char& ch : name) ch = ch == '_' ? '-' : ch;
    return name;
}

class SignedWaveform : public testing::TestWithParam<SignedWaveformCase> {};

TEST_P(SignedWaveform, UsesOnlySignedCardFiles) {
    const SignedWaveformCase& c = GetParam();
    Board board;
    WritePackage(board, {});
    for (const char* name : kFiles) board.WriteCardFile(name, CardFileBytes(c, name));
    SignRelease(board, c);
    for (size_t i = 0; i < c.keys.size(); ++i) {
        const std::string comment = i == 1 ? c.wbfComment : "wf";
        if (!c.keys[i].empty())
            MinisignSign(board.CardPath(kFiles[i]), {c.keys[i], comment, false});
    }
    if (!c.spoiled.empty()) board.WriteCardFile(c.spoiled, "changed after signing");
    board.LogToolEnvironment("reboot");
    const std::vector<std::string> env = HostileEnvironment(board, c);

    ProcessResult result = RunUpdaterBuild(board, KeyedUpdaterPath(), {"0", kPackageOnCard}, env,
                                           INKFLASH_HOSTILE_PRELOAD);

    EXPECT_EQ(result.exitStatus, 1) << result.Describe() << "\n" << result.err;
    EXPECT_TRUE(MatchesGolden("update", GoldenName(c), WithCopiesScrubbed(Transcript(result))));
    std::vector<std::vector<std::string>> reads;
    std::vector<std::vector<std::string>> expectedReads;
    for (const Files& files : c.reads) {
        expectedReads.emplace_back();
        for (const std::string& name : files) {
            expectedReads.back().push_back(Sha256Hex(CardFileBytes(c, name)));
        }
    }
    std::optional<std::string> wbf;
    for (const Call& call : board.Calls()) {
        if (call.tool == "update-wf") {
            reads.push_back(call.reads);
            // The copies, never the card's files.
            for (const std::string& arg : call.args) {
                EXPECT_EQ(fnmatch("/proc/self/fd/[0-9]*", arg.c_str(), 0), 0) << arg;
            }
        }
        if (call.tool == "reboot") wbf = call.Env("wf_wbf");
    }
    EXPECT_EQ(reads, expectedReads);
    EXPECT_EQ(wbf, c.wbf);
    const bool refusedAny = result.out.find(" not used: ") != std::string::npos ||
                            result.out.find("update-wf not run: ") != std::string::npos;
    if (c.line.empty()) {
        EXPECT_FALSE(refusedAny) << result.out;
    } else {
        EXPECT_NE(result.out.find("\n" + c.line + "\n"), std::string::npos) << result.out;
    }
}

const std::string kTwoFileConfig = "wf_wbf=a.wbf\nwf_info=b.info\n";
const std::string kThreeFileConfig = kTwoFileConfig + "wf_cmd=c.cmd\n";
const Files kTwoFiles = {"a.wbf", "b.info"};
const Files kThreeFiles = {"a.wbf", "b.info", "c.cmd"};
const std::vector<std::string> kAllSigned = {"demo", "demo", "demo", "demo"};

INSTANTIATE_TEST_SUITE_P(
    Cards, SignedWaveform,
    testing::Values(
        SignedWaveformCase{
            "all_signed", kTwoFileConfig, {"demo", "demo", "demo"}, "", {kTwoFiles}, "", "a.wbf"},
        SignedWaveformCase{"all_signed_three_files",
                           kThreeFileConfig,
                           {"demo", "demo-next", "demo", "demo"},
                           "",
                           {kThreeFiles},
                           "",
                           "a.wbf"},
        SignedWaveformCase{"config_unsigned",
                           kTwoFileConfig,
                           {"", "demo", "demo"},
                           "",
                           {},
                           "wfconf.ini not used: no signature file " + kCard + "wfconf.ini.minisig",
                           std::nullopt},
        SignedWaveformCase{"config_signed_by_stranger",
                           kTwoFileConfig,
                           {"stranger", "demo", "demo"},
                           "",
                           {},
                           "wfconf.ini not used: signed by key " + DemoKeyId("stranger") +
                               ", which is not trusted",
                           std::nullopt},
        SignedWaveformCase{"config_changed_after_signing",
                           kTwoFileConfig,
                           {"demo", "demo", "demo"},
                           "wfconf.ini",
                           {},
                           "wfconf.ini not used: signature of key " + DemoKeyId("demo") +
                               " does not match " + kCard + "wfconf.ini",
                           std::nullopt},
        SignedWaveformCase{"waveform_file_unsigned",
                           kTwoFileConfig,
                           {"demo", "", "demo"},
                           "",
                           {},
                           "update-wf not run: no signature file " + kCard + "a.wbf.minisig",
                           "a.wbf"},
        SignedWaveformCase{"info_file_changed_after_signing",
                           kTwoFileConfig,
                           {"demo", "demo", "demo"},
                           "b.info",
                           {},
                           "update-wf not run: signature of key " + DemoKeyId("demo") +
                               " does not match " + kCard + "b.info",
                           "a.wbf"},
        // The package's signature (minisign's default comment names the file)
        // copied beside a waveform file.
        SignedWaveformCase{"signature_made_for_another_file",
                           kTwoFileConfig,
                           {"demo", "demo", "demo"},
                           "",
                           {},
                           "update-wf not run: signature made for update.img",
                           "a.wbf",
                           "timestamp:1\tfile:update.img\thashed"},
        SignedWaveformCase{"signature_names_its_file",
                           kTwoFileConfig,
                           {"demo", "demo", "demo"},
                           "",
                           {kTwoFiles},
                           "",
                           "a.wbf",
                           "timestamp:1\tfile:a.wbf\thashed"},
        // Read once: the swapped file is never parsed.
        SignedWaveformCase{"config_swapped_after_its_check",
                           kTwoFileConfig,
                           {"demo", "demo", "demo"},
                           "",
                           {kTwoFiles},
                           "",
                           "a.wbf",
                           "wf",
                           {"/wfconf.ini", "overwrite", "wf_wbf=e.wbf\nwf_info=b.info\n"}},
        SignedWaveformCase{"command_file_unsigned",
                           kThreeFileConfig,
                           {"demo", "demo", "demo", ""},
                           "",
                           {},
                           "update-wf not run: no signature file " + kCard + "c.cmd.minisig",
                           "a.wbf"},
        // The card answers the tool's read with other bytes, or sends its
        // lookup of the name to the eMMC: the tool reads the checked copy.
        SignedWaveformCase{"waveform_file_changed_for_the_tool",
                           kTwoFileConfig,
                           kAllSigned,
                           "",
                           {kTwoFiles},
                           "",
                           "a.wbf",
                           "wf",
                           {"/a.wbf", "overwrite", "forged waveform, a.wbf"}},
        SignedWaveformCase{"waveform_file_a_symlink_for_the_tool",
                           kTwoFileConfig,
                           kAllSigned,
                           "",
                           {kTwoFiles},
                           "",
                           "a.wbf",
                           "wf",
                           {"/b.info", "symlink", "/dev/mmcblk0"}},
        SignedWaveformCase{"waveform_file_over_its_bound",
                           kTwoFileConfig,
                           kAllSigned,
                           "",
                           {},
                           "update-wf not run: " + kCard + "a.wbf is larger than " +
                               std::to_string(kMaxWaveformFileSize) + " bytes",
                           "a.wbf",
                           "wf",
                           {},
                           Release::PackageSignature,
                           "",
                           "",
                           kMaxWaveformFileSize + 1},
        // The release's own files, bound by its list or its trusted comment.
        SignedWaveformCase{"files_named_by_the_block_list",
                           kThreeFileConfig,
                           kAllSigned,
                           "",
                           {kThreeFiles},
                           "",
                           "a.wbf",
                           "wf",
                           {},
                           Release::ListNames},
        SignedWaveformCase{"files_named_by_the_trusted_comment",
                           kThreeFileConfig,
                           kAllSigned,
                           "",
                           {kThreeFiles},
                           "",
                           "a.wbf",
                           "wf",
                           {},
                           Release::CommentNames},
        // A list of the first form binds nothing: the files stand on their signatures.
        SignedWaveformCase{"block_list_of_the_first_form",
                           kTwoFileConfig,
                           kAllSigned,
                           "",
                           {kTwoFiles},
                           "",
                           "a.wbf",
                           "wf",
                           {},
                           Release::FirstFormList},
        // Release 1's signed files beside release 3's package.
        SignedWaveformCase{
            "old_release_waveform_file",
            kTwoFileConfig,
            kAllSigned,
            "",
            {},
            "update-wf not run: " + kCard + "a.wbf differs from the one " + kList + " names",
            "a.wbf",
            "wf",
            {},
            Release::ListNames,
            "a.wbf"},
        SignedWaveformCase{
            "old_release_config",
            kTwoFileConfig,
            kAllSigned,
            "",
            {},
            "wfconf.ini not used: " + kCard + "wfconf.ini differs from the one " + kList + " names",
            std::nullopt,
            "wf",
            {},
            Release::ListNames,
            "wfconf.ini"},
        SignedWaveformCase{"waveform_file_the_list_does_not_name",
                           kThreeFileConfig,
                           kAllSigned,
                           "",
                           {},
                           "update-wf not run: " + kCard + "c.cmd is not named by " + kList,
                           "a.wbf",
                           "wf",
                           {},
                           Release::ListNames,
                           "",
                           "c.cmd"},
        SignedWaveformCase{"old_release_file_against_the_trusted_comment",
                           kTwoFileConfig,
                           kAllSigned,
                           "",
                           {},
                           "update-wf not run: " + kCard +
                               "b.info differs from the one the trusted comment of " +
                               kPackageOnCard + ".minisig names",
                           "a.wbf",
                           "wf",
                           {},
                           Release::CommentNames,
                           "b.info"}),
    [](const testing::TestParamInfo<SignedWaveformCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
}  // namespace inkflash::test
