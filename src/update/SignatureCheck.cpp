#include "update/SignatureCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "common/BoardPaths.h"
#include "common/CardFiles.h"
#include "display/eink.h"
#include "package/BlockList.h"
#include "package/PackageFormat.h"
#include "package/SignedFile.h"
#include "package/VerifiedPackage.h"
#include "update/updater.h"

namespace inkflash {
namespace {

// wfconf.ini is far smaller; only its first 2048 bytes count.
constexpr size_t kMaxSignedCardFileSize = 64 * 1024;

std::vector<PublicKey>& Keys() {
    static std::vector<PublicKey> keys;
    return keys;
}

bool& RefuseDowngrades() {
    static bool refuse = false;
    return refuse;
}

// The two-pass form: the blocks of the package as its signature check hashes them.
class BlockListObserver : public HashedBytesObserver {
  public:
    void OnBytes(int64_t /*position*/, const unsigned char* bytes, size_t count) override {
        m_builder.Add(bytes, count);
    }
    BlockList Finish() { return m_builder.Finish(); }

  private:
    BlockListBuilder m_builder;
};

// What the screen says, short: the panel has 50 columns.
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
                     bool refuseDowngrades) {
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
    return UpdaterMain(argc, argv);
}

namespace {

bool RefuseCheck(const SignedFileCheck& check, const std::string& path) {
    RefusePackage(DescribeCheck(check, path), ScreenReason(check.verdict));
    return false;
}

// The single-pass form: the list read once, its signature checked over the
// bytes read, and those bytes parsed.
bool BlockListAccepted(const std::string& listPath, SignedFileCheck& signature, BlockList& list) {
    BlockListCheck check = CheckBlockListFile(listPath, TrustedKeys());
    signature = check.signature;
    switch (check.verdict) {
        case BlockListCheck::Verdict::Good:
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
bool PackageAccepted(const std::string& path, SignedFileCheck& check, BlockList& list) {
    BlockListObserver blocks;
    check = CheckSignedFile(path, TrustedKeys(), &blocks);
    if (check.verdict != SignatureVerdict::Good) return RefuseCheck(check, path);
    list = blocks.Finish();
    return true;
}

// Ends the run where the change is met: nothing of the block or after it
// reaches the eMMC, no version record is written and no reboot taken.
[[noreturn]] void RefuseChangedCard(const std::string& line) {
    RefusePackage(line, "the card changed while it was read");
    eink_deinit();
    std::fflush(stdout);
    // Not exit(): this runs inside a read of the package's stream.
    _exit(1);
}

[[noreturn]] void RefuseChangedBlock(int64_t block) {
    RefuseChangedCard("block " + std::to_string(block) + " changed after the check");
}

// The package through the trusted list; nullptr when it cannot be opened.
FILE* OpenVerifiedPackage(const char* updateFile, const BlockList& list) {
    const int fd = OpenRegularFile(updateFile, O_RDWR);
    if (fd == kNotRegularFile) PrintNotRegularFile(updateFile);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0) RefuseChangedCard(std::string(updateFile) + " cannot be examined");
    if (st.st_size != list.packageLength) {
        RefuseChangedCard(std::string(updateFile) + " is " + std::to_string(st.st_size) +
                          " bytes, its block list says " + std::to_string(list.packageLength));
    }
    FILE* stream = OpenVerifiedStream(fd, list, RefuseChangedBlock);
    if (stream == nullptr) close(fd);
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
    if (!(singlePass ? BlockListAccepted(listPath, check, list)
                     : PackageAccepted(path, check, list))) {
        return false;
    }
    std::printf("package %s\n", DescribeCheck(check, path).c_str());
    package.keyed = true;
    package.list = std::move(list);
    package.trustedComment = check.trustedComment;
    package.refuseDowngrades = RefuseDowngrades();
    return true;
}

FILE* OpenPackageForUpdate(const char* updateFile, const SignedPackage& package) {
    if (!package.keyed) return OpenPackageStream(updateFile);
    return OpenVerifiedPackage(updateFile, package.list);
}

void RefusePackage(const std::string& line, const char* screenReason) {
    std::printf("package refused: %s\n", line.c_str());
    ShowRefusal(screenReason);
}

bool CardFileSigned(const std::string& path, const char* what) {
    if (!SignaturesRequired()) return true;
    const SignedFileCheck check = CheckSignedFile(path, TrustedKeys());
    if (check.verdict == SignatureVerdict::Good) return true;
    std::printf("%s: %s\n", what, DescribeCheck(check, path).c_str());
    return false;
}

bool SignedCardFileBytes(const std::string& path, const char* what, std::string& bytes) {
    std::string detail;
    switch (ReadSmallFile(path, kMaxSignedCardFileSize, bytes, detail)) {
        case SmallFileRead::Read:
            break;
        case SmallFileRead::TooLarge:
            std::printf("%s: %s is larger than %zu bytes\n", what, path.c_str(),
                        kMaxSignedCardFileSize);
            return false;
        case SmallFileRead::Missing:
        case SmallFileRead::Unreadable:
            std::printf("%s: %s cannot be read: %s\n", what, path.c_str(),
                        detail.empty() ? "it is gone" : detail.c_str());
            return false;
    }
    const SignedFileCheck check = CheckSignedBytes(path, bytes, TrustedKeys());
    if (check.verdict == SignatureVerdict::Good) return true;
    std::printf("%s: %s\n", what, DescribeCheck(check, path).c_str());
    return false;
}

bool WaveformFilesSigned(const char* const names[], int count) {
    for (int i = 0; i < count; ++i) {
        if (!CardFileSigned(std::string(kCardFolder) + names[i], "update-wf not run")) return false;
    }
    return true;
}

}  // namespace inkflash
