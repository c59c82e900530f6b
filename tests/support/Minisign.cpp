/*
 * Runs the minisign program to sign and verify files, and takes key and signature files apart so
 * that tests can alter them. Paths to the demo keys come from the source tree. The line and base64
 * helpers are meant to be combined: split, decode, change, encode, join.
 */
#include "tests/support/Minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "tests/support/Board.h"
#include "tests/support/Files.h"

namespace inkflash::test {

std::string DemoPublicKey(const std::string& name) {
    return SourceDir() + "/sim/demo-keys/" + name + ".pub";
}

std::string DemoSecretKey(const std::string& name) {
    return SourceDir() + "/sim/demo-keys/" + name + ".key";
}

std::string DemoKeyId(const std::string& name) {
    const std::string prefix = "untrusted comment: minisign public key ";
    // Only the prefix's length is used: the ID is the 16 characters that follow it in the file's
    // first line.
    return ReadFile(DemoPublicKey(name)).substr(prefix.size(), 16);
}

void MinisignSign(const std::string& file, const SignOptions& options) {
    std::vector<std::string> argv = {"minisign", "-S",
                                     "-s",       DemoSecretKey(options.key),
                                     "-m",       file,
                                     "-t",       options.trustedComment,
                                     "-x",       file + ".minisig"};
    if (options.legacy) argv.push_back("-l");
    ProcessResult result = RunProcess(argv);
    // ASSERT_EQ returns from this function only; the calling test goes on unless it checks for the
    // failure.
    ASSERT_EQ(result.exitStatus, 0) << result.Describe() << "\n" << result.err;
}

ProcessResult MinisignVerify(const std::string& file, const std::string& publicKeyPath,
                             const std::string& signaturePath) {
    std::vector<std::string> argv = {"minisign", "-V", "-p", publicKeyPath, "-m", file};
    if (!signaturePath.empty()) argv.insert(argv.end(), {"-x", signaturePath});
    return RunProcess(argv);
}

std::string PublicKeyLine(const std::string& publicKeyPath) {
    std::string text = ReadFile(publicKeyPath);
    // The key is the second line. If it has no line end, the count passed to substr is huge and is
    // cut at the end of the text.
    size_t start = text.find('\n') + 1;
    return text.substr(start, text.find('\n', start) - start);
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Blank lines are kept as "". "a\nb" and "a\nb\n" split alike, so JoinLines gives both a final
    // line end.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string JoinLines(const std::vector<std::string>& lines, const std::string& end) {
    std::string text;
    for (const std::string& line : lines) text += line + end;
    return text;
}

std::string Base64Decode(const std::string& line) {
    // Four characters decode to at most three bytes, so the line's own length is always enough
    // room.
    std::string bytes(line.size(), '\0');
    size_t length = 0;
    // No characters are set to be ignored, so the line must come without its line end. A failure
    // is recorded, but the function still returns.
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                                line.c_str(), line.size(), nullptr, &length, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    bytes.resize(length);
    return bytes;
}

std::string Base64Encode(const std::string& bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length includes a terminating NUL: 10 bytes need 16 characters plus 1, and this
    // drops the last.
    text.resize(text.size() - 1);
    return text;
}

}  // namespace inkflash::test
