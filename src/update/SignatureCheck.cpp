#include "update/SignatureCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/BoardPaths.h"
#include "display/eink.h"
#include "package/PackageFormat.h"
#include "package/SignedFile.h"
#include "storage/BuiltinInfoGetter.h"
#include "storage/ImageDigest.h"
#include "update/DowngradeCheck.h"
#include "update/updater.h"

namespace inkflash {
namespace {

std::vector<PublicKey>& Keys() {
    static std::vector<PublicKey> keys;
    return keys;
}

bool& RefuseDowngrades() {
    static bool refuse = false;
    return refuse;
}

struct Range {
    bool known = false;
    int64_t begin = 0;
    int64_t end = 0;
    int32_t size = 0;
    int32_t version = 0;
};

// The data range of each kind as the updater's reader will index it: the
// running offset of its walk, the last section of a kind winning.
class RangeIndexer : public PackageVisitor {
  public:
    void OnHeader(const PackageHeader& header) override {
        m_offset = int64_t{header.extraSize} + kPackageHeaderSize + kSectionDescriptorSize;
    }
    void OnWordPassedOver(const unsigned char* /*word*/, int64_t /*position*/) override {
        m_offset += 4;
    }
    void OnSection(const PackageSection& section) override {
        Range& range = m_ranges[static_cast<int>(section.kind->kind)];
        range = {true, m_offset, m_offset + section.size, section.size, section.version};
        m_offset += int64_t{section.size} + kSectionDescriptorSize;
    }
    const Range& Of(int kind) const { return m_ranges[kind]; }

  private:
    int64_t m_offset = 0;
    Range m_ranges[kModuleKindCount];
};

// Indexes the package without a word on the console. Nothing known when it
// is no regular file (the check refuses those).
RangeIndexer IndexQuietly(const char* path) {
    RangeIndexer indexer;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return indexer;
    struct stat st;
    FILE* stream = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "r") : nullptr;
    if (stream == nullptr) {
        close(fd);
        return indexer;
    }
    WalkPackage(stream, indexer);
    std::fclose(stream);
    return indexer;
}

// The digest of each kind's range, fed from the bytes as they are hashed.
class ImageDigester : public HashedBytesObserver {
  public:
    explicit ImageDigester(const RangeIndexer& index) : m_index(index) {}

    void OnBytes(int64_t position, const unsigned char* bytes, size_t count) override {
        const int64_t end = position + static_cast<int64_t>(count);
        for (int kind = 0; kind < kModuleKindCount; ++kind) {
            const Range& range = m_index.Of(kind);
            const int64_t from = std::max(position, range.begin);
            const int64_t to = std::min(end, range.end);
            if (!range.known || from >= to) continue;
            m_digests[kind].Add(bytes + (from - position), static_cast<size_t>(to - from));
            m_digested[kind] += to - from;
        }
    }

    // Only ranges that the file held whole: the writer fails on the others anyway.
    VerifiedImages Result() const {
        VerifiedImages images;
        images.required = true;
        for (int kind = 0; kind < kModuleKindCount; ++kind) {
            const Range& range = m_index.Of(kind);
            images.known[kind] = range.known && m_digested[kind] == range.end - range.begin;
            images.digest[kind] = m_digests[kind].Value();
        }
        return images;
    }

  private:
    const RangeIndexer& m_index;
    ImageDigest m_digests[kModuleKindCount];
    int64_t m_digested[kModuleKindCount] = {};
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
        case SignatureVerdict::Good:
            break;
    }
    return "?";
}

void ShowRefusal(const char* reason) {
    epd_display("\nUpdate refused: %s.\nRemove the card and restart.\n", reason);
}

// The versions are those of the check's own index, the comment the one it verified.
bool VersionsAccepted(const RangeIndexer& index, const std::string& trustedComment,
                      int factoryMode) {
    if (!RefuseDowngrades()) return true;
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

bool PackageSignatureAccepted(const char* updateFile, int factoryMode) {
    if (!SignaturesRequired()) return true;
    const RangeIndexer index = IndexQuietly(updateFile);
    ImageDigester digester(index);
    const SignedFileCheck check = CheckSignedFile(updateFile, TrustedKeys(), &digester);
    const std::string reason = DescribeCheck(check, updateFile);
    if (check.verdict != SignatureVerdict::Good) {
        std::printf("package refused: %s\n", reason.c_str());
        ShowRefusal(ScreenReason(check.verdict));
        return false;
    }
    std::printf("package %s\n", reason.c_str());
    if (!VersionsAccepted(index, check.trustedComment, factoryMode)) return false;
    g_builtinInfo->RequireVerifiedImages(digester.Result());
    return true;
}

bool CardFileSigned(const std::string& path, const char* what) {
    if (!SignaturesRequired()) return true;
    const SignedFileCheck check = CheckSignedFile(path, TrustedKeys());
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
