/*
 * Loads the trusted key and runs the inkflash checks of a package against it. A package can be
 * signed directly or through a block list beside it; for the list, the signature is checked first
 * and then the package's own blocks are computed and compared. AddSignatureFindings joins both
 * ways into findings, with a record for each signature file it looked at. A key or package that
 * cannot be read here throws ToolError, while a check that fails comes back as a verdict with its
 * reason.
 */
#include "tools/inkpkg/Signing.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tools/model/ToolError.h"

namespace inkpkg {

inkflash::PublicKey LoadPublicKey(const std::string& keyFile, const std::string& keyLine) {
    std::string text = keyLine;
    // The file wins over the line when both are set; errors name the file, or -P for a key from
    // the command line.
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

inkflash::BlockList BlockListOfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ToolError(path, SystemReason());
    inkflash::BlockListBuilder builder;
    std::vector<char> buffer(1 << 20);
    // The last read comes short and ends the loop, but its bytes still count, so Add runs before
    // the stream is tested again. A file of 2.5 MiB is added as 1 MiB, 1 MiB and 0.5 MiB; one of
    // exactly 2 MiB ends with an Add of zero bytes.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        builder.Add(reinterpret_cast<const unsigned char*>(buffer.data()),
                    static_cast<size_t>(in.gcount()));
    }
    // Reaching the end sets the fail bit too, so only bad() tells a read error from a normal end.
    if (in.bad()) throw ToolError(path, SystemReason());
    return builder.Finish();
}

namespace {

// Empty when the list is the package's.
std::string ListMismatch(const inkflash::BlockList& list, const std::string& package) {
    const inkflash::BlockList actual = BlockListOfFile(package);
    // The loop below uses one index for both lists, so the lengths have to agree first.
    if (actual.packageLength != list.packageLength) {
        return package + " is " + std::to_string(actual.packageLength) +
               " bytes, its block list says " + std::to_string(list.packageLength);
    }
    for (size_t i = 0; i < list.hashes.size(); ++i) {
        if (list.hashes[i] != actual.hashes[i]) {
            return "block " + std::to_string(i) + " of " + package + " is not the one listed";
        }
    }
    return "";
}

}  // namespace

BlockListVerdict VerifyBlockList(const std::string& package, const inkflash::PublicKey& key) {
    BlockListVerdict verdict;
    const std::string listPath = package + inkflash::kBlockListSuffix;
    struct stat st;
    // lstat does not follow links, so a dangling link named like the list counts as present and
    // gets checked, instead of passing for a package without a list.
    verdict.present = lstat(listPath.c_str(), &st) == 0;
    if (!verdict.present) return verdict;
    verdict.check = inkflash::CheckBlockListFile(listPath, {key});
    // Returning here keeps the package from being hashed against a list whose signature does not
    // hold.
    if (verdict.check.verdict != inkflash::BlockListCheck::Verdict::Good) {
        verdict.message = verdict.check.reason;
        return verdict;
    }
    // A good signature on the list is not enough: an empty text from ListMismatch is what makes
    // the verdict good.
    verdict.message = ListMismatch(verdict.check.list, package);
    verdict.good = verdict.message.empty();
    if (verdict.good) {
        const inkflash::SignedFileCheck& signature = verdict.check.signature;
        verdict.message = "good signature, key " + inkflash::KeyIdText(signature.keyId) +
                          ", trusted comment: " + signature.trustedComment + "; " +
                          std::to_string(verdict.check.list.hashes.size()) + " blocks match " +
                          package;
    }
    return verdict;
}

std::optional<std::string> UncheckedTrustedComment(const std::string& package, std::string& why,
                                                   std::string* signatureFile) {
    // No key: the check parses the signature file and stops at the key it names.
    const std::string listPath = package + inkflash::kBlockListSuffix;
    struct stat st;
    const std::string file = lstat(listPath.c_str(), &st) == 0 ? listPath : package;
    const inkflash::SignedFileCheck check = inkflash::CheckSignedFile(file, {});
    if (signatureFile != nullptr) *signatureFile = check.signaturePath;
    // UnknownKey is therefore the success case here; any other verdict is described in `why`.
    if (check.verdict == inkflash::SignatureVerdict::UnknownKey) return check.trustedComment;
    why = inkflash::DescribeCheck(check, file);
    return std::nullopt;
}

namespace {

SignatureSeen Seen(const std::string& file, const inkflash::SignedFileCheck& check) {
    SignatureSeen seen;
    seen.file = file;
    seen.signature = check.signaturePath;
    seen.valid = check.verdict == inkflash::SignatureVerdict::Good;
    // Relies on the order of the enum: verdicts from Legacy on are taken as reached after the key
    // ID was read. A verdict added or moved there changes what is shown.
    if (seen.valid || check.verdict >= inkflash::SignatureVerdict::Legacy) {
        seen.keyId = inkflash::KeyIdText(check.keyId);
    }
    // Left empty for any other verdict, as nothing then vouches for the text.
    if (seen.valid) seen.trustedComment = check.trustedComment;
    seen.line = file + ": " +
                (seen.valid ? "good signature, key " + seen.keyId +
                                  ", trusted comment: " + check.trustedComment
                            : std::string(inkflash::SignatureVerdictName(check.verdict)) + ": " +
                                  inkflash::DescribeCheck(check, file));
    return seen;
}

std::string Refused(const std::string& why) {
    return why + "; a keyed updater refuses the package";
}

}  // namespace

std::vector<SignatureSeen> AddSignatureFindings(std::vector<Finding>& findings,
                                                const std::string& package,
                                                const std::string& keyFile) {
    std::vector<SignatureSeen> seen;
    // Without a key nothing is checked, so there is no finding, not even for an unsigned package.
    if (keyFile.empty()) return seen;
    const inkflash::PublicKey key = LoadPublicKey(keyFile, "");
    const BlockListVerdict list = VerifyBlockList(package, key);
    const inkflash::SignedFileCheck check = VerifyPackage(package, key);
    const bool good = check.verdict == inkflash::SignatureVerdict::Good;
    const bool missing = check.verdict == inkflash::SignatureVerdict::Missing;
    if (list.present) {
        const std::string listPath = package + inkflash::kBlockListSuffix;
        SignatureSeen listSeen = Seen(listPath, list.check.signature);
        // Seen judged the list's signature alone, while list.good also needs the package's blocks
        // to match. For a well-signed list whose block 3 differs, valid turns from true to false
        // here, the line names the block and the trusted comment is dropped.
        listSeen.valid = list.good;
        listSeen.line = listPath + ": " + list.message;
        if (!list.good) {
            listSeen.trustedComment.clear();
            findings.push_back({FindingCode::BadBlockList, Refused(list.message), -1});
        }
        seen.push_back(listSeen);
        // A keyed updater takes the list; a .minisig beside it must hold all the same.
        if (missing) return seen;
    } else if (missing) {
        // Neither a list nor a .minisig: one finding, and an empty result because there was no
        // signature file to tell about.
        findings.push_back(
            {FindingCode::Unsigned, Refused(inkflash::DescribeCheck(check, package)), -1});
        return seen;
    }
    // Reached with or without a list, so a good list does not hide a .minisig that fails.
    if (!good) {
        findings.push_back(
            {FindingCode::BadSignature, Refused(inkflash::DescribeCheck(check, package)), -1});
    }
    seen.push_back(Seen(package, check));
    return seen;
}

}  // namespace inkpkg
