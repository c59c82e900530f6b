// Signed packages on the device: the keys the updater was built to trust, the
// check of the package before anything is written, and of the waveform files.
// An updater built without keys checks nothing and prints nothing of this.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "package/BlockList.h"
#include "package/Signature.h"
#include "package/UpdatePackageInfoGetter.h"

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
// keys file held at configure time), whether it refuses downgrades, how long
// a read of the package by the read-ahead may take before the card counts as
// not answering, then UpdaterMain.
int KeyedUpdaterMain(int argc, char** argv, const char* const keyLines[], int keyCount,
                     bool refuseDowngrades, int cardReadTimeoutSeconds);

// The card files that the package's trusted list binds to its release, and
// where that list is (the block list, or the trusted comment of PKG.minisig);
// not `bound`: the list binds none.
struct ReleaseCardFiles {
    bool bound = false;
    std::vector<CardFileHash> files;
    std::string source;
};

// What the signature check found, for the update that follows it: an
// unkeyed build checks nothing (not `keyed`).
struct SignedPackage {
    bool keyed = false;
    // Keyed: the package through its trusted block list, standing at its
    // start; the update takes it over.
    FILE* stream = nullptr;
    UpdatePackageInfoGetter index;  // keyed: its index, read once without a line
    std::string trustedComment;     // verified
    bool refuseDowngrades = false;
    ReleaseCardFiles releaseFiles;  // keyed: what the waveform step is held to
};

// The package's trusted block list: with PKG.blocks on the card (single
// pass) that list, read once and checked against PKG.blocks.minisig; else
// (two passes) the list of the package as it was hashed for PKG.minisig. On
// success one console line with the key ID and the trusted comment, the
// package opened through the list and its index read (a package that cannot
// be opened, examined or read is refused there: its line, the refusal on the
// screen, exit status 1), and `package` filled. On refusal one console line
// and the refusal message on the screen. True when the package may be used
// (always, without keys).
bool PackageSignatureAccepted(const char* updateFile, SignedPackage& package);

// The package stream for the update: unkeyed as before (nullptr when the
// package cannot be opened); keyed the stream of `package`, which hands on
// only blocks that match the trusted list, the run ended at the first that
// does not (one console line, the refusal on the screen, exit status 1).
FILE* OpenPackageForUpdate(const char* updateFile, const SignedPackage& package);

// "package refused: `line`" on the console, the refusal on the screen.
void RefusePackage(const std::string& line, const char* screenReason);

// A small card file read once into `bytes` and its signature checked over
// them, then held to the release's list (CardFileOfRelease); else false and
// one console line, "`what`: reason".
bool SignedCardFileBytes(const std::string& path, const char* what, const ReleaseCardFiles& release,
                         std::string& bytes);
// A waveform file as it was copied for update-wf (`name` relative to the card
// folder): its signature over the copied bytes, then the release's list; else
// false and one console line, "update-wf not run: reason".
bool WaveformCopyAccepted(const char* name, const Blake2b512& blake2b, const Sha256& sha256,
                          const ReleaseCardFiles& release);
// A card file of the waveform step against the release's list: true when the
// package's list binds no card files (a block list of the first form, or a
// two-pass package whose trusted comment has no wf: field), or names the file
// with these bytes; else false and one console line, "`what`: reason".
bool CardFileOfRelease(const char* name, const Sha256& sha256, const char* what,
                       const ReleaseCardFiles& release);

}  // namespace inkflash
