// Signed packages on the device: the keys the updater was built to trust, the
// check of the package before anything is written, and of the waveform files.
// An updater built without keys checks nothing and prints nothing of this.
#pragma once

#include <string>
#include <vector>

#include "package/Signature.h"

namespace inkflash {

// The trusted keys; none: signatures are not looked for.
void SetTrustedKeys(std::vector<PublicKey> keys);
const std::vector<PublicKey>& TrustedKeys();
inline bool SignaturesRequired() {
    return !TrustedKeys().empty();
}

// Whether a keyed updater refuses a package older than the reader's record
// (DowngradeCheck.h); off until set.
void SetDowngradesRefused(bool refuse);

// The device program of a keyed build: the keys as base64 key lines (what the
// keys file held at configure time), whether it refuses downgrades, then
// UpdaterMain.
int KeyedUpdaterMain(int argc, char** argv, const char* const keyLines[], int keyCount,
                     bool refuseDowngrades);

// The package against its .minisig. On success one console line with the key
// ID and the trusted comment, and the verified image digests go to
// g_builtinInfo; then, where downgrades are refused, the versions of the
// check's index against g_builtinInfo's record (a line more when the trusted
// comment allows a downgrade). On refusal one console line and the refusal
// message on the screen. True when the package may be used (always, without
// keys).
bool PackageSignatureAccepted(const char* updateFile, int factoryMode);

// A file of the card that the waveform step would use: true without keys or
// with a good signature; else false and one console line, "`what`: reason".
bool CardFileSigned(const std::string& path, const char* what);
// The waveform files named by the card (names relative to the card folder),
// each through CardFileSigned; false at the first that is not signed.
bool WaveformFilesSigned(const char* const names[], int count);

}  // namespace inkflash
