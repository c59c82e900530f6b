// inkpkg verify against Debian's minisign: on every signature, good or
// spoiled, the two give the same verdict (the legacy form aside, which the
// updater refuses on purpose), and check --key reports the signature's
// findings.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "Minisign.h"
#include "ToolTestSupport.h"

namespace {

using inkflash::test::DemoPublicKey;
using inkflash::test::MinisignSign;
using inkflash::test::MinisignVerify;
using inkflash::test::Noise;
using inkflash::test::PublicKeyLine;
using inkflash::test::ReadFile;
using inkflash::test::RunTool;
using inkflash::test::SignOptions;
using inkflash::test::TempDir;
using inkflash::test::ToolResult;
using inkflash::test::WriteFile;

const std::string kUmlautComment = "release 3 \xC3\xBC\xC3\xB6 \xE2\x82\xAC";

std::string Flip(std::string bytes, size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    return bytes;
}

struct InteropCase {
    const char* name;
    SignOptions sign;
    std::string verifyKey;  // the public key both tools are given
    // Spoils the signed file or its signature; nullptr: left as signed.
    std::function<void(const std::string& file)> spoil;
    bool valid;                 // what minisign -V says
    const char* inkpkgVerdict;  // what inkpkg verify says
};

void PrintTo(const InteropCase& c, std::ostream* os) {
    *os << c.name;
}

class VerifyInterop : public testing::TestWithParam<InteropCase> {};

TEST_P(VerifyInterop, AgreesWithMinisign) {
    const InteropCase& c = GetParam();
    TempDir dir;
    const std::string file = dir / "update.img";
    WriteFile(file, Noise(300000, 7));
    MinisignSign(file, c.sign);
    if (c.spoil) c.spoil(file);

    inkflash::test::ProcessResult minisign = MinisignVerify(file, DemoPublicKey(c.verifyKey));
    ToolResult byFile = RunTool({"verify", file, "-p", DemoPublicKey(c.verifyKey)});
    ToolResult byLine = RunTool({"verify", file, "-P", PublicKeyLine(DemoPublicKey(c.verifyKey))});

    EXPECT_EQ(minisign.exitStatus == 0, c.valid) << minisign.out << minisign.err;
    const bool inkpkgValid = std::string(c.inkpkgVerdict) == "good";
    EXPECT_EQ(byFile.status, inkpkgValid ? 0 : 1) << byFile.out << byFile.err;
    EXPECT_EQ(byLine.status, byFile.status);
    EXPECT_EQ(byLine.out, byFile.out);
    if (inkpkgValid) {
        // The trusted comment that minisign shows, byte for byte.
        EXPECT_NE(minisign.out.find("Trusted comment: " + c.sign.trustedComment + "\n"),
                  std::string::npos);
        EXPECT_NE(byFile.out.find(", trusted comment: " + c.sign.trustedComment + "\n"),
                  std::string::npos)
            << byFile.out;
    } else {
        EXPECT_EQ(byFile.out.rfind(file + ": " + c.inkpkgVerdict + ": ", 0), 0u) << byFile.out;
    }
}

void FlipPackageByte(const std::string& file) {
    WriteFile(file, Flip(ReadFile(file), 1000));
}

void ChangeTrustedComment(const std::string& file) {
    std::string text = ReadFile(file + ".minisig");
    const std::string prefix = "\ntrusted comment: ";
    const size_t at = text.find(prefix) + prefix.size();
    WriteFile(file + ".minisig", Flip(text, at));
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, VerifyInterop,
    testing::Values(
        InteropCase{"good", {"demo", "release 3", false}, "demo", nullptr, true, "good"},
        InteropCase{"good_non_ascii_comment",
                    {"demo", kUmlautComment, false},
                    "demo",
                    nullptr,
                    true,
                    "good"},
        InteropCase{
            "rotated_key", {"demo-next", "next", false}, "demo-next", nullptr, true, "good"},
        InteropCase{"flipped_package_byte",
                    {"demo", "release 3", false},
                    "demo",
                    FlipPackageByte,
                    false,
                    "bad signature"},
        InteropCase{"changed_trusted_comment",
                    {"demo", kUmlautComment, false},
                    "demo",
                    ChangeTrustedComment,
                    false,
                    "bad trusted comment"},
        InteropCase{
            "other_key", {"stranger", "release 3", false}, "demo", nullptr, false, "unknown key"},
        InteropCase{"no_signature",
                    {"demo", "release 3", false},
                    "demo",
                    [](const std::string& file) { std::remove((file + ".minisig").c_str()); },
                    false,
                    "missing"},
        // minisign still accepts the whole-file form; the updater does not.
        InteropCase{"legacy_form", {"demo", "release 3", true}, "demo", nullptr, true, "legacy"}),
    [](const testing::TestParamInfo<InteropCase>& info) { return std::string(info.param.name); });

TEST(Verify, PrintsJson) {
    TempDir dir;
    const std::string file = dir / "update.img";
    WriteFile(file, Noise(5000, 3));
    MinisignSign(file, {"demo", kUmlautComment, false});

    ToolResult result = RunTool({"verify", "--json", file, "-p", DemoPublicKey("demo")});

    ASSERT_EQ(result.status, 0) << result.err;
    const nlohmann::json json = nlohmann::json::parse(result.out);
    EXPECT_EQ(json.at("valid"), true);
    EXPECT_EQ(json.at("verdict"), "good");
    EXPECT_EQ(json.at("formatVersion"), 1);
    EXPECT_EQ(json.at("trustedComment"), kUmlautComment);
    EXPECT_EQ(json.at("keyId"), inkflash::test::DemoKeyId("demo"));
    EXPECT_EQ(json.at("signature"), file + ".minisig");
}

// -x takes the signature from any path; a package that is not there is
// named as missing, not its signature.
TEST(Verify, TakesTheSignatureFromWhereItIsGiven) {
    TempDir dir;
    const std::string file = dir / "update.img";
    WriteFile(file, Noise(5000, 4));
    MinisignSign(file, {"demo", "release 4", false});
    const std::string moved = dir / "elsewhere.sig";
    WriteFile(moved, ReadFile(file + ".minisig"));
    std::remove((file + ".minisig").c_str());
    const std::string key = DemoPublicKey("demo");
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string out;  // the start of the line on stdout, or of the one on stderr
    } rows[] = {
        {{"verify", file, "-p", key, "-x", moved}, 0, file + ": good signature, key "},
        {{"verify", file, "-p", key, "--signature", moved}, 0, file + ": good signature, key "},
        {{"verify", file, "-p", key},
         1,
         file + ": missing: no signature file " + file + ".minisig"},
        {{"verify", file, "-p", key, "-x", dir / "none.sig"},
         1,
         file + ": missing: no signature file " + dir / "none.sig"},
        {{"verify", dir / "none.img", "-p", key, "-x", moved},
         2,
         "inkpkg: " + dir / "none.img" + ": cannot open: No such file or directory\n"},
        {{"verify", dir / "none.img", "-p", key},
         2,
         "inkpkg: " + dir / "none.img" + ": cannot open: No such file or directory\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.back());
        const ToolResult result = RunTool(row.args);
        EXPECT_EQ(result.status, row.status) << result.err;
        const std::string& told = row.status == 2 ? result.err : result.out;
        EXPECT_EQ(told.substr(0, row.out.size()), row.out);
    }
    const auto json =
        nlohmann::json::parse(RunTool({"verify", "--json", file, "-p", key, "-x", moved}).out);
    EXPECT_EQ(json.at("signature"), moved);
    EXPECT_EQ(json.at("valid"), true);
}

// Only a verified trusted comment can allow a downgrade, and only with the
// exact field.
TEST(Verify, SaysWhetherTheTrustedCommentAllowsADowngrade) {
    struct Row {
        std::string comment;
        bool spoilComment;
        bool allowed;
    };
    for (const Row& row :
         {Row{"release 1\tdowngrade:allowed", false, true},
          Row{"downgrade:allowed\tfile:update.img", false, true}, Row{"release 1", false, false},
          Row{"release 1\tdowngrade:yes\tdowngrade:allowed", false, false},
          Row{"release 1 downgrade:allowed", false, false},
          Row{"release 1\tdowngrade:allowed", true, false}}) {
        SCOPED_TRACE(row.comment + (row.spoilComment ? " (changed)" : ""));
        TempDir dir;
        const std::string file = dir / "update.img";
        WriteFile(file, Noise(5000, 3));
        MinisignSign(file, {"demo", row.comment, false});
        if (row.spoilComment) ChangeTrustedComment(file);

        const ToolResult text = RunTool({"verify", file, "-p", DemoPublicKey("demo")});
        const ToolResult json = RunTool({"verify", "--json", file, "-p", DemoPublicKey("demo")});
        EXPECT_EQ(text.status, row.spoilComment ? 1 : 0) << text.out;
        const std::string line =
            file + (row.allowed ? ": the trusted comment allows a downgrade (downgrade:allowed)\n"
                                : ": the trusted comment does not allow a downgrade\n");
        EXPECT_EQ(text.out.find(line) != std::string::npos, !row.spoilComment) << text.out;
        EXPECT_EQ(nlohmann::json::parse(json.out).at("downgradeAllowed"), row.allowed);
    }
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;  // after "verify PKG"
};

class VerifyUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(VerifyUsage, ExitsTwo) {
    TempDir dir;
    const std::string file = dir / "update.img";
    WriteFile(file, "x");
    WriteFile(dir / "not.pub", "untrusted comment: x\nnot a key\n");
    std::vector<std::string> args = {"verify", file};
    for (const std::string& arg : GetParam().args) {
        args.push_back(arg == "NOT_A_KEY" ? dir / "not.pub" : arg);
    }
    ToolResult result = RunTool(args);
    EXPECT_EQ(result.status, 2) << result.out << result.err;
    EXPECT_FALSE(result.err.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Usage, VerifyUsage,
    testing::Values(UsageCase{"no_key", {}},
                    UsageCase{
                        "both_key_forms",
                        {"-p", DemoPublicKey("demo"), "-P", PublicKeyLine(DemoPublicKey("demo"))}},
                    UsageCase{"key_file_missing", {"-p", "/nonexistent/demo.pub"}},
                    UsageCase{"key_file_no_key", {"-p", "NOT_A_KEY"}},
                    UsageCase{"key_line_no_key", {"-P", "RWQ"}}),
    [](const testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// check --key: the signature's finding beside the package's own.
struct CheckKeyCase {
    const char* name;
    std::function<void(const std::string& package)> sign;
    int status;
    std::string code;  // empty: clean
};

class CheckWithKey : public testing::TestWithParam<CheckKeyCase> {};

TEST_P(CheckWithKey, ReportsTheSignature) {
    const CheckKeyCase& c = GetParam();
    TempDir dir;
    WriteFile(dir / "kn.bin", Noise(4000, 1));
    const std::string package = dir / "update.img";
    ASSERT_EQ(RunTool({"create", "-o", package, "--kn", dir / "kn.bin:1"}).status, 0);
    c.sign(package);

    ToolResult result = RunTool({"check", "--json", package, "--key", DemoPublicKey("demo")});

    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    const nlohmann::json json = nlohmann::json::parse(result.out);
    if (c.code.empty()) {
        EXPECT_EQ(json.at("clean"), true);
    } else {
        ASSERT_EQ(json.at("findings").size(), 1u) << result.out;
        EXPECT_EQ(json.at("findings")[0]["code"], c.code);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Findings, CheckWithKey,
    testing::Values(CheckKeyCase{"signed", [](const std::string& p) { MinisignSign(p); }, 0, ""},
                    CheckKeyCase{"unsigned", [](const std::string&) {}, 1, "unsigned"},
                    CheckKeyCase{"other_key",
                                 [](const std::string& p) {
                                     MinisignSign(p, {"stranger", "x", false});
                                 },
                                 1, "bad-signature"},
                    CheckKeyCase{"changed_after_signing",
                                 [](const std::string& p) {
                                     MinisignSign(p);
                                     FlipPackageByte(p);
                                 },
                                 1, "bad-signature"}),
    [](const testing::TestParamInfo<CheckKeyCase>& info) { return std::string(info.param.name); });

}  // namespace
