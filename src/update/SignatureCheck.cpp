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
#include "storage/BuiltinInfoGetter.h"
#include "update/DowngradeCheck.h"
#include "update/WaveformConfig.h"
#include "update/updater.h"

namespace inkflash {
namespace {

std::vector<PublicKey>& Keys() {
    static std::vector<PublicKey> keys;
    return keys;
}

BlockList& TrustedList() {
    static BlockList list;
    return list;
}

// The card files that the package's trusted list binds to its release, and
// where that list is (the block list, or the trusted comment of PKG.minisig).
struct ReleaseCardFiles {
    bool bound = false;
    std::vector<CardFileHash> files;
    std::string source;
};

ReleaseCardFiles& ReleaseFiles() {
    static ReleaseCardFiles files;
    return files;
}

bool& RefuseDowngrades() {
    static bool refuse = false;
    return refuse;
}

// The package stream that the check opened through the list, for Update;
// `tried` when it tried (a package it could not open is not tried again).
struct OpenedPackageStream {
    FILE* stream = nullptr;
    bool tried = false;
};

OpenedPackageStream& OpenedPackage() {
    static OpenedPackageStream opened;
    return opened;
}

// Size and version of each kind as the updater's reader will index it, the
// last section of a kind winning.
class VersionIndexer : public PackageVisitor {
  public:
    void OnSection(const PackageSection& section) override {
        m_kinds[static_cast<int>(section.kind->kind)] = {section.size, section.version};
    }
    struct Kind {
        int32_t size = 0;
        int32_t version = 0;
    };
    const Kind& Of(int kind) const { return m_kinds[kind]; }

  private:
    Kind m_kinds[kModuleKindCount];
};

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

// The versions are those of the package's index read through the list, the
// comment the one the check verified.
bool VersionsAccepted(const VersionIndexer& index, const std::string& trustedComment,
                      int factoryMode) {
    KindVersions kinds[kModuleKindCount];
    for (const ModuleKindInfo& info : kModuleKinds) {
        const int k = static_cast<int>(info.kind);
        kinds[k] = {index.Of(k).size, g_builtinInfo->Version(info.kind), index.Of(k).version};
    }
    const DowngradeVerdict verdict =
        CheckDowngrade(factoryMode, g_builtinInfo->HasBuiltinInfo() != 0, kinds, trustedComment);
    if (verdict.downgrades.empty()) return true;
    const std::string list = DowngradeList(verdict.downgrades);
    if (verdict.allowed) {
        std::printf(
            "package older than this reader's firmware, allowed by its trusted comment: %s\n",
            list.c_str());
        return true;
    }
    std::printf("package refused: older than this reader's firmware: %s\n", list.c_str());
    ShowRefusal("older than this reader's firmware");
    return false;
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

void Refuse(const std::string& line, const char* screenReason) {
    std::printf("package refused: %s\n", line.c_str());
    ShowRefusal(screenReason);
}

bool RefuseCheck(const SignedFileCheck& check, const std::string& path) {
    Refuse(DescribeCheck(check, path), ScreenReason(check.verdict));
    return false;
}

// The single-pass form: the list read once, its signature checked over the
// bytes read, and those bytes parsed.
bool BlockListAccepted(const std::string& listPath, SignedFileCheck& signature) {
    BlockListCheck check = CheckBlockListFile(listPath, TrustedKeys());
    signature = check.signature;
    switch (check.verdict) {
        case BlockListCheck::Verdict::Good:
            ReleaseFiles() = {check.list.namesCardFiles, check.list.cardFiles, listPath};
            TrustedList() = std::move(check.list);
            return true;
        case BlockListCheck::Verdict::BadSignature:
            return RefuseCheck(check.signature, listPath);
        case BlockListCheck::Verdict::Unreadable:
            Refuse(check.reason, "unreadable block list");
            return false;
        case BlockListCheck::Verdict::TooLarge:
        case BlockListCheck::Verdict::Malformed:
            break;
    }
    Refuse(check.reason, "damaged block list");
    return false;
}

// The two-pass form: the package hashed for its own signature, its blocks noted.
bool PackageAccepted(const std::string& path, SignedFileCheck& check) {
    BlockListObserver blocks;
    check = CheckSignedFile(path, TrustedKeys(), &blocks);
    if (check.verdict != SignatureVerdict::Good) return RefuseCheck(check, path);
    TrustedList() = blocks.Finish();
    CommentCardFiles named = CardFilesOfComment(check.trustedComment);
    ReleaseFiles() = {named.named, std::move(named.files),
                      "the trusted comment of " + check.signaturePath};
    return true;
}

// Ends the run where the change is met: nothing of the block or after it
// reaches the eMMC, no version record is written and no reboot taken.
[[noreturn]] void RefuseChangedCard(const std::string& line) {
    Refuse(line, "the card changed while it was read");
    eink_deinit();
    std::fflush(stdout);
    // Not exit(): this runs inside a read of the package's stream.
    _exit(1);
}

[[noreturn]] void RefuseChangedBlock(int64_t block) {
    RefuseChangedCard("block " + std::to_string(block) + " changed after the check");
}

// The package through the trusted list; nullptr when it cannot be opened.
FILE* OpenVerifiedPackage(const char* updateFile) {
    const int fd = OpenRegularFile(updateFile, O_RDWR);
    if (fd == kNotRegularFile) PrintNotRegularFile(updateFile);
    if (fd < 0) return nullptr;
    struct stat st {};
    const BlockList& list = TrustedList();
    if (fstat(fd, &st) != 0) RefuseChangedCard(std::string(updateFile) + " cannot be examined");
    if (st.st_size != list.packageLength) {
        RefuseChangedCard(std::string(updateFile) + " is " + std::to_string(st.st_size) +
                          " bytes, its block list says " + std::to_string(list.packageLength));
    }
    FILE* stream = OpenVerifiedStream(fd, list, RefuseChangedBlock);
    if (stream == nullptr) close(fd);
    return stream;
}

// The downgrade check reads the index through the list: the stream stays
// open for Update, so no block is read twice.
bool DowngradeAccepted(const char* updateFile, const std::string& trustedComment, int factoryMode) {
    if (!RefuseDowngrades()) return true;
    VersionIndexer index;
    FILE* stream = OpenVerifiedPackage(updateFile);
    if (stream != nullptr) {
        WalkPackage(stream, index);
        (void)fseeko(stream, 0, SEEK_SET);
    }
    if (VersionsAccepted(index, trustedComment, factoryMode)) {
        OpenedPackage() = {stream, true};
        return true;
    }
    if (stream != nullptr) std::fclose(stream);
    return false;
}

}  // namespace

bool PackageSignatureAccepted(const char* updateFile, int factoryMode) {
    if (!SignaturesRequired()) return true;
    const std::string path = updateFile;
    const std::string listPath = path + kBlockListSuffix;
    struct stat st;
    const bool singlePass = lstat(listPath.c_str(), &st) == 0;
    SignedFileCheck check;
    if (!(singlePass ? BlockListAccepted(listPath, check) : PackageAccepted(path, check))) {
        return false;
    }
    std::printf("package %s\n", DescribeCheck(check, path).c_str());
    return DowngradeAccepted(updateFile, check.trustedComment, factoryMode);
}

FILE* OpenPackageForUpdate(const char* updateFile) {
    if (!SignaturesRequired()) return OpenPackageStream(updateFile);
    const OpenedPackageStream opened = OpenedPackage();
    OpenedPackage() = {};
    return opened.tried ? opened.stream : OpenVerifiedPackage(updateFile);
}

bool SignedCardFileBytes(const std::string& path, const char* what, std::string& bytes) {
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
        what);
}

bool WaveformCopyAccepted(const char* name, const Blake2b512& blake2b, const Sha256& sha256) {
    const char* what = "update-wf not run";
    const std::string path = std::string(kCardFolder) + name;
    const SignedFileCheck check = CheckSignedHash(path, blake2b, TrustedKeys());
    if (check.verdict != SignatureVerdict::Good) {
        std::printf("%s: %s\n", what, DescribeCheck(check, path).c_str());
        return false;
    }
    return CardFileOfRelease(name, sha256, what);
}

bool CardFileOfRelease(const char* name, const Sha256& sha256, const char* what) {
    const ReleaseCardFiles& release = ReleaseFiles();
    const std::string problem = ReleaseFileProblem(release.bound, release.files, release.source,
                                                   name, kCardFolder + std::string(name), sha256);
    if (problem.empty()) return true;
    std::printf("%s: %s\n", what, problem.c_str());
    return false;
}

}  // namespace inkflash
