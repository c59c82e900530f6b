// The waveform step of the keyed updater: wfconf.ini and every file it hands
// to update-wf need a good signature of a trusted key. An unsigned
// configuration is skipped whole, an unsigned waveform file keeps the tool
// from running; each with one console line.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/Minisign.h"
#include "tests/update/UpdaterHarness.h"

namespace inkflash::test {
namespace {

using Args = std::vector<std::string>;

const std::string kCard = "/mnt/updatesd/";
const char* const kFiles[] = {kWaveformConfigName, "a.wbf", "b.info", "c.cmd"};

struct SignedWaveformCase {
    const char* name;
    std::string config;
    // Signing key per file of kFiles; "" leaves the file unsigned.
    std::vector<std::string> keys;
    std::string spoiled;  // a file changed after it was signed; "" none
    std::vector<Args> calls;
    std::string line;                // the step's console line; "" none
    std::optional<std::string> wbf;  // wf_wbf in the reboot's environment
    std::string wbfComment = "wf";   // a.wbf's trusted comment
    // Once the updater has read wfconf.ini whole, the card puts this in its
    // place (same length); "" none.
    std::string swappedConfig;
};

void PrintTo(const SignedWaveformCase& c, std::ostream* os) {
    *os << c.name;
}

class SignedWaveform : public testing::TestWithParam<SignedWaveformCase> {};

TEST_P(SignedWaveform, UsesOnlySignedCardFiles) {
    const SignedWaveformCase& c = GetParam();
    Board board;
    WritePackage(board, {});
    MinisignSign(board.Path(kPackageOnCard));
    board.WriteCardFile(kWaveformConfigName, c.config);
    for (const char* name : {"a.wbf", "b.info", "c.cmd"}) {
        board.WriteCardFile(name, std::string("waveform data of ") + name);
    }
    for (size_t i = 0; i < c.keys.size(); ++i) {
        const std::string comment = i == 1 ? c.wbfComment : "wf";
        if (!c.keys[i].empty())
            MinisignSign(board.CardPath(kFiles[i]), {c.keys[i], comment, false});
    }
    if (!c.spoiled.empty()) board.WriteCardFile(c.spoiled, "changed after signing");
    board.LogToolEnvironment("reboot");
    std::vector<std::string> env;
    if (!c.swappedConfig.empty()) {
        board.WriteCardFile("swapped.ini", c.swappedConfig);
        env = {"INKFLASH_HOSTILE_FILE=/wfconf.ini", "INKFLASH_HOSTILE_HOW=overwrite",
               "INKFLASH_HOSTILE_WITH=" + kCard + "swapped.ini",
               "INKFLASH_HOSTILE_AFTER=" + std::to_string(c.config.size())};
    }

    ProcessResult result = RunUpdaterBuild(board, KeyedUpdaterPath(), {"0", kPackageOnCard}, env,
                                           INKFLASH_HOSTILE_PRELOAD);

    EXPECT_EQ(result.exitStatus, 1) << result.Describe() << "\n" << result.err;
    std::vector<Args> calls;
    std::optional<std::string> wbf;
    for (const Call& call : board.Calls()) {
        if (call.tool == "update-wf") calls.push_back(call.args);
        if (call.tool == "reboot") wbf = call.Env("wf_wbf");
    }
    EXPECT_EQ(calls, c.calls);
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
const Args kTwoFiles = {kCard + "a.wbf", kCard + "b.info"};
const Args kThreeFiles = {kCard + "a.wbf", kCard + "b.info", kCard + "c.cmd"};

INSTANTIATE_TEST_SUITE_P(
    Cards, SignedWaveform,
    testing::Values(
        SignedWaveformCase{"all_signed",
                           kTwoFileConfig,
                           {"demo", "demo", "demo"},
                           "",
                           {kTwoFiles},
                           "",
                           "a.wbf",
                           "wf",
                           ""},
        SignedWaveformCase{"all_signed_three_files",
                           kThreeFileConfig,
                           {"demo", "demo-next", "demo", "demo"},
                           "",
                           {kThreeFiles},
                           "",
                           "a.wbf",
                           "wf",
                           ""},
        SignedWaveformCase{"config_unsigned",
                           kTwoFileConfig,
                           {"", "demo", "demo"},
                           "",
                           {},
                           "wfconf.ini not used: no signature file " + kCard + "wfconf.ini.minisig",
                           std::nullopt,
                           "wf",
                           ""},
        SignedWaveformCase{"config_signed_by_stranger",
                           kTwoFileConfig,
                           {"stranger", "demo", "demo"},
                           "",
                           {},
                           "wfconf.ini not used: signed by key " + DemoKeyId("stranger") +
                               ", which is not trusted",
                           std::nullopt,
                           "wf",
                           ""},
        SignedWaveformCase{"config_changed_after_signing",
                           kTwoFileConfig,
                           {"demo", "demo", "demo"},
                           "wfconf.ini",
                           {},
                           "wfconf.ini not used: signature of key " + DemoKeyId("demo") +
                               " does not match " + kCard + "wfconf.ini",
                           std::nullopt,
                           "wf",
                           ""},
        SignedWaveformCase{"waveform_file_unsigned",
                           kTwoFileConfig,
                           {"demo", "", "demo"},
                           "",
                           {},
                           "update-wf not run: no signature file " + kCard + "a.wbf.minisig",
                           "a.wbf",
                           "wf",
                           ""},
        SignedWaveformCase{"info_file_changed_after_signing",
                           kTwoFileConfig,
                           {"demo", "demo", "demo"},
                           "b.info",
                           {},
                           "update-wf not run: signature of key " + DemoKeyId("demo") +
                               " does not match " + kCard + "b.info",
                           "a.wbf",
                           "wf",
                           ""},
        // The package's signature (minisign's default comment names the file)
        // copied beside a waveform file.
        SignedWaveformCase{"signature_made_for_another_file",
                           kTwoFileConfig,
                           {"demo", "demo", "demo"},
                           "",
                           {},
                           "update-wf not run: signature made for update.img",
                           "a.wbf",
                           "timestamp:1\tfile:update.img\thashed",
                           ""},
        SignedWaveformCase{"signature_names_its_file",
                           kTwoFileConfig,
                           {"demo", "demo", "demo"},
                           "",
                           {kTwoFiles},
                           "",
                           "a.wbf",
                           "timestamp:1\tfile:a.wbf\thashed",
                           ""},
        // Read once: the swapped file is never parsed.
        SignedWaveformCase{"config_swapped_after_its_check",
                           kTwoFileConfig,
                           {"demo", "demo", "demo"},
                           "",
                           {kTwoFiles},
                           "",
                           "a.wbf",
                           "wf",
                           "wf_wbf=e.wbf\nwf_info=b.info\n"},
        SignedWaveformCase{"command_file_unsigned",
                           kThreeFileConfig,
                           {"demo", "demo", "demo", ""},
                           "",
                           {},
                           "update-wf not run: no signature file " + kCard + "c.cmd.minisig",
                           "a.wbf",
                           "wf",
                           ""}),
    [](const testing::TestParamInfo<SignedWaveformCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
}  // namespace inkflash::test
