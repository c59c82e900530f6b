// inkpkg verify against Debian's minisign: on every signature, good or
// spoiled, the two give the same verdict (the legacy form aside, which the
// updater refuses on purpose), and check --key reports the signature's
// findings.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/Minisign.h"
#include "tests/tools/ToolTestSupport.h"

namespace {

using inkflash::test::Base64Decode;
using inkflash::test::Base64Encode;
using inkflash::test::DemoPublicKey;
using inkflash::test::DemoSecretKey;
using inkflash::test::JoinLines;
using inkflash::test::MinisignSign;
using inkflash::test::MinisignVerify;
using inkflash::test::Noise;
using inkflash::test::ProcessResult;
using inkflash::test::PublicKeyLine;
using inkflash::test::ReadFile;
using inkflash::test::RunTool;
using inkflash::test::SignOptions;
using inkflash::test::SplitLines;
using inkflash::test::TempDir;
using inkflash::test::ToolResult;
using inkflash::test::WriteFile;

// Holds two-byte and three-byte UTF-8 characters, spelled as escapes so that the bytes don't
// depend on the encoding of the source. It starts with an ASCII letter, which is the byte
// ChangeTrustedComment alters.
const std::string kUmlautComment = "release 3 \xC3\xBC\xC3\xB6 \xE2\x82\xAC";

// Works on its own copy and toggles one bit, so the length stays the same: 'r' (0x72) becomes 'R'
// (0x52). The index must lie inside the string.
std::string Flip(std::string bytes, size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    return bytes;
}

// The signing key and the key given for checking are separate, so that a case can sign with
// "stranger" and verify with "demo". The two expected results are separate as well, because the
// legacy form is valid to minisign and still refused by inkpkg.
struct InteropCase {
    const char* name;
    SignOptions sign;
    std::string verifyKey;  // the public key both tools are given
    // Spoils the signed file or its signature; nullptr: left as signed.
    std::function<void(const std::string& file)> spoil;
    bool valid;                 // what minisign -V says
    const char* inkpkgVerdict;  // what inkpkg verify says
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const InteropCase& c, std::ostream* os) {
    *os << c.name;
}

class VerifyInterop : public testing::TestWithParam<InteropCase> {};

// Signs a file, spoils it if the case asks for that, then runs minisign once and inkpkg twice,
// with the key as a file (-p) and as a line (-P). The key's form must change neither the status
// nor the output, so only the output of the first run is held against the golden file.
TEST_P(VerifyInterop, AgreesWithMinisign) {
    const InteropCase& c = GetParam();
    TempDir dir;
    const std::string file = dir / "update.img";
    WriteFile(file, Noise(300000, 7));
    MinisignSign(file, c.sign);
    // Spoiling has to follow signing, otherwise the signature would cover the altered bytes and
    // hold.
    if (c.spoil) c.spoil(file);

    inkflash::test::ProcessResult minisign = MinisignVerify(file, DemoPublicKey(c.verifyKey));
    ToolResult byFile = RunTool({"verify", file, "-p", DemoPublicKey(c.verifyKey)});
    ToolResult byLine = RunTool({"verify", file, "-P", PublicKeyLine(DemoPublicKey(c.verifyKey))});

    EXPECT_EQ(minisign.exitStatus == 0, c.valid) << minisign.out << minisign.err;
    // Every verdict but "good" must exit with 1. In the legacy case minisign exits with 0 while
    // "legacy" makes the expected inkpkg status 1.
    const bool inkpkgValid = std::string(c.inkpkgVerdict) == "good";
    EXPECT_EQ(byFile.status, inkpkgValid ? 0 : 1) << byFile.out << byFile.err;
    EXPECT_EQ(byLine.status, byFile.status);
    EXPECT_EQ(byLine.out, byFile.out);
    EXPECT_TRUE(inkflash::test::MatchesToolGolden(std::string("verify-") + c.name + ".txt",
                                                  byFile.out, dir));
    // The line end belongs to the search text, so a comment that is merely a prefix of the one
    // shown doesn't pass.
    if (inkpkgValid) {
        // The trusted comment that minisign shows, byte for byte.
        EXPECT_NE(minisign.out.find("Trusted comment: " + c.sign.trustedComment + "\n"),
                  std::string::npos);
    }
}

// Leaves the signature files alone, so it must run after signing. The file must be longer than
// 1000 bytes, since the byte at offset 1000 is the one replaced.
void FlipPackageByte(const std::string& file) {
    WriteFile(file, Flip(ReadFile(file), 1000));
}

// Changes the first character of the trusted comment, for example "release 3" into "Release 3",
// and nothing else. The signature over the package still holds; only the global signature, which
// covers the comment, fails. The comment must not be empty, or the flipped byte would be its line
// end.
void ChangeTrustedComment(const std::string& file) {
    std::string text = ReadFile(file + ".minisig");
    // The leading line end keeps the search from stopping inside "untrusted comment: " on the
    // first line, which contains the same words.
    const std::string prefix = "\ntrusted comment: ";
    const size_t at = text.find(prefix) + prefix.size();
    WriteFile(file + ".minisig", Flip(text, at));
}

// The name of a case becomes part of the test's name and of its golden file's name, so it has to
// be unique and made of letters, digits and underscores.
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

// The layout of a .minisig as minisign -V reads it and as inkpkg verify (the
// updater's parser) reads it: for every row the two agree.

// The signature with another trusted comment, its global signature made
// again with the demo key's secret half (minisign itself refuses to write
// long comments). The demo key has no password: its secret key lies in the
// clear behind the algorithm, KDF and checksum fields, the salt, the limits
// and the key ID.
std::string WithTrustedComment(const std::string& minisig, const std::string& comment) {
    // The four lines are the untrusted comment, the signature, the trusted comment and the global
    // signature. Only the last two are replaced, so the signature over the package stays valid and
    // the new comment is all that can alter the verdict.
    std::vector<std::string> lines = SplitLines(minisig);
    const std::string secret = Base64Decode(SplitLines(ReadFile(DemoSecretKey("demo")))[1]);
    // The decoded line has 2 bytes of algorithm and 8 of key ID before the 64 bytes of signature,
    // hence the offset of 10.
    const std::string signature = Base64Decode(lines[1]).substr(10, 64);
    // The global signature covers the bare signature followed by the comment's text, without the
    // "trusted comment: " prefix and without a line end. Adding either would make the result
    // invalid.
    const std::string covered = signature + comment;
    unsigned char global[crypto_sign_BYTES];
    // The secret key starts at byte 62: three fields of 2 bytes, a salt of 32, two limits of 8 and
    // a key ID of 8 come before it. From there libsodium reads 64 bytes. The length output can be
    // null because a detached signature has a fixed size.
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(covered.data()),
                         covered.size(), reinterpret_cast<const unsigned char*>(&secret[62]));
    lines[2] = "trusted comment: " + comment;
    lines[3] = Base64Encode(std::string(reinterpret_cast<char*>(global), sizeof global));
    return JoinLines(lines);
}

// One expected result is enough here, as both tools must accept or both must refuse each form.
struct FormCase {
    const char* name;
    std::function<std::string(const std::string& minisig)> edit;
    bool valid;  // what both say
};

class SignatureFileForms : public testing::TestWithParam<FormCase> {};

// The package itself is never touched: it is signed normally, and then the text of its .minisig is
// passed through the case's edit. Any refusal therefore comes from the form of the signature file.
// Only success or failure is compared, not the message.
TEST_P(SignatureFileForms, AgreeWithMinisign) {
    const FormCase& c = GetParam();
    TempDir dir;
    const std::string file = dir / "update.img";
    WriteFile(file, Noise(5000, 2));
    MinisignSign(file, {"demo", "release 4", false});
    WriteFile(file + ".minisig", c.edit(ReadFile(file + ".minisig")));

    const ProcessResult minisign = MinisignVerify(file, DemoPublicKey("demo"));
    const ToolResult inkpkg = RunTool({"verify", file, "-p", DemoPublicKey("demo")});
    EXPECT_EQ(minisign.exitStatus == 0, c.valid) << minisign.out << minisign.err;
    EXPECT_EQ(inkpkg.status == 0, c.valid) << inkpkg.out << inkpkg.err;
}

// The forms show what counts: four lines in fixed positions. Text after the fourth line, CRLF line
// ends and a missing final line end are accepted, while a line removed or inserted among the four
// is not.
INSTANTIATE_TEST_SUITE_P(
    Forms, SignatureFileForms,
    testing::Values(
        FormCase{"as_written", [](const std::string& s) { return s; }, true},
        FormCase{"trailing_line", [](const std::string& s) { return s + "one more line\n"; }, true},
        FormCase{"trailing_blank_lines", [](const std::string& s) { return s + "\n\n"; }, true},
        FormCase{"crlf", [](const std::string& s) { return JoinLines(SplitLines(s), "\r\n"); },
                 true},
        FormCase{"no_final_line_end",
                 [](const std::string& s) { return s.substr(0, s.size() - 1); }, true},
        FormCase{"other_untrusted_comment",
                 [](const std::string& s) {
                     std::vector<std::string> lines = SplitLines(s);
                     // Neither signature covers this line, so its text may change freely, but the
                     // line must be there.
                     lines[0] = "untrusted comment: anything at all";
                     return JoinLines(lines);
                 },
                 true},
        FormCase{"missing_untrusted_comment",
                 [](const std::string& s) { return s.substr(s.find('\n') + 1); }, false},
        FormCase{"blank_line_inside",
                 [](const std::string& s) {
                     std::vector<std::string> lines = SplitLines(s);
                     // Index 2 is the place of the trusted comment, which moves down to index 3
                     // and pushes the global signature to index 4.
                     lines.insert(lines.begin() + 2, "");
                     return JoinLines(lines);
                 },
                 false},
        FormCase{"trusted_comment_of_1100_bytes",
                 [](const std::string& s) { return WithTrustedComment(s, std::string(1100, 'c')); },
                 true},
        FormCase{
            "trusted_comment_of_15000_bytes",
            [](const std::string& s) { return WithTrustedComment(s, std::string(15000, 'c')); },
            false}),
    [](const testing::TestParamInfo<FormCase>& info) { return std::string(info.param.name); });

TEST(Verify, PrintsJson) {
    TempDir dir;
    const std::string file = dir / "update.img";
    WriteFile(file, Noise(5000, 3));
    MinisignSign(file, {"demo", kUmlautComment, false});

    ToolResult result = RunTool({"verify", "--json", file, "-p", DemoPublicKey("demo")});

    // Stops the test here on failure, because the parser throws when the output isn't JSON.
    ASSERT_EQ(result.status, 0) << result.err;
    const nlohmann::json json = nlohmann::json::parse(result.out);
    EXPECT_EQ(json.at("valid"), true);
    EXPECT_EQ(json.at("verdict"), "good");
    EXPECT_EQ(json.at("formatVersion"), 1);
    // The parser undoes any JSON escaping, so this compares the UTF-8 bytes that were signed,
    // whether or not the output escapes them.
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
    // With the default PKG.minisig gone, success can only come from the path given, and the row
    // without -x has to report the default path as missing.
    std::remove((file + ".minisig").c_str());
    const std::string key = DemoPublicKey("demo");
    struct Row {
        std::vector<std::string> args;
        int status;
        // Only the start is compared, so a row can end before the key ID of a good signature.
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
        // A verdict, a missing signature included, goes to stdout with status 0 or 1. A package
        // that can't be opened is an error on stderr with status 2.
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
    // The rows pin how the comment is split: fields are separated by tabs and may come in any
    // position. After a space the text is no field, and a "downgrade:yes" ahead of
    // "downgrade:allowed" withholds the permission.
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
        // This alters the first letter of "release 1" and leaves the downgrade field as it was, so
        // the permission is lost through the failed check and not through the field's text.
        if (row.spoilComment) ChangeTrustedComment(file);

        const ToolResult text = RunTool({"verify", file, "-p", DemoPublicKey("demo")});
        const ToolResult json = RunTool({"verify", "--json", file, "-p", DemoPublicKey("demo")});
        EXPECT_EQ(text.status, row.spoilComment ? 1 : 0) << text.out;
        const std::string line =
            file + (row.allowed ? ": the trusted comment allows a downgrade (downgrade:allowed)\n"
                                : ": the trusted comment does not allow a downgrade\n");
        // For a changed comment neither wording fits. The row has allowed set to false, so the
        // line searched for is the one that denies a downgrade, and it must be absent.
        EXPECT_EQ(text.out.find(line) != std::string::npos, !row.spoilComment) << text.out;
        // The JSON carries this member even when verification fails, and it is then false; at()
        // would throw if it were left out.
        EXPECT_EQ(nlohmann::json::parse(json.out).at("downgradeAllowed"), row.allowed);
    }
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;  // after "verify PKG"
};

class VerifyUsage : public testing::TestWithParam<UsageCase> {};

// Status 2 marks a call that can't be carried out, apart from status 1 for a package that fails
// verification. The package exists in each case, so the missing, doubled or unreadable key is what
// is being refused.
TEST_P(VerifyUsage, ExitsTwo) {
    TempDir dir;
    const std::string file = dir / "update.img";
    WriteFile(file, "x");
    WriteFile(dir / "not.pub", "untrusted comment: x\nnot a key\n");
    std::vector<std::string> args = {"verify", file};
    for (const std::string& arg : GetParam().args) {
        // The cases are built before the test has its temporary directory, so they carry a
        // placeholder that is exchanged here for the path of the file without a key.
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

// inkpkg blocks, then minisign -Sm over the list.
void SignBlockList(const std::string& package) {
    // The list has to exist before it can be signed. An ASSERT leaves only this function: a
    // failure is recorded, but the calling test carries on.
    ASSERT_EQ(RunTool({"blocks", package}).status, 0);
    // Only the list is signed; the package gets no .minisig of its own from this function.
    MinisignSign(package + ".blocks");
}

// verify with PKG.blocks beside the package: the list's signature, the list
// itself and the package's blocks, as a keyed updater takes them.
// What verify prints for each case is in golden/verify-blocks-NAME.txt.
struct BlockListCase {
    const char* name;
    std::function<void(const std::string& package)> spoil;  // after SignBlockList
    int status;
};

class VerifyBlockList : public testing::TestWithParam<BlockListCase> {};

// The package has no signature of its own when the case begins, so the verdict rests on the list,
// the list's signature and the package's bytes. Each spoiled case damages one of these and must
// end in status 1.
TEST_P(VerifyBlockList, ChecksTheListAndThePackage) {
    const BlockListCase& c = GetParam();
    TempDir dir;
    const std::string package = dir / "update.img";
    WriteFile(package, Noise(300000, 3));
    SignBlockList(package);
    if (c.spoil) c.spoil(package);

    ToolResult result = RunTool({"verify", package, "-p", DemoPublicKey("demo")});

    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    EXPECT_TRUE(inkflash::test::MatchesToolGolden(std::string("verify-blocks-") + c.name + ".txt",
                                                  result.out, dir));
}

INSTANTIATE_TEST_SUITE_P(
    Lists, VerifyBlockList,
    testing::Values(
        BlockListCase{"good", nullptr, 0},
        BlockListCase{"package_byte_changed", FlipPackageByte, 1},
        BlockListCase{"package_longer",
                      [](const std::string& p) { WriteFile(p, ReadFile(p) + "x"); }, 1},
        BlockListCase{"list_changed",
                      [](const std::string& p) {
                          // The list changes after it was signed, so its signature no longer
                          // covers it although the package is intact.
                          WriteFile(p + ".blocks", Flip(ReadFile(p + ".blocks"), 30));
                      },
                      1},
        BlockListCase{"list_unsigned",
                      [](const std::string& p) { std::remove((p + ".blocks.minisig").c_str()); },
                      1},
        // A signature made for the package, copied beside the list.
        BlockListCase{"package_signature_beside_the_list",
                      [](const std::string& p) {
                          // The order matters: the signature is made first, then copied together
                          // with the package's bytes to the list's names, and the original is
                          // removed last. The copied signature really does match the bytes of the
                          // "list", yet verify must still fail.
                          MinisignSign(p, {"demo", "timestamp:1\tfile:update.img\thashed", false});
                          WriteFile(p + ".blocks", ReadFile(p));
                          WriteFile(p + ".blocks.minisig", ReadFile(p + ".minisig"));
                          std::remove((p + ".minisig").c_str());
                      },
                      1}),
    [](const testing::TestParamInfo<BlockListCase>& info) { return std::string(info.param.name); });

// check --key and verify on the same signature files beside a package: the
// same verdict and exit status, the signature's finding beside the
// package's own, and each good signature's key and trusted comment.
struct CheckKeyCase {
    // The findings and the good files are compared as ordered vectors, so a case must name them in
    // the order check reports them, with the block list before the package.
    const char* name;
    std::function<void(const std::string& package)> sign;
    int status;                      // of both
    std::vector<std::string> codes;  // check's findings; none: clean
    std::vector<std::string> good;   // the files a good signature holds: "" PKG, ".blocks"
};

class CheckWithKey : public testing::TestWithParam<CheckKeyCase> {};

// Runs verify once and check twice, as JSON and as text, on one package; all three must exit with
// the same status. The JSON supplies the codes and the good signatures, the text goes to the
// golden file.
TEST_P(CheckWithKey, AgreesWithVerify) {
    const CheckKeyCase& c = GetParam();
    TempDir dir;
    WriteFile(dir / "kn.bin", Noise(4000, 1));
    const std::string package = dir / "update.img";
    // A real package is needed, since check also examines the package's contents, and Noise alone
    // would add findings of its own to the signature's.
    ASSERT_EQ(RunTool({"create", "-o", package, "--kn", dir / "kn.bin:1"}).status, 0);
    c.sign(package);

    const ToolResult verify = RunTool({"verify", package, "-p", DemoPublicKey("demo")});
    const ToolResult json = RunTool({"check", "--json", package, "--key", DemoPublicKey("demo")});
    const ToolResult text = RunTool({"check", package, "--key", DemoPublicKey("demo")});

    EXPECT_EQ(verify.status, c.status) << verify.out << verify.err;
    EXPECT_EQ(json.status, c.status) << json.out << json.err;
    EXPECT_EQ(text.status, c.status) << text.out << text.err;
    const nlohmann::json doc = nlohmann::json::parse(json.out);
    std::vector<std::string> codes;
    for (const auto& finding : doc.at("findings")) codes.push_back(finding.at("code"));
    EXPECT_EQ(codes, c.codes) << json.out;
    EXPECT_EQ(doc.at("clean"), c.codes.empty());
    std::vector<std::string> good;
    for (const auto& signature : doc.at("signatures")) {
        // Entries that aren't valid are passed over here; what is wrong with them is covered by
        // the finding codes.
        if (!signature.at("valid")) continue;
        // Cutting off the package's path leaves "" for the package itself and ".blocks" for its
        // list, which is how the cases name them.
        good.push_back(signature.at("file").get<std::string>().substr(package.size()));
        EXPECT_EQ(signature.at("keyId"), inkflash::test::DemoKeyId("demo"));
        // This is the comment expected when MinisignSign is called without options, so a case that
        // expects a good signature has to sign that way.
        EXPECT_EQ(signature.at("trustedComment"), "inkflash test package");
    }
    EXPECT_EQ(good, c.good) << json.out;
    EXPECT_TRUE(inkflash::test::MatchesToolGolden(std::string("check-key-") + c.name + ".txt",
                                                  text.out, dir));
}

// Writes a proper signature that the demo key can't confirm. It concerns PKG.minisig only, so a
// block list signed earlier stays good.
void SignWithAnotherKey(const std::string& package) {
    MinisignSign(package, {"stranger", "x", false});
}

INSTANTIATE_TEST_SUITE_P(
    Findings, CheckWithKey,
    testing::Values(
        CheckKeyCase{"signed", [](const std::string& p) { MinisignSign(p); }, 0, {}, {""}},
        CheckKeyCase{"unsigned", [](const std::string&) {}, 1, {"unsigned"}, {}},
        CheckKeyCase{"other_key", SignWithAnotherKey, 1, {"bad-signature"}, {}},
        CheckKeyCase{"changed_after_signing",
                     [](const std::string& p) {
                         MinisignSign(p);
                         // Were these two calls swapped, the signature would cover the changed
                         // byte and the case would come out as signed.
                         FlipPackageByte(p);
                     },
                     1,
                     {"bad-signature"},
                     {}},
        CheckKeyCase{"signed_block_list", SignBlockList, 0, {}, {".blocks"}},
        CheckKeyCase{"signed_block_list_and_package",
                     [](const std::string& p) {
                         SignBlockList(p);
                         MinisignSign(p);
                     },
                     0,
                     {},
                     {".blocks", ""}},
        // A good list beside a .minisig of another key: a keyed updater takes
        // the list, and verify still fails the package.
        CheckKeyCase{"signed_block_list_beside_another_keys_signature",
                     [](const std::string& p) {
                         SignBlockList(p);
                         SignWithAnotherKey(p);
                     },
                     1,
                     {"bad-signature"},
                     {".blocks"}},
        CheckKeyCase{"block_list_of_a_changed_package",
                     [](const std::string& p) {
                         SignBlockList(p);
                         // The list and its signature are untouched and only the package no longer
                         // matches. Even so the list must not appear among the good signatures.
                         FlipPackageByte(p);
                     },
                     1,
                     {"bad-block-list"},
                     {}},
        CheckKeyCase{"unsigned_block_list",
                     [](const std::string& p) {
                         // The list is made but left unsigned, and the package has no signature
                         // either; the one finding expected is about the list, not "unsigned".
                         ASSERT_EQ(RunTool({"blocks", p}).status, 0);
                     },
                     1,
                     {"bad-block-list"},
                     {}}),
    [](const testing::TestParamInfo<CheckKeyCase>& info) { return std::string(info.param.name); });

}  // namespace
