// The minisign key and signature parsers on the layouts minisign writes and
// on the ways a file can depart from them.
#include "package/Signature.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/Files.h"
#include "tests/support/Minisign.h"

namespace inkflash::test {
namespace {

// A signature minisign made with the demo key (prehashed form).
const std::string kSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUSRDiXcdwwzu6AUrUQHJg8ikjVlQRU/W8h6EjTzj+SbN2l4w2N/"
    "TUDqwaOZfVSSGV1NMXJKput32jL6tXhYpVdwPP85O8m91gg=\n"
    "trusted comment: release 1 \xC3\xBC\n"
    "NzDI3G0faNmVQ8f5tfZ/Oxek1ii20/AsbkDGPDzMK3N82X1XmIQG2zgNSk1xCKzXEwLx0gKhNjNKf+HxzBJRDQ==\n";

// Changes the first match only. A pattern that is not found fails the expectation, so a case can't
// quietly run on unaltered text.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

std::string CrLf(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

struct SignatureCase {
    // Becomes the end of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::string text;
    SignatureVerdict verdict;
};

// GoogleTest finds this by argument type and prints the short name instead of the whole parameter
// when a case fails.
void PrintTo(const SignatureCase& c, std::ostream* os) {
    *os << c.name;
}

class ParseSignatureTest : public testing::TestWithParam<SignatureCase> {};

TEST_P(ParseSignatureTest, GivesTheVerdict) {
    const SignatureCase& c = GetParam();
    DetachedSignature signature;
    std::string why;
    EXPECT_EQ(ParseSignature(c.text, signature, why), c.verdict) << why;
    // A reason is required only for Malformed. Legacy is still a full parse: key id and trusted
    // comment must be filled in just as for Good.
    if (c.verdict == SignatureVerdict::Malformed) {
        EXPECT_FALSE(why.empty());
    } else {
        EXPECT_EQ(KeyIdText(signature.keyId), DemoKeyId("demo"));
        // The comment comes without its prefix and line end, and the CRLF case holds the parser to
        // dropping the carriage return as well. The two bytes of the non-ASCII letter must come
        // through unchanged.
        EXPECT_EQ(signature.trustedComment, "release 1 \xC3\xBC");
    }
}

// Most cases change one thing in the good signature. The line feed that starts several patterns
// ties them to the beginning of a line: "trusted comment: " alone would first match inside
// "untrusted comment: " and damage the wrong line. The letters after it select the algorithm,
// where RUS is Good, RWS is Legacy and RXS is Malformed. No key is passed in, so the verdicts
// speak of the layout only, not of whether the signature verifies.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseSignatureTest,
    testing::Values(SignatureCase{"as_minisign_writes_it", kSignature, SignatureVerdict::Good},
                    SignatureCase{"crlf_line_ends", CrLf(kSignature), SignatureVerdict::Good},
                    SignatureCase{"no_last_line_end", kSignature.substr(0, kSignature.size() - 1),
                                  SignatureVerdict::Good},
                    SignatureCase{"legacy_algorithm", Replace(kSignature, "\nRUS", "\nRWS"),
                                  SignatureVerdict::Legacy},
                    SignatureCase{"unknown_algorithm", Replace(kSignature, "\nRUS", "\nRXS"),
                                  SignatureVerdict::Malformed},
                    // Ignored, as minisign ignores it.
                    SignatureCase{"a_fifth_line", kSignature + "more\n", SignatureVerdict::Good},
                    SignatureCase{"trusted_comment_over_8000_bytes",
                                  Replace(kSignature, "\ntrusted comment: ",
                                          "\ntrusted comment: " + std::string(8001, 'x')),
                                  SignatureVerdict::Malformed},
                    SignatureCase{"no_untrusted_comment",
                                  Replace(kSignature, "untrusted comment: ", "x: "),
                                  SignatureVerdict::Malformed},
                    SignatureCase{"no_trusted_comment_prefix",
                                  Replace(kSignature, "\ntrusted comment: ", "\ntrusted: "),
                                  SignatureVerdict::Malformed},
                    SignatureCase{"signature_line_short", Replace(kSignature, "91gg=\n", "\n"),
                                  SignatureVerdict::Malformed},
                    SignatureCase{"global_line_not_base64", Replace(kSignature, "DQ==\n", "D*==\n"),
                                  SignatureVerdict::Malformed},
                    SignatureCase{"empty", "", SignatureVerdict::Malformed}),
    [](const testing::TestParamInfo<SignatureCase>& info) { return std::string(info.param.name); });

struct KeyCase {
    const char* name;
    std::string text;
    bool parses;
};

class ParsePublicKeyTest : public testing::TestWithParam<KeyCase> {};

TEST_P(ParsePublicKeyTest, TakesTheFileOrItsKeyLine) {
    const KeyCase& c = GetParam();
    PublicKey key;
    std::string why;
    // The reason is printed if the result is unexpected, but its text is not checked for keys that
    // are refused.
    EXPECT_EQ(ParsePublicKey(c.text, key, why), c.parses) << why;
    if (c.parses) {
        // This is the same id the signature tests expect, which is what lets a signature be
        // matched to its key.
        EXPECT_EQ(KeyIdText(key.id), DemoKeyId("demo"));
    }
}

// The key line by itself, without the comment line of a key file; the refused variants below are
// cut from it.
const std::string kDemoKeyLine = "RWSRDiXcdwwzu82VpofbkxiDmumYF+KlguruzgY431Pz8K6XONaxjl5a";

// Two files joined are refused rather than read as the first key. A key line begins with RWS, so
// RUS, which is right for a signature, is wrong here. The cut line keeps 52 of 56 characters: a
// multiple of four is still well-formed base64, giving 39 bytes instead of 42, so it takes a
// length check to refuse it.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParsePublicKeyTest,
    testing::Values(KeyCase{"file", ReadFile(DemoPublicKey("demo")), true},
                    KeyCase{"key_line", kDemoKeyLine, true},
                    KeyCase{"key_line_with_line_end", kDemoKeyLine + "\n", true},
                    KeyCase{"two_keys",
                            ReadFile(DemoPublicKey("demo")) + ReadFile(DemoPublicKey("stranger")),
                            false},
                    KeyCase{"signature_algorithm", "RUS" + kDemoKeyLine.substr(3), false},
                    KeyCase{"cut_short", kDemoKeyLine.substr(0, 52), false},
                    KeyCase{"empty", "", false}),
    [](const testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace inkflash::test
