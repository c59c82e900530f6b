// Signatures for the host tools: the trusted key given on the command line,
// and the device's own check of a package against it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "package/SignedFile.h"
#include "tools/inkpkg/Findings.h"

namespace inkpkg {

// A public key from a minisign .pub file (`keyFile`) or its base64 line
// (`keyLine`); exactly one is given. ToolError when it is no public key.
inkflash::PublicKey LoadPublicKey(const std::string& keyFile, const std::string& keyLine);

// The same check as the keyed updater: PKG.minisig (or `signature`, when
// given), then the whole package.
inkflash::SignedFileCheck VerifyPackage(const std::string& package, const inkflash::PublicKey& key,
                                        const std::string& signature = "");

// The trusted comment of PKG.minisig as it stands (of PKG.blocks.minisig when
// PKG.blocks lies beside the package: what a keyed updater takes), its
// signature not checked; none (with `why`) when the file is missing or cannot
// be parsed.
// `signatureFile` (when given) is set to the signature file it read.
std::optional<std::string> UncheckedTrustedComment(const std::string& package, std::string& why,
                                                   std::string* signatureFile = nullptr);

// The block list of the file at `path` as `inkpkg blocks` writes it.
// ToolError when the file cannot be read.
inkflash::BlockList BlockListOfFile(const std::string& path);

// PKG.blocks beside the package, checked as a keyed updater checks it, and
// against the package's own blocks.
struct BlockListVerdict {
    bool present = false;
    bool good = false;
    inkflash::BlockListCheck check;
    std::string message;  // good: "good signature, key ..."; else what is wrong
};
BlockListVerdict VerifyBlockList(const std::string& package, const inkflash::PublicKey& key);

// A signature file that check --key looked at, as verify tells it.
struct SignatureSeen {
    std::string file;       // what is signed: PKG, or PKG.blocks
    std::string signature;  // PKG.minisig, PKG.blocks.minisig
    bool valid = false;
    std::string keyId;           // once the signature line was read
    std::string trustedComment;  // a good signature's
    std::string line;            // verify's line for it
};

// check --key: every signature file beside the package, as verify checks
// them: with PKG.blocks beside it "bad-block-list" for a list that a keyed
// updater refuses or that does not match the package, and "bad-signature"
// for a PKG.minisig that is there and does not hold; without it "unsigned"
// when there is no .minisig, "bad-signature" for every other refusal.
std::vector<SignatureSeen> AddSignatureFindings(std::vector<Finding>& findings,
                                                const std::string& package,
                                                const std::string& keyFile);

}  // namespace inkpkg
