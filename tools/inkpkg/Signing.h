// Signatures for the host tools: the trusted key given on the command line,
// and the device's own check of a package against it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Findings.h"
#include "package/SignedFile.h"

namespace inkpkg {

// A public key from a minisign .pub file (`keyFile`) or its base64 line
// (`keyLine`); exactly one is given. ToolError when it is no public key.
inkflash::PublicKey LoadPublicKey(const std::string& keyFile, const std::string& keyLine);

// The same check as the keyed updater: PKG.minisig (or `signature`, when
// given), then the whole package.
inkflash::SignedFileCheck VerifyPackage(const std::string& package, const inkflash::PublicKey& key,
                                        const std::string& signature = "");

// The trusted comment of PKG.minisig as it stands, its signature not checked;
// none (with `why`) when the file is missing or cannot be parsed.
std::optional<std::string> UncheckedTrustedComment(const std::string& package, std::string& why);

// check --key: "unsigned" without a .minisig, "bad-signature" for every other refusal.
void AddSignatureFindings(std::vector<Finding>& findings, const std::string& package,
                          const std::string& keyFile);

}  // namespace inkpkg
