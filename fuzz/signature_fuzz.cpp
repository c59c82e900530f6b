// The minisign key and signature parsers: whatever the bytes, a parse either
// fails or gives fields that, written out again in minisign's layout, parse
// to the same fields; a parsed signature never holds for a hash it was not
// made for. The first byte picks the parser.
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "package/Signature.h"

namespace {

using inkflash::DetachedSignature;
using inkflash::PublicKey;
using inkflash::SignatureVerdict;

// Aborts rather than returns, so that the fuzzer stops on the input and keeps it as a crash.
void Require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "signature parser: %s\n", what);
    std::abort();
}

// The encoded length counts the terminating zero, which sodium writes and resize drops again: 3
// bytes need a buffer of 5 and give 4 characters.
std::string Base64(const unsigned char* bytes, size_t size) {
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    return text;
}

// A refused key must say why. An accepted one is rebuilt from its parsed fields alone and parsed
// again: the parser has to accept that text too and read the same ID and key from it.
void FuzzPublicKey(const std::string& text) {
    PublicKey key;
    std::string why;
    if (!inkflash::ParsePublicKey(text, key, why)) {
        Require(!why.empty(), "a refused key without a reason");
        return;
    }
    std::string bytes = "Ed";
    bytes.append(reinterpret_cast<const char*>(key.id.data()), key.id.size());
    bytes.append(reinterpret_cast<const char*>(key.key.data()), key.key.size());
    const std::string again =
        "untrusted comment: minisign public key " + inkflash::KeyIdText(key.id) + "\n" +
        Base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) + "\n";
    PublicKey reparsed;
    Require(inkflash::ParsePublicKey(again, reparsed, why), "a written-out key does not parse");
    Require(reparsed.id == key.id && reparsed.key == key.key, "a written-out key differs");
}

void FuzzSignature(const std::string& text) {
    DetachedSignature signature;
    std::string why;
    const SignatureVerdict verdict = inkflash::ParseSignature(text, signature, why);
    if (verdict == SignatureVerdict::Malformed) {
        Require(!why.empty(), "a malformed signature without a reason");
        return;
    }
    Require(verdict == SignatureVerdict::Good || verdict == SignatureVerdict::Legacy,
            "a parse gives Good, Legacy or Malformed");
    // Good from a parse means only that the prehashed form was read; no hash or key has been seen
    // yet. Legacy stands for the other form.
    Require(signature.prehashed == (verdict == SignatureVerdict::Good), "form and verdict differ");
    // An empty comment passes, as find gives 0 for it.
    Require(text.find(signature.trustedComment) != std::string::npos,
            "the trusted comment is not the file's text");

    // The case of the second letter carries the form, so it has to follow prehashed for the second
    // parse to give the same verdict.
    std::string line2 = signature.prehashed ? "ED" : "Ed";
    line2.append(reinterpret_cast<const char*>(signature.keyId.data()), signature.keyId.size());
    line2.append(reinterpret_cast<const char*>(signature.signature.data()),
                 signature.signature.size());
    const std::string again =
        "untrusted comment: x\n" +
        Base64(reinterpret_cast<const unsigned char*>(line2.data()), line2.size()) +
        "\ntrusted comment: " + signature.trustedComment + "\n" +
        Base64(signature.globalSignature.data(), signature.globalSignature.size()) + "\n";
    DetachedSignature reparsed;
    // A comment that holds a line end is no comment minisign could write.
    if (signature.trustedComment.find_first_of("\r\n") != std::string::npos) return;
    Require(inkflash::ParseSignature(again, reparsed, why) == verdict,
            "a written-out signature parses otherwise");
    Require(reparsed.keyId == signature.keyId && reparsed.signature == signature.signature &&
                reparsed.trustedComment == signature.trustedComment &&
                reparsed.globalSignature == signature.globalSignature,
            "a written-out signature differs");

    // Against a key of the signature's own ID and a hash of nothing it signed.
    PublicKey key;
    // With equal IDs, a mismatch of key IDs cannot be what refuses the signature.
    key.id = signature.keyId;
    key.key.fill(0x5A);
    const inkflash::Blake2b512 hash{};
    // Only the prehashed form is made over a BLAKE2b-512 hash; a legacy signature covers the
    // file's own bytes, so it is not tried here.
    if (signature.prehashed) {
        Require(inkflash::CheckSignature(signature, hash, key) != SignatureVerdict::Good,
                "a parsed signature holds for a key and hash it was not made for");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The copy leaves out the selector byte and may be empty or hold zero bytes. Only the low bit
    // selects: a leading '1' (0x31) goes to the key parser, '0' (0x30) to the signature parser.
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        FuzzPublicKey(text);
    } else {
        FuzzSignature(text);
    }
    return 0;
}
