/*
 * Builds the facts by which a report names its tool and its inputs, and turns them into JSON or a
 * line of text. A file is hashed and measured in one pass; the updater's build line and its view
 * of the signature are picked out of console text. The signature takes two steps: SignatureBeside
 * finds the file and reads the key from it, then JudgeSignature adds the verdict once a console
 * exists, and SignatureJson expects both to be done. Times are kept as time_t and written in UTC.
 */
#include "tools/inksim/Identity.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "package/BlockList.h"
#include "package/Signature.h"
#include "package/SignedFile.h"
#include "tools/common/Version.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/InksimError.h"

namespace inksim {
namespace {

// Owns one open descriptor, so that IdentifyFile closes it also when a read throws. A failed open
// throws from the constructor, so a finished object holds a valid descriptor. Copying is deleted
// because two owners would close the same number twice.
class ReadOnlyFd {
  public:
    explicit ReadOnlyFd(const std::string& path) : m_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (m_fd < 0) throw InksimError(path, "cannot open: " + SystemReason());
    }
    ~ReadOnlyFd() { close(m_fd); }
    ReadOnlyFd(const ReadOnlyFd&) = delete;
    ReadOnlyFd& operator=(const ReadOnlyFd&) = delete;
    int Get() const { return m_fd; }

  private:
    int m_fd;
};

std::string Hex(const unsigned char* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        // The high four bits come first: byte 0xAF gives digits[10] and digits[15], "af".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

}  // namespace

ToolStamp StampNow() {
    return {"inksim", tools::VersionNumber(), tools::BuildCommit(), std::time(nullptr)};
}

std::string IsoTime(std::time_t when) {
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::time_t ParseIsoTime(const std::string& text) {
    std::tm utc{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    // strptime returns where it stopped, so text left after the "Z" is turned down like text that
    // does not match. timegm reads the fields as UTC; mktime would shift them by the local zone.
    return end != nullptr && *end == '\0' ? timegm(&utc) : 0;
}

FileIdentity IdentifyFile(const std::string& path) {
    const ReadOnlyFd file(path);
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    // One block of 1 MiB is used again for each read, so an image of many gigabytes needs no more
    // memory than a small one.
    std::vector<unsigned char> block(1 << 20);
    uint64_t size = 0;
    for (;;) {
        const ssize_t got = read(file.Get(), block.data(), block.size());
        if (got < 0) throw InksimError(path, "cannot read: " + SystemReason());
        if (got == 0) break;
        crypto_hash_sha256_update(&state, block.data(), static_cast<unsigned long long>(got));
        // The size is the sum of the bytes hashed, so it belongs to the same content as the digest
        // even if the file changes meanwhile.
        size += static_cast<uint64_t>(got);
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    return {path, Hex(digest, sizeof digest), size};
}

std::string BannerBuildLine(const std::string& console) {
    std::istringstream in(console);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // A serial console ends lines with "\r\n"; with the "\r" left on, the comparison with the
        // dashes below would fail.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    // Written as i + 2 < size because size() - 2 would wrap round for a console of fewer than two
    // lines. Dashes with fewer than two lines after them are no match.
    for (size_t i = 0; i + 2 < lines.size(); ++i) {
        if (lines[i] == "----------" && !lines[i + 1].empty() && lines[i + 1].back() == ':') {
            return lines[i + 2];
        }
    }
    return "";
}

std::optional<PackageSignature> SignatureBeside(const std::string& package) {
    // The updater's own rule: a block list beside the package is the single pass.
    const std::string list = package + inkflash::kBlockListSuffix;
    const bool singlePass = Resolves(list);
    const std::string file = (singlePass ? list : package) + inkflash::kSignatureSuffix;
    if (!Resolves(file)) return std::nullopt;
    PackageSignature signature;
    signature.form = singlePass ? "single pass" : "two passes";
    signature.signatureFile = file;
    // The size is checked before the file is read. A file that is too large, or that does not
    // parse as a signature, still gives a result, with keyId and trustedComment empty; the verdict
    // stays empty until JudgeSignature.
    if (FileSize(file) <= inkflash::kMaxSignatureFileSize) {
        inkflash::DetachedSignature parsed;
        std::string why;
        const inkflash::SignatureVerdict verdict =
            inkflash::ParseSignature(ReadFile(file), parsed, why);
        if (verdict == inkflash::SignatureVerdict::Good ||
            verdict == inkflash::SignatureVerdict::Legacy) {
            signature.keyId = inkflash::KeyIdText(parsed.keyId);
            signature.trustedComment = parsed.trustedComment;
        }
    }
    return signature;
}

// Takes the lines that begin with the updater's two phrases and keeps the first refusal. A refusal
// outweighs an acceptance wherever it stands: a "signed by key" line followed by a "refused" line
// gives "refused". With neither line the verdict is "not checked".
void JudgeSignature(PackageSignature& signature, const std::string& console) {
    std::istringstream in(console);
    bool accepted = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("package signed by key ", 0) == 0) accepted = true;
        if (line.rfind("package refused: ", 0) == 0 && signature.refusal.empty()) {
            signature.refusal = line;
        }
    }
    // A good signature over a package that then reads otherwise is a refusal too.
    signature.verdict = !signature.refusal.empty() ? "refused"
                        : accepted                 ? "accepted"
                                                   : "not checked";
}

tools::Json SignatureJson(const PackageSignature& signature) {
    auto orNull = [](const std::string& text) {
        return text.empty() ? tools::Json() : tools::Json(text);
    };
    return {{"form", signature.form},
            {"file", signature.signatureFile},
            {"keyId", orNull(signature.keyId)},
            {"trustedComment", orNull(signature.keyId.empty() ? "" : signature.trustedComment)},
            {"verdict", signature.verdict},
            {"refusal", orNull(signature.refusal)}};
}

tools::Json ToolJson(const ToolStamp& stamp) {
    return {{"name", stamp.name}, {"version", stamp.version}, {"commit", stamp.commit}};
}

void PutStamp(tools::Json& document, const ToolStamp& stamp) {
    document["tool"] = ToolJson(stamp);
    document["startedAt"] = IsoTime(stamp.startedAt);
}

tools::Json FileJson(const FileIdentity& file, bool withPath) {
    tools::Json json = tools::Json::object();
    if (withPath) json["path"] = file.path;
    json["sha256"] = file.sha256;
    json["size"] = file.size;
    return json;
}

std::string StampLine(const ToolStamp& stamp) {
    return stamp.name + " " + stamp.version + " (commit " + stamp.commit + "), began " +
           IsoTime(stamp.startedAt);
}

}  // namespace inksim
