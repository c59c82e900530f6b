/*
 * Turns minisign key and signature text into fixed-size byte arrays, finds the signing key and
 * verifies Ed25519 signatures with libsodium. The text goes through Lines and DecodeExactly, and a
 * parser that fails says why in a string. A full check runs ParseSignature, then FindKey with the
 * key ID it filled in, FileHasher over the file's bytes, and finally CheckSignature with those
 * results. Good from ParseSignature means well formed and prehashed; Good from CheckSignature
 * means that both signatures hold.
 */
#include "package/Signature.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace inkflash {
namespace {

// FileHasher keeps the libsodium state in a raw byte array and casts it at each use, so its header
// needs no sodium include. These checks stop the build if the library's state outgrows that array
// or its alignment.
static_assert(sizeof(crypto_generichash_state) <= 384, "state room of FileHasher");
static_assert(alignof(crypto_generichash_state) <= 64, "state alignment of FileHasher");

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Sums of the field sizes: 2 + 8 + 32 for a key and 2 + 8 + 64 for a signature line, which are 56
// and 100 characters in base64.
constexpr size_t kKeyBytes = 42;
constexpr size_t kSignatureLineBytes = 74;

// substr clamps to the text's length, so a text shorter than the prefix compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The lines of a text file, each without its "\n" (and a "\r" before it).
// A last line without a line end counts; an empty remainder does not.
std::vector<std::string_view> Lines(std::string_view text) {
    // The views point into the caller's text, which must outlive them.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Standard base64 with padding, decoding to exactly `size` bytes.
bool DecodeExactly(std::string_view text, unsigned char* out, size_t size) {
    size_t length = 0;
    const char* end = nullptr;
    // The null ignore set means that line breaks and spaces are not skipped. Because `end` is
    // passed, sodium stops at the first foreign character without failing, so the comparison with
    // the end of the text below is what rejects trailing characters. The length test rejects input
    // that decodes too short.
    if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return false;
    }
    return length == size && end == text.data() + text.size();
}

bool SodiumReady() {
    // sodium_init returns 0 the first time, 1 when already initialised and -1 on failure. The
    // static makes the call happen once, even with several threads.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

const char* SignatureVerdictName(SignatureVerdict verdict) {
    switch (verdict) {
        case SignatureVerdict::Good:
            return "good";
        case SignatureVerdict::Missing:
            return "missing";
        case SignatureVerdict::Unreadable:
            return "unreadable";
        case SignatureVerdict::TooLarge:
            return "too large";
        case SignatureVerdict::Malformed:
            return "malformed";
        case SignatureVerdict::Legacy:
            return "legacy";
        case SignatureVerdict::UnknownKey:
            return "unknown key";
        case SignatureVerdict::BadSignature:
            return "bad signature";
        case SignatureVerdict::BadGlobal:
            return "bad trusted comment";
        case SignatureVerdict::FileUnreadable:
            return "file unreadable";
        case SignatureVerdict::FileChangedSize:
            return "file changed size";
        case SignatureVerdict::WrongFile:
            return "wrong file";
    }
    return "?";
}

std::string KeyIdText(const KeyId& id) {
    std::string text;
    // Walks from the last byte to the first: bytes 01 02 03 04 05 06 07 08 give
    // "0807060504030201". Leading zeros stay, so the text has 16 digits.
    for (size_t i = id.size(); i-- > 0;) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", id[i]);
        text += hex;
    }
    return text;
}

bool ParsePublicKey(std::string_view text, PublicKey& key, std::string& why) {
    std::vector<std::string_view> lines = Lines(text);
    // Two lines without the comment prefix on the first stay two and fail the next test.
    if (lines.size() == 2 && StartsWith(lines[0], kUntrustedPrefix)) lines.erase(lines.begin());
    if (lines.size() != 1) {
        why = "not a public key: expected a comment line and a key line, or the key line alone";
        return false;
    }
    unsigned char bytes[kKeyBytes];
    if (!DecodeExactly(lines[0], bytes, sizeof bytes)) {
        why = "not a public key: the key line is not base64 of 42 bytes";
        return false;
    }
    if (bytes[0] != 'E' || bytes[1] != 'd') {
        why = "not an Ed25519 public key";
        return false;
    }
    // Reached after the last check, so `key` is unchanged when parsing fails.
    std::memcpy(key.id.data(), bytes + 2, key.id.size());
    std::memcpy(key.key.data(), bytes + 10, key.key.size());
    return true;
}

SignatureVerdict ParseSignature(std::string_view text, DetachedSignature& signature,
                                std::string& why) {
    // Lines after the fourth are ignored, as minisign ignores them.
    const std::vector<std::string_view> lines = Lines(text);
    if (lines.size() < 4 || !StartsWith(lines[0], kUntrustedPrefix) ||
        !StartsWith(lines[2], kTrustedPrefix)) {
        why =
            "expected four lines: untrusted comment, signature, trusted comment, global signature";
        return SignatureVerdict::Malformed;
    }
    // The prefix was confirmed above, so this subtraction cannot wrap around.
    if (lines[2].size() - kTrustedPrefix.size() > kMaxTrustedCommentSize) {
        why = "the trusted comment is longer than " + std::to_string(kMaxTrustedCommentSize) +
              " bytes";
        return SignatureVerdict::Malformed;
    }
    unsigned char line2[kSignatureLineBytes];
    if (!DecodeExactly(lines[1], line2, sizeof line2)) {
        why = "the signature line is not base64 of 74 bytes";
        return SignatureVerdict::Malformed;
    }
    // Decodes straight into the caller's struct, so `signature` may be partly filled when a later
    // check returns Malformed.
    if (!DecodeExactly(lines[3], signature.globalSignature.data(),
                       signature.globalSignature.size())) {
        why = "the global signature line is not base64 of 64 bytes";
        return SignatureVerdict::Malformed;
    }
    if (line2[0] != 'E' || (line2[1] != 'D' && line2[1] != 'd')) {
        why = "unknown signature algorithm";
        return SignatureVerdict::Malformed;
    }
    signature.prehashed = line2[1] == 'D';
    std::memcpy(signature.keyId.data(), line2 + 2, signature.keyId.size());
    std::memcpy(signature.signature.data(), line2 + 10, signature.signature.size());
    signature.trustedComment = std::string(lines[2].substr(kTrustedPrefix.size()));
    return signature.prehashed ? SignatureVerdict::Good : SignatureVerdict::Legacy;
}

std::vector<std::string> TrustedCommentFields(std::string_view trustedComment,
                                              std::string_view name) {
    std::vector<std::string> values;
    while (true) {
        const size_t end = trustedComment.find('\t');
        const std::string_view field = trustedComment.substr(0, end);
        // The colon must follow the name directly: "file" matches "file:a.img" but not
        // "filename:a.img". The size test comes first so that the index stays inside the field.
        // Later colons belong to the value, and "file:" yields an empty one.
        if (field.size() > name.size() && StartsWith(field, name) && field[name.size()] == ':') {
            values.emplace_back(field.substr(name.size() + 1));
        }
        if (end == std::string_view::npos) return values;
        trustedComment.remove_prefix(end + 1);
    }
}

std::optional<std::string> TrustedCommentField(std::string_view trustedComment,
                                               std::string_view name) {
    std::vector<std::string> values = TrustedCommentFields(trustedComment, name);
    if (values.empty()) return std::nullopt;
    return std::move(values.front());
}

FileHasher::FileHasher() {
    (void)SodiumReady();
    // Unkeyed, with the 64-byte output length, which Finish must request again through the size of
    // its array. A failed sodium_init is not reported here; CheckSignature tests for it before it
    // accepts anything.
    crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(m_state), nullptr, 0,
                            crypto_generichash_BYTES_MAX);
}

void FileHasher::Add(const unsigned char* bytes, size_t count) {
    crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(m_state), bytes, count);
}

// Ends the hash state: call it once, after the last Add.
Blake2b512 FileHasher::Finish() {
    Blake2b512 hash{};
    crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(m_state), hash.data(),
                             hash.size());
    return hash;
}

// The result points into `keys` and is valid while that vector is unchanged. A matching ID proves
// nothing by itself; it selects the key to verify with.
const PublicKey* FindKey(const std::vector<PublicKey>& keys, const KeyId& id) {
    for (const PublicKey& key : keys) {
        if (key.id == id) return &key;
    }
    return nullptr;
}

SignatureVerdict CheckSignature(const DetachedSignature& signature, const Blake2b512& fileHash,
                                const PublicKey& key) {
    // Without a working library the answer is a refusal, never Good.
    if (!SodiumReady()) return SignatureVerdict::BadSignature;
    // The signed message is the 64-byte hash, not the file, so the caller must have turned away
    // the Legacy form; `prehashed` is not looked at here.
    if (crypto_sign_verify_detached(signature.signature.data(), fileHash.data(), fileHash.size(),
                                    key.key.data()) != 0) {
        return SignatureVerdict::BadSignature;
    }
    // The global signature covers the 64 raw signature bytes and then the comment without its
    // prefix, so a 20-byte comment makes an 84-byte message. This ties the comment to this one
    // signature: it cannot be moved to another.
    std::string covered(reinterpret_cast<const char*>(signature.signature.data()),
                        signature.signature.size());
    covered += signature.trustedComment;
    if (crypto_sign_verify_detached(signature.globalSignature.data(),
                                    reinterpret_cast<const unsigned char*>(covered.data()),
                                    covered.size(), key.key.data()) != 0) {
        return SignatureVerdict::BadGlobal;
    }
    return SignatureVerdict::Good;
}

}  // namespace inkflash
