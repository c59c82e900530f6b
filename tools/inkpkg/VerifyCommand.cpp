/*
 * Checks a package against a key and prints the outcome as one JSON document or as lines of text.
 * VerifyCommand loads the key, makes sure that the package can be read and picks the way: with no
 * signature named and a block list beside the package, VerifyWithBlockList takes over, else the
 * package's signature is checked directly. Both ways pass a card folder, when one is given, to
 * ReportCardFolder along with the release's own result. The exit code is kExitOk only when the
 * checks that were made all hold.
 */
#include <unistd.h>

#include "tools/common/Json.h"
#include "tools/inkpkg/CardFolder.h"
#include "tools/inkpkg/Cli.h"
#include "tools/inkpkg/Commands.h"
#include "tools/inkpkg/Signing.h"
#include "tools/model/ToolError.h"
#include "update/DowngradeCheck.h"

namespace inkpkg {

using inkflash::SignatureVerdict;

namespace {

// Only a verified trusted comment allows anything.
bool DowngradeAllowed(const inkflash::SignedFileCheck& check) {
    return check.verdict == SignatureVerdict::Good &&
           inkflash::AllowsDowngrade(check.trustedComment);
}

tools::Json CheckAsJson(const std::string& package, const inkflash::SignedFileCheck& check,
                        const Output& output) {
    // Fields that depend on the verdict are left out, not written empty: keyId until it is known,
    // trustedComment unless the signature is good. downgradeAllowed is there in every case, and
    // false for any verdict but Good.
    const bool good = check.verdict == SignatureVerdict::Good;
    tools::Json json = JsonDocument("verify", output);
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

void PrintDowngradeLine(const std::string& file, const inkflash::SignedFileCheck& check,
                        const Output& output) {
    output.out << file << ": the trusted comment "
               << (DowngradeAllowed(check) ? "allows a downgrade (downgrade:allowed)"
                                           : "does not allow a downgrade")
               << "\n";
}

void PrintVerdict(const std::string& package, const inkflash::SignedFileCheck& check,
                  const Output& output) {
    // A good signature gives two lines, the second about downgrades; any other verdict gives one,
    // with its name and the reason.
    if (check.verdict == SignatureVerdict::Good) {
        output.out << package << ": good signature, key " << inkflash::KeyIdText(check.keyId)
                   << ", trusted comment: " << check.trustedComment << "\n";
        PrintDowngradeLine(package, check, output);
    } else {
        output.out << package << ": " << inkflash::SignatureVerdictName(check.verdict) << ": "
                   << inkflash::DescribeCheck(check, package) << "\n";
    }
}

// PKG.blocks beside the package: the single-pass form, which a keyed updater
// takes instead of PKG.minisig; that is checked too when it is there.
int VerifyWithBlockList(const std::string& package, const inkflash::PublicKey& key,
                        const BlockListVerdict& list, const std::string& cardDir,
                        const Output& output) {
    const std::string listPath = package + inkflash::kBlockListSuffix;
    const inkflash::SignedFileCheck check = VerifyPackage(package, key);
    // With a list, a missing .minisig is no failure. One that is there has to be good.
    const bool packageSigned = check.verdict != SignatureVerdict::Missing;
    const bool packageGood = check.verdict == SignatureVerdict::Good;
    // Stays true without a card folder, so the folder counts in the exit code only when it was
    // asked for.
    bool cardGood = true;
    if (output.json) {
        // Without a .minisig the document carries only the package's name and the list, so the
        // absent file is not shown as an invalid signature.
        tools::Json json =
            packageSigned ? CheckAsJson(package, check, output) : JsonDocument("verify", output);
        if (!packageSigned) json["package"] = package;
        // The list has its own downgradeAllowed, taken from its own trusted comment; the one at
        // the top level speaks for the .minisig. It needs list.good, so a well-signed list that
        // does not match the package allows nothing.
        json["blockList"] = {
            {"path", listPath},
            {"valid", list.good},
            {"reason", list.message},
            {"downgradeAllowed", list.good && DowngradeAllowed(list.check.signature)}};
        if (!cardDir.empty()) {
            // Gets the document itself, so this has to come before the dump below; the text form
            // passes nullptr instead.
            cardGood = ReportCardFolder(cardDir, key, ReleaseListOf(list.check, listPath),
                                        list.good, output.out, &json);
        }
        output.out << tools::DumpJson(json) << "\n";
    } else {
        output.out << listPath << ": " << list.message << "\n";
        // The single pass takes the list's trusted comment.
        if (list.good) PrintDowngradeLine(listPath, list.check.signature, output);
        if (packageSigned) PrintVerdict(package, check, output);
        if (!cardDir.empty()) {
            cardGood = ReportCardFolder(cardDir, key, ReleaseListOf(list.check, listPath),
                                        list.good, output.out, nullptr);
        }
    }
    // The whole chain is the condition of the ?: operator. A good list with no .minisig gives
    // kExitOk, and the same list beside a .minisig that fails gives kExitFindings.
    return list.good && cardGood && (packageGood || !packageSigned) ? kExitOk : kExitFindings;
}

}  // namespace

int VerifyCommand(const std::string& package, const std::string& keyFile,
                  const std::string& keyLine, const std::string& signature,
                  const std::string& cardDir, const Output& output) {
    // Comes first, so a key that cannot be loaded throws before the package is looked at.
    const inkflash::PublicKey key = LoadPublicKey(keyFile, keyLine);
    // Without the package there is nothing to check; the signature's state
    // would only mislead.
    if (access(package.c_str(), R_OK) != 0) {
        throw ToolError(package, "cannot open: " + SystemReason());
    }
    // A signature named with -x is the one asked about; else a list beside
    // the package is what a keyed updater takes.
    if (signature.empty()) {
        // Also serves as the test for a list: with none there the verdict is dropped and the
        // direct check below runs.
        const BlockListVerdict list = VerifyBlockList(package, key);
        if (list.present) return VerifyWithBlockList(package, key, list, cardDir, output);
    }
    // An empty `signature` here means that no list was found, and VerifyPackage then uses the
    // package's own signature file.
    const inkflash::SignedFileCheck check = VerifyPackage(package, key, signature);
    const bool good = check.verdict == SignatureVerdict::Good;
    bool cardGood = true;
    if (output.json) {
        tools::Json json = CheckAsJson(package, check, output);
        if (!cardDir.empty()) {
            cardGood =
                ReportCardFolder(cardDir, key, ReleaseListOf(check), good, output.out, &json);
        }
        output.out << tools::DumpJson(json) << "\n";
    } else {
        PrintVerdict(package, check, output);
        if (!cardDir.empty()) {
            cardGood =
                ReportCardFolder(cardDir, key, ReleaseListOf(check), good, output.out, nullptr);
        }
    }
    // A check that fails has been printed by now and shows as kExitFindings; an unreadable package
    // or key has left by ToolError before.
    return good && cardGood ? kExitOk : kExitFindings;
}

}  // namespace inkpkg
