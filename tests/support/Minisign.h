// Signing and verifying with Debian's minisign, and the demo keys of
// sim/demo-keys (for tests and the demo only).
#pragma once

#include <string>
#include <vector>

#include "tests/support/Process.h"

namespace inkflash::test {

// sim/demo-keys/NAME.pub and NAME.key: "demo", "demo-next" (both trusted by
// updater_keyed_demo) and "stranger" (trusted by nobody).
std::string DemoPublicKey(const std::string& name);
std::string DemoSecretKey(const std::string& name);
// The key ID that minisign wrote into the public key's comment line.
std::string DemoKeyId(const std::string& name);

struct SignOptions {
    std::string key = "demo";
    std::string trustedComment = "inkflash test package";
    bool legacy = false;  // minisign -l: over the whole file
};

// minisign -S: writes FILE.minisig beside `file`. Fails the test when
// minisign does.
void MinisignSign(const std::string& file, const SignOptions& options = {});

// minisign -V -p PUB -m FILE [-x SIG].
ProcessResult MinisignVerify(const std::string& file, const std::string& publicKeyPath,
                             const std::string& signaturePath = "");

// The key line of a public key file (what minisign -P takes).
std::string PublicKeyLine(const std::string& publicKeyPath);

// A signature or key file's lines without their ends, and back, for tests
// that take one apart to change a line.
std::vector<std::string> SplitLines(const std::string& text);
std::string JoinLines(const std::vector<std::string>& lines, const std::string& end = "\n");

// The base64 of minisign's lines (the original alphabet, with padding).
std::string Base64Decode(const std::string& line);
std::string Base64Encode(const std::string& bytes);

}  // namespace inkflash::test
