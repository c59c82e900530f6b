#include <unistd.h>

#include "Cli.h"
#include "Commands.h"
#include "Json.h"
#include "Signing.h"
#include "ToolError.h"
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
    tools::Json json = tools::JsonDocument();
    json["package"] = package;
    json["signature"] = check.signaturePath;
    json["valid"] = good;
    json["verdict"] = inkflash::SignatureVerdictName(check.verdict);
    json["reason"] = inkflash::DescribeCheck(check, package);
    // The key ID is known once the signature line was read.
    if (good || check.verdict >= SignatureVerdict::Legacy) {
        json["keyId"] = inkflash::KeyIdText(check.keyId);
    }
    if (good) json["trustedComment"] = check.trustedComment;
    json["downgradeAllowed"] = DowngradeAllowed(check);
    return json;
}

}  // namespace

int VerifyCommand(const std::string& package, const std::string& keyFile,
                  const std::string& keyLine, const std::string& signature, const Output& output) {
    const inkflash::PublicKey key = LoadPublicKey(keyFile, keyLine);
    // Without the package there is nothing to check; the signature's state
    // would only mislead.
    if (access(package.c_str(), R_OK) != 0) {
        throw ToolError(package, "cannot open: " + SystemReason());
    }
    const inkflash::SignedFileCheck check = VerifyPackage(package, key, signature);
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
