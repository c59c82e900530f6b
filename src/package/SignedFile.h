// The check of one file on the card against its detached signature
// (the file's path with ".minisig" appended) and a set of trusted keys: the
// signature file read and parsed, the file read once from its first to its
// last byte and hashed, both signatures checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "package/Signature.h"

namespace inkflash {

constexpr const char* kSignatureSuffix = ".minisig";

// Sees every byte of the file as it is hashed, in order.
class HashedBytesObserver {
  public:
    virtual ~HashedBytesObserver() = default;
    virtual void OnBytes(int64_t position, const unsigned char* bytes, size_t count) = 0;
};

struct SignedFileCheck {
    SignatureVerdict verdict = SignatureVerdict::Missing;
    std::string signaturePath;
    std::string detail;  // Malformed: what is wrong; Unreadable and FileUnreadable: the error
    KeyId keyId{};       // from Legacy on: the key ID that the signature names
    std::string trustedComment;  // from UnknownKey on: as signed (not yet trusted before Good)
    int64_t sizeBefore = -1;     // FileChangedSize: the size at the start and what was read
    int64_t sizeRead = -1;
};

// `keys` empty: every signature names an unknown key.
SignedFileCheck CheckSignedFile(const std::string& path, const std::vector<PublicKey>& keys,
                                HashedBytesObserver* observer = nullptr);
// The same with the signature read from `signaturePath`, wherever it lies.
SignedFileCheck CheckFileAgainst(const std::string& path, const std::string& signaturePath,
                                 const std::vector<PublicKey>& keys,
                                 HashedBytesObserver* observer = nullptr);

// The check's console reason, e.g. "no signature file /mnt/updatesd/update.img.minisig".
std::string DescribeCheck(const SignedFileCheck& check, const std::string& path);

}  // namespace inkflash
