// Detached package signatures in minisign's format: the public key and
// signature files, and the check of a file's BLAKE2b-512 hash against them.
// The device and the host tools share this unit, so both accept the same
// signatures.
//
// Public key: "untrusted comment: ..." then base64 of "Ed" . key ID (8) .
// Ed25519 key (32). Signature: "untrusted comment: ...", base64 of the
// algorithm (2) . key ID (8) . signature (64), "trusted comment: TEXT", base64
// of the global signature (64) over the signature bytes followed by TEXT.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inkflash {

using KeyId = std::array<unsigned char, 8>;
using Blake2b512 = std::array<unsigned char, 64>;

struct PublicKey {
    KeyId id{};
    std::array<unsigned char, 32> key{};
};

struct DetachedSignature {
    bool prehashed = false;  // "ED": over the file's BLAKE2b-512; "Ed" (legacy): over the file
    KeyId keyId{};
    std::array<unsigned char, 64> signature{};
    std::string trustedComment;
    std::array<unsigned char, 64> globalSignature{};
};

// Larger .minisig files are refused unread: minisign's own comments stay far below.
constexpr size_t kMaxSignatureFileSize = 16384;
// Longer trusted comments are refused: minisign's line buffer is 8 KiB.
constexpr size_t kMaxTrustedCommentSize = 8000;

enum class SignatureVerdict {
    Good,
    Missing,          // no .minisig beside the file
    Unreadable,       // it exists but cannot be read (or is no regular file)
    TooLarge,         // larger than kMaxSignatureFileSize
    Malformed,        // not the four lines of a minisign signature
    Legacy,           // the whole-file form: it would need the file in memory
    UnknownKey,       // signed by a key that is not trusted
    BadSignature,     // the signature does not hold for the file's hash
    BadGlobal,        // the global signature does not hold for the trusted comment
    FileUnreadable,   // the signed file itself cannot be opened or read
    FileChangedSize,  // the file grew or shrank while it was read
    WrongFile,        // the trusted comment's file: field names another file
};

// Stable lower-case name: "good", "missing", "unknown key", ...
const char* SignatureVerdictName(SignatureVerdict verdict);

// The key ID as minisign prints it: the 8 bytes as a little-endian number in
// upper-case hex.
std::string KeyIdText(const KeyId& id);

// A public key file, or its base64 line alone (what minisign -P takes). False
// (with `why` set) for anything else.
bool ParsePublicKey(std::string_view text, PublicKey& key, std::string& why);

// A .minisig file. Malformed or Legacy (the latter with `signature` filled),
// or Good when it has the prehashed form; `why` says what is malformed.
SignatureVerdict ParseSignature(std::string_view text, DetachedSignature& signature,
                                std::string& why);

// A field of a trusted comment: fields are separated by tabs, each
// "name:value" (as minisign's own "timestamp:" and "file:"). The value of the
// first field with that name; none when no field has it.
std::optional<std::string> TrustedCommentField(std::string_view trustedComment,
                                               std::string_view name);
// The values of every field with that name, in order.
std::vector<std::string> TrustedCommentFields(std::string_view trustedComment,
                                              std::string_view name);

// BLAKE2b-512 of a byte stream given in pieces.
class FileHasher {
  public:
    FileHasher();
    void Add(const unsigned char* bytes, size_t count);
    Blake2b512 Finish();

  private:
    alignas(64) unsigned char m_state[384];
};

// The key of `keys` whose ID the signature names; nullptr when none.
const PublicKey* FindKey(const std::vector<PublicKey>& keys, const KeyId& id);

// Both signatures of a parsed prehashed signature against the file's hash
// and the key it names: Good, BadSignature or BadGlobal.
SignatureVerdict CheckSignature(const DetachedSignature& signature, const Blake2b512& fileHash,
                                const PublicKey& key);

}  // namespace inkflash
