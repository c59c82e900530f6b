// The check of one file on the card against its detached signature
// (the file's path with ".minisig" appended) and a set of trusted keys: the
// signature file read and parsed, the file read once from its first to its
// last byte and hashed, both signatures checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "package/BlockList.h"
#include "package/Signature.h"

namespace inkflash {

constexpr const char* kSignatureSuffix = ".minisig";

// Sees every byte of the file as it is hashed, in order.
class HashedBytesObserver {
  public:
    virtual ~HashedBytesObserver() = default;
    // Where the next bytes may be read to (at most `room` of them), so that
    // the observer need not copy them; nullptr: anywhere.
    virtual unsigned char* ReadInto(size_t& room) {
        room = 0;
        return nullptr;
    }
    // `bytes` may be where ReadInto said.
    virtual void OnBytes(int64_t position, const unsigned char* bytes, size_t count) = 0;
};

struct SignedFileCheck {
    SignatureVerdict verdict = SignatureVerdict::Missing;
    std::string signaturePath;
    std::string detail;  // Malformed: what is wrong; Unreadable and FileUnreadable: the error;
                         // WrongFile: the file the signature was made for
    KeyId keyId{};       // from Legacy on: the key ID that the signature names
    std::string trustedComment;  // from UnknownKey on: as signed (not yet trusted before Good)
    int64_t sizeBefore = -1;     // FileChangedSize: the size at the start and what was read
    int64_t sizeRead = -1;
};

// A regular file of at most `limit` bytes, read whole into `bytes`; `detail`
// says why it is Unreadable.
enum class SmallFileRead { Read, Missing, Unreadable, TooLarge };
SmallFileRead ReadSmallFile(const std::string& path, size_t limit, std::string& bytes,
                            std::string& detail);

// The file's signature is checked; a trusted comment with a file: field must
// name the file's own base name (WrongFile otherwise).
// `keys` empty: every signature names an unknown key.
SignedFileCheck CheckSignedFile(const std::string& path, const std::vector<PublicKey>& keys,
                                HashedBytesObserver* observer = nullptr);
// The same with the signature read from `signaturePath`, wherever it lies.
SignedFileCheck CheckFileAgainst(const std::string& path, const std::string& signaturePath,
                                 const std::vector<PublicKey>& keys,
                                 HashedBytesObserver* observer = nullptr);

// The same for bytes read from `path` once, into memory: the signature is
// checked over exactly those bytes (no FileUnreadable, no FileChangedSize).
SignedFileCheck CheckSignedBytes(const std::string& path, const std::string& bytes,
                                 const std::vector<PublicKey>& keys);
// The same for a file read once elsewhere, by the BLAKE2b-512 of its bytes.
SignedFileCheck CheckSignedHash(const std::string& path, const Blake2b512& hash,
                                const std::vector<PublicKey>& keys);

// A block list (PKG.blocks) read once, its signature (PKG.blocks.minisig)
// checked over the bytes read, and those bytes parsed.
struct BlockListCheck {
    enum class Verdict { Good, Unreadable, TooLarge, BadSignature, Malformed };
    Verdict verdict = Verdict::Unreadable;
    SignedFileCheck signature;  // from BadSignature on
    std::string reason;         // what is wrong, as a console line says it
    BlockList list;             // Good: the list
};
BlockListCheck CheckBlockListFile(const std::string& listPath, const std::vector<PublicKey>& keys);

// The card files that a two-pass package's trusted comment binds to its
// release: its wf:NAME=SHA256 fields. `named` when it has one; a field that
// is not NAME=SHA256 binds nothing and is kept in `malformed`.
struct CommentCardFiles {
    bool named = false;
    std::vector<CardFileHash> files;
    std::vector<std::string> malformed;
};
CommentCardFiles CardFilesOfComment(std::string_view trustedComment);

// Why a card file is none of the release's: "" when the release binds no
// card files (`bound` false) or names `name` with these bytes; else "PATH is
// not named by SOURCE" or "PATH differs from the one SOURCE names", SOURCE
// saying where the release's list is.
std::string ReleaseFileProblem(bool bound, const std::vector<CardFileHash>& files,
                               const std::string& source, const std::string& name,
                               const std::string& path, const Sha256& sha256);

// The check's console reason, e.g. "no signature file /mnt/updatesd/update.img.minisig".
std::string DescribeCheck(const SignedFileCheck& check, const std::string& path);

}  // namespace inkflash
