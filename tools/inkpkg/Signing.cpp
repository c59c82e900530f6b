#include "Signing.h"

#include <fstream>
#include <sstream>

#include "ToolError.h"

namespace inkpkg {

inkflash::PublicKey LoadPublicKey(const std::string& keyFile, const std::string& keyLine) {
    std::string text = keyLine;
    const std::string source = keyFile.empty() ? "-P" : keyFile;
    if (!keyFile.empty()) {
        std::ifstream in(keyFile, std::ios::binary);
        if (!in) throw ToolError(keyFile, SystemReason());
        std::ostringstream bytes;
        bytes << in.rdbuf();
        text = bytes.str();
    }
    inkflash::PublicKey key;
    std::string why;
    if (!inkflash::ParsePublicKey(text, key, why)) throw ToolError(source, why);
    return key;
}

inkflash::SignedFileCheck VerifyPackage(const std::string& package, const inkflash::PublicKey& key,
                                        const std::string& signature) {
    return signature.empty() ? inkflash::CheckSignedFile(package, {key})
                             : inkflash::CheckFileAgainst(package, signature, {key});
}

std::optional<std::string> UncheckedTrustedComment(const std::string& package, std::string& why) {
    // No key: the check parses the signature file and stops at the key it names.
    const inkflash::SignedFileCheck check = inkflash::CheckSignedFile(package, {});
    if (check.verdict == inkflash::SignatureVerdict::UnknownKey) return check.trustedComment;
    why = inkflash::DescribeCheck(check, package);
    return std::nullopt;
}

void AddSignatureFindings(std::vector<Finding>& findings, const std::string& package,
                          const std::string& keyFile) {
    if (keyFile.empty()) return;
    const inkflash::SignedFileCheck check = VerifyPackage(package, LoadPublicKey(keyFile, ""));
    if (check.verdict == inkflash::SignatureVerdict::Good) return;
    const bool unsigned_ = check.verdict == inkflash::SignatureVerdict::Missing;
    findings.push_back(
        {unsigned_ ? "unsigned" : "bad-signature",
         inkflash::DescribeCheck(check, package) + "; a keyed updater refuses the package", -1});
}

}  // namespace inkpkg
