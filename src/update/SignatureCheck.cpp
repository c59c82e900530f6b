#include "update/SignatureCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/BoardPaths.h"
#include "common/CardFiles.h"
#include "display/eink.h"
#include "package/BlockList.h"
#include "package/PackageFormat.h"
#include "package/SignedFile.h"
#include "package/VerifiedPackage.h"
#include "update/WaveformConfig.h"
#include "update/updater.h"

namespace inkflash {
namespace {

// The panel's words for a package that cannot be opened, examined or read.
constexpr const char* kPackageUnreadable = "the package cannot be read";

// A local static is built at the first call, so the list does not depend on the order in which
// other files' globals are set up.
std::vector<PublicKey>& Keys() {
    static std::vector<PublicKey> keys;
    return keys;
}

bool& RefuseDowngrades() {
    static bool refuse = false;
    return refuse;
}

int& CardReadTimeoutSeconds() {
    static int seconds = 60;
    return seconds;
}

// What the screen says, short: the panel has 50 columns, and a line of
// "Update refused: REASON." must end before the last.
const char* ScreenReason(SignatureVerdict verdict) {
    switch (verdict) {
        case SignatureVerdict::Missing:
            return "no signature";
        case SignatureVerdict::Unreadable:
            return "unreadable signature";
        case SignatureVerdict::TooLarge:
        case SignatureVerdict::Malformed:
            return "damaged signature";
        case SignatureVerdict::Legacy:
            return "old signature form";
        case SignatureVerdict::UnknownKey:
            return "unknown key";
        case SignatureVerdict::BadSignature:
        case SignatureVerdict::BadGlobal:
            return "bad signature";
        case SignatureVerdict::FileUnreadable:
            return "package unreadable";
        case SignatureVerdict::FileChangedSize:
            return "package changed";
        case SignatureVerdict::WrongFile:
            return "signature of another file";
        case SignatureVerdict::Good:
            break;
    }
    return "?";
}

void ShowRefusal(const char* reason) {
    epd_display("\nUpdate refused: %s.\nRemove the card and restart.\n", reason);
}

}  // namespace

void SetTrustedKeys(std::vector<PublicKey> keys) {
    Keys() = std::move(keys);
}

const std::vector<PublicKey>& TrustedKeys() {
    return Keys();
}

void SetDowngradesRefused(bool refuse) {
    RefuseDowngrades() = refuse;
}

int KeyedUpdaterMain(int argc, char** argv, const char* const keyLines[], int keyCount,
                     bool refuseDowngrades, int cardReadTimeoutSeconds) {
    std::vector<PublicKey> keys;
    for (int i = 0; i < keyCount; ++i) {
        PublicKey key;
        std::string why;
        // The build checked the lines; a key that still does not parse trusts nothing.
        if (!ParsePublicKey(keyLines[i], key, why)) {
            std::printf("trusted key %d: %s; no update\n", i + 1, why.c_str());
            return 1;
        }
        keys.push_back(key);
    }
    SetTrustedKeys(std::move(keys));
    SetDowngradesRefused(refuseDowngrades);
    CardReadTimeoutSeconds() = cardReadTimeoutSeconds;
    return UpdaterMain(argc, argv);
}

namespace {

bool RefuseCheck(const SignedFileCheck& check, const std::string& path) {
    RefusePackage(DescribeCheck(check, path), ScreenReason(check.verdict));
    return false;
}

// The single-pass form: the list read once, its signature checked over the
// bytes read, and those bytes parsed.
bool BlockListAccepted(const std::string& listPath, SignedFileCheck& signature, BlockList& list,
                       ReleaseCardFiles& release) {
    BlockListCheck check = CheckBlockListFile(listPath, TrustedKeys());
    signature = check.signature;
    switch (check.verdict) {
        case BlockListCheck::Verdict::Good:
            release = {check.list.namesCardFiles, check.list.cardFiles, listPath};
            list = std::move(check.list);
            return true;
        case BlockListCheck::Verdict::BadSignature:
            return RefuseCheck(check.signature, listPath);
        case BlockListCheck::Verdict::Unreadable:
            RefusePackage(check.reason, "unreadable block list");
            return false;
        case BlockListCheck::Verdict::TooLarge:
        case BlockListCheck::Verdict::Malformed:
            break;
    }
    RefusePackage(check.reason, "damaged block list");
    return false;
}

// The two-pass form: the package hashed for its own signature, its blocks noted.
bool PackageAccepted(const std::string& path, SignedFileCheck& check, BlockList& list,
                     ReleaseCardFiles& release) {
    SpreadBlockListBuilder blocks(CardReadTimeoutSeconds());
    check = CheckSignedFile(path, TrustedKeys(), &blocks);
    if (check.verdict != SignatureVerdict::Good) return RefuseCheck(check, path);
    list = blocks.Finish();
    CommentCardFiles named = CardFilesOfComment(check.trustedComment);
    release = {named.named, std::move(named.files),
               "the trusted comment of " + check.signaturePath};
    return true;
}

// Ends the run where it is met: nothing of the block or after it reaches
// the eMMC, no version record is written and no reboot taken.
[[noreturn]] void RefuseMidRead(const std::string& line, const char* screenReason) {
    RefusePackage(line, screenReason);
    eink_deinit();
    std::fflush(stdout);
    // Not exit(): this runs inside a read of the package's stream.
    _exit(1);
}

// Which form the list came from: a block that differs from it is, in the
// single pass, not the signed one; in two passes, changed since the first.
const char* NotAsListedReason(bool singlePass) {
    return singlePass ? "the package is not as signed" : "the card changed mid-update";
}

[[noreturn]] void RefuseBlock(const BlockRefusal& refusal, bool singlePass) {
    const std::string block = "block " + std::to_string(refusal.block);
    switch (refusal.fault) {
        case BlockFault::NotAsListed:
            RefuseMidRead(
                block + (singlePass ? " is not the signed one" : " changed after the check"),
                NotAsListedReason(singlePass));
        case BlockFault::Unreadable:
            RefuseMidRead(block + " cannot be read: " +
                              (refusal.error == 0 ? std::string("the file ends before it")
                                                  : std::string(std::strerror(refusal.error))),
                          "the card cannot be read");
        case BlockFault::NoAnswer:
            break;
    }
    RefuseMidRead(block + " cannot be read: the card stopped answering", "the card cannot be read");
}

// The package through the trusted list, or no return: a package that cannot
// be opened, examined or read is refused.
FILE* OpenVerifiedPackage(const char* updateFile, BlockList list, bool singlePass) {
    const std::string path = updateFile;
    const int fd = OpenRegularFile(updateFile, O_RDONLY);
    if (fd == kNotRegularFile) {
        RefuseMidRead(path + " is not a regular file", kPackageUnreadable);
    }
    if (fd < 0) {
        RefuseMidRead(path + " cannot be opened: " + std::strerror(errno), kPackageUnreadable);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        RefuseMidRead(path + " cannot be examined: " + std::strerror(errno), kPackageUnreadable);
    }
    if (st.st_size != list.packageLength) {
        RefuseMidRead(path + " is " + std::to_string(st.st_size) + " bytes, its block list says " +
                          std::to_string(list.packageLength),
                      NotAsListedReason(singlePass));
    }
    const auto refuse = [singlePass](const BlockRefusal& refusal) {
        RefuseBlock(refusal, singlePass);
    };
    FILE* stream = OpenVerifiedStream(fd, std::move(list), refuse, CardReadTimeoutSeconds());
    if (stream == nullptr) {  // the stream's failure closed fd
        RefuseMidRead(path + " cannot be opened: " + std::strerror(errno), kPackageUnreadable);
    }
    return stream;
}

// The package's index is read through the list before anything else is
// done (a package that cannot be read is refused here, before the waveform
// step); the stream stays open for the update, so no block is read twice.
FILE* IndexedPackage(const char* updateFile, BlockList list, bool singlePass,
                     UpdatePackageInfoGetter& index) {
    FILE* stream = OpenVerifiedPackage(updateFile, std::move(list), singlePass);
    index.IndexQuietly(stream);
    (void)fseeko(stream, 0, SEEK_SET);
    return stream;
}

}  // namespace

bool PackageSignatureAccepted(const char* updateFile, SignedPackage& package) {
    package = {};
    if (!SignaturesRequired()) return true;
    const std::string path = updateFile;
    const std::string listPath = path + kBlockListSuffix;
    struct stat st;
    const bool singlePass = lstat(listPath.c_str(), &st) == 0;
    SignedFileCheck check;
    BlockList list;
    if (!(singlePass ? BlockListAccepted(listPath, check, list, package.releaseFiles)
                     : PackageAccepted(path, check, list, package.releaseFiles))) {
        return false;
    }
    std::printf("package %s\n", DescribeCheck(check, path).c_str());
    package.keyed = true;
    package.stream = IndexedPackage(updateFile, std::move(list), singlePass, package.index);
    package.trustedComment = check.trustedComment;
    package.refuseDowngrades = RefuseDowngrades();
    return true;
}

FILE* OpenPackageForUpdate(const char* updateFile, const SignedPackage& package) {
    return package.keyed ? package.stream : OpenPackageStream(updateFile);
}

void RefusePackage(const std::string& line, const char* screenReason) {
    std::printf("package refused: %s\n", line.c_str());
    ShowRefusal(screenReason);
}

bool SignedCardFileBytes(const std::string& path, const char* what, const ReleaseCardFiles& release,
                         std::string& bytes) {
    std::string detail;
    switch (ReadSmallFile(path, kMaxSignedConfigSize, bytes, detail)) {
        case SmallFileRead::Read:
            break;
        case SmallFileRead::TooLarge:
            std::printf("%s: %s is larger than %zu bytes\n", what, path.c_str(),
                        kMaxSignedConfigSize);
            return false;
        case SmallFileRead::Missing:
        case SmallFileRead::Unreadable:
            std::printf("%s: %s cannot be read: %s\n", what, path.c_str(),
                        detail.empty() ? "it is gone" : detail.c_str());
            return false;
    }
    const SignedFileCheck check = CheckSignedBytes(path, bytes, TrustedKeys());
    if (check.verdict != SignatureVerdict::Good) {
        std::printf("%s: %s\n", what, DescribeCheck(check, path).c_str());
        return false;
    }
    const std::string name = path.substr(std::string(kCardFolder).size());
    return CardFileOfRelease(
        name.c_str(), Sha256Of(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
        what, release);
}

bool WaveformCopyAccepted(const char* name, const Blake2b512& blake2b, const Sha256& sha256,
                          const ReleaseCardFiles& release) {
    const char* what = "update-wf not run";
    const std::string path = std::string(kCardFolder) + name;
    const SignedFileCheck check = CheckSignedHash(path, blake2b, TrustedKeys());
    if (check.verdict != SignatureVerdict::Good) {
        std::printf("%s: %s\n", what, DescribeCheck(check, path).c_str());
        return false;
    }
    return CardFileOfRelease(name, sha256, what, release);
}

bool CardFileOfRelease(const char* name, const Sha256& sha256, const char* what,
                       const ReleaseCardFiles& release) {
    const std::string problem = ReleaseFileProblem(release.bound, release.files, release.source,
                                                   name, kCardFolder + std::string(name), sha256);
    if (problem.empty()) return true;
    std::printf("%s: %s\n", what, problem.c_str());
    return false;
}

}  // namespace inkflash
