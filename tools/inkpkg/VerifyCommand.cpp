#include "Cli.h"
#include "Commands.h"
#include "Json.h"
#include "Signing.h"
#include "update/DowngradeCheck.h"

namespace inkpkg {

using inkflash::SignatureVerdict;

namespace {

// Only a verified trusted comment allows anything.
bool DowngradeAllowed(const inkflash::SignedFileCheck& check) {
    return check.verdict == SignatureVerdict::Good &&
           inkflash::AllowsDowngrade(check.trustedComment);
}

tools::Json CheckAsJson(const std::string& package, const inkflash::SignedFileCheck& check) {
    const bool good = check.verdict == SignatureVerdict::Good;
    tools::Json json = {
        {"package", package},
        {"signature", check.signaturePath},
        {"valid", good},
        {"verdict", inkflash::SignatureVerdictName(check.verdict)},
        {"reason", inkflash::DescribeCheck(check, package)},
    };
    // The key ID is known once the signature line was read.
    if (good || check.verdict >= SignatureVerdict::Legacy) {
        json["key_id"] = inkflash::KeyIdText(check.keyId);
    }
    if (good) json["trusted_comment"] = check.trustedComment;
    json["downgradeAllowed"] = DowngradeAllowed(check);
    return json;
}

}  // namespace

int VerifyCommand(const std::string& package, const std::string& keyFile,
                  const std::string& keyLine, const Output& output) {
    const inkflash::PublicKey key = LoadPublicKey(keyFile, keyLine);
    const inkflash::SignedFileCheck check = VerifyPackage(package, key);
    const bool good = check.verdict == SignatureVerdict::Good;
    if (output.json) {
        output.out << tools::DumpJson(CheckAsJson(package, check)) << "\n";
    } else if (good) {
        output.out << package << ": good signature, key " << inkflash::KeyIdText(check.keyId)
                   << ", trusted comment: " << check.trustedComment << "\n"
                   << package << ": the trusted comment "
                   << (DowngradeAllowed(check) ? "allows a downgrade (downgrade:allowed)"
                                               : "does not allow a downgrade")
                   << "\n";
    } else {
        output.out << package << ": " << inkflash::SignatureVerdictName(check.verdict) << ": "
                   << inkflash::DescribeCheck(check, package) << "\n";
    }
    return good ? kExitOk : kExitFindings;
}

}  // namespace inkpkg
