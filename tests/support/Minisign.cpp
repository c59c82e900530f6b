#include "tests/support/Minisign.h"

#include <gtest/gtest.h>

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
    size_t start = text.find('\n') + 1;
    return text.substr(start, text.find('\n', start) - start);
}

}  // namespace inkflash::test
