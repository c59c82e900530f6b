/*
 * Decides whether a file, a byte string or a ready hash is covered by a detached signature from
 * one of the given keys, and builds the block list and release checks around that. PrepareCheck
 * reads and parses the signature and finds its key first, so a failure there costs no read of the
 * signed file. Then the hash is made or taken over, CheckSignature verifies it and CheckBinding
 * compares the file name. One SignedFileCheck passes through these steps, its verdict is
 * overwritten as they go, and a result other than Good ends the check.
 */
#include "package/SignedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

namespace inkflash {
namespace {

// Hashing reads: large enough to keep the system calls off the profile,
// small enough for the device's memory budget.
constexpr size_t kHashBlock = 128 * 1024;

// Closes on every path out.
class Descriptor {
  public:
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; RegularFileSize then turns
    // the FIFO away. O_CLOEXEC keeps the descriptor out of programs started by exec.
    explicit Descriptor(const std::string& path)
        : m_fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
    ~Descriptor() {
        if (m_fd >= 0) close(m_fd);
    }
    // A copy would close the same descriptor number twice, and the second close could hit a file
    // opened in between.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd() const { return m_fd; }

    // The size of a regular file; -1 for anything else (a FIFO would block,
    // a device has no end to hash to).
    int64_t RegularFileSize() const {
        // Asks the open descriptor, not the path, so the answer is about the file being read even
        // if the path is replaced meanwhile.
        struct stat st;
        if (fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
        return static_cast<int64_t>(st.st_size);
    }

  private:
    int m_fd;
};

// Reads until `count` bytes are in or the file ends; -1 on a read error.
ssize_t ReadFull(int fd, unsigned char* bytes, size_t count) {
    size_t done = 0;
    while (done < count) {
        // read may deliver less than asked before the end of the file, so just a 0 counts as the
        // end. An interrupted call is repeated with `done` unchanged.
        ssize_t n = read(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Good here means merely that the file was read into `text`; PrepareCheck replaces it with the
// parser's verdict.
SignatureVerdict ReadSignatureFile(SignedFileCheck& check, std::string& text) {
    switch (ReadSmallFile(check.signaturePath, kMaxSignatureFileSize, text, check.detail)) {
        case SmallFileRead::Read:
            return SignatureVerdict::Good;
        case SmallFileRead::Missing:
            return SignatureVerdict::Missing;
        case SmallFileRead::TooLarge:
            return SignatureVerdict::TooLarge;
        case SmallFileRead::Unreadable:
            break;
    }
    return SignatureVerdict::Unreadable;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "/mnt/a/update.img" gives "update.img"; a path without a slash is its own base name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A signature whose trusted comment names its file holds only beside that file.
void CheckBinding(SignedFileCheck& check, const std::string& path) {
    // Must run after CheckSignature: before that the comment is unverified text, and an earlier
    // failure must not be replaced by WrongFile.
    if (check.verdict != SignatureVerdict::Good) return;
    const std::optional<std::string> file = TrustedCommentField(check.trustedComment, "file");
    // A comment without a file field binds no name and passes. With several such fields the first
    // one counts. The comparison is exact, including case.
    if (!file || *file == BaseName(path)) return;
    check.verdict = SignatureVerdict::WrongFile;
    check.detail = *file;
}

// The signature file read and parsed and its key found: the key, or nullptr
// with the verdict set.
const PublicKey* PrepareCheck(SignedFileCheck& check, const std::string& signaturePath,
                              const std::vector<PublicKey>& keys, DetachedSignature& signature) {
    check.signaturePath = signaturePath;
    std::string text;
    check.verdict = ReadSignatureFile(check, text);
    if (check.verdict != SignatureVerdict::Good) return nullptr;
    check.verdict = ParseSignature(text, signature, check.detail);
    if (check.verdict == SignatureVerdict::Malformed) return nullptr;
    // The fields are filled in step with the verdict: the key ID before the Legacy return, the
    // comment before the key lookup is judged, so that a caller can still report them for a
    // signature it refuses.
    check.keyId = signature.keyId;
    if (check.verdict == SignatureVerdict::Legacy) return nullptr;
    // The returned pointer refers to an element of the caller's `keys`, which must stay unchanged
    // until the check is over.
    const PublicKey* key = FindKey(keys, signature.keyId);
    check.trustedComment = signature.trustedComment;
    if (key == nullptr) check.verdict = SignatureVerdict::UnknownKey;
    return key;
}

// Reads the whole file once into the hasher (and the observer).
SignatureVerdict HashFile(const std::string& path, SignedFileCheck& check, Blake2b512& hash,
                          HashedBytesObserver* observer) {
    Descriptor file(path);
    if (file.fd() < 0) {
        check.detail = std::strerror(errno);
        return SignatureVerdict::FileUnreadable;
    }
    check.sizeBefore = file.RegularFileSize();
    if (check.sizeBefore < 0) {
        check.detail = "not a regular file";
        return SignatureVerdict::FileUnreadable;
    }
    (void)posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<unsigned char[]> block(new unsigned char[kHashBlock]);
    FileHasher hasher;
    // Counts the bytes hashed so far. With a file of 262144 bytes two blocks fill it, and since
    // the loop tests with <=, a third read still takes place: 0 bytes confirm the end, while
    // anything more lifts the position above sizeBefore and fails the comparison below.
    int64_t position = 0;
    // Reading stops one block past the size it had: a file that keeps growing still ends.
    while (position <= check.sizeBefore) {
        size_t room = 0;
        // Asked again before each read, so an observer can hand out a new buffer each time. A
        // non-null buffer needs room above 0, because an empty read would be taken for the end of
        // the file.
        unsigned char* into = observer != nullptr ? observer->ReadInto(room) : nullptr;
        if (into == nullptr) {
            into = block.get();
            room = kHashBlock;
        }
        const ssize_t n = ReadFull(file.fd(), into, room);
        if (n < 0) {
            check.detail = std::strerror(errno);
            return SignatureVerdict::FileUnreadable;
        }
        if (n == 0) break;
        const auto count = static_cast<size_t>(n);
        hasher.Add(into, count);
        // The observer gets the bytes before the signature is verified. It must hold back any
        // lasting effect until the whole check returns Good.
        if (observer != nullptr) observer->OnBytes(position, into, count);
        position += n;
    }
    check.sizeRead = position;
    // The position shows a file that shrank or grew during the loop; the second fstat shows growth
    // after the last read. A change that keeps the size is not seen here, but the hash still
    // describes the bytes that were read.
    if (position != check.sizeBefore || file.RegularFileSize() != check.sizeBefore) {
        return SignatureVerdict::FileChangedSize;
    }
    hash = hasher.Finish();
    return SignatureVerdict::Good;
}

}  // namespace

SmallFileRead ReadSmallFile(const std::string& path, size_t limit, std::string& bytes,
                            std::string& detail) {
    Descriptor file(path);
    if (file.fd() < 0) {
        // A path that does not exist is kept apart from other errors, so callers can tell an
        // absent file from one that cannot be opened.
        if (errno == ENOENT) return SmallFileRead::Missing;
        detail = std::strerror(errno);
        return SmallFileRead::Unreadable;
    }
    const int64_t size = file.RegularFileSize();
    if (size < 0) {
        detail = "not a regular file";
        return SmallFileRead::Unreadable;
    }
    // Refuses by the reported size before the buffer is allocated, so memory use is bounded by the
    // limit.
    if (size > static_cast<int64_t>(limit)) return SmallFileRead::TooLarge;
    // One byte more than the limit: a file that grew past it since fstat.
    bytes.resize(limit + 1);
    const ssize_t got =
        ReadFull(file.fd(), reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
    if (got < 0) {
        detail = std::strerror(errno);
        return SmallFileRead::Unreadable;
    }
    // With a limit of 16384 the buffer holds 16385 bytes: reading 16384 is accepted, and filling
    // the buffer means that the file is too large. On this return `bytes` still has its enlarged
    // size, so use it after Read alone.
    if (static_cast<size_t>(got) > limit) return SmallFileRead::TooLarge;
    bytes.resize(static_cast<size_t>(got));
    return SmallFileRead::Read;
}

SignedFileCheck CheckSignedFile(const std::string& path, const std::vector<PublicKey>& keys,
                                HashedBytesObserver* observer) {
    return CheckFileAgainst(path, path + kSignatureSuffix, keys, observer);
}

SignedFileCheck CheckFileAgainst(const std::string& path, const std::string& signaturePath,
                                 const std::vector<PublicKey>& keys,
                                 HashedBytesObserver* observer) {
    SignedFileCheck check;
    DetachedSignature signature;
    const PublicKey* key = PrepareCheck(check, signaturePath, keys, signature);
    // The null key carries its reason in check.verdict, which PrepareCheck has set to something
    // other than Good.
    if (key == nullptr) return check;
    Blake2b512 hash{};
    // From here the verdict is about the signed file; the parser's Good is overwritten.
    check.verdict = HashFile(path, check, hash, observer);
    if (check.verdict != SignatureVerdict::Good) return check;
    check.verdict = CheckSignature(signature, hash, *key);
    CheckBinding(check, path);
    return check;
}

// `path` serves to find the signature and to compare the name; the file itself is not opened, so
// the result holds for `bytes` even if the file changes later.
SignedFileCheck CheckSignedBytes(const std::string& path, const std::string& bytes,
                                 const std::vector<PublicKey>& keys) {
    FileHasher hasher;
    hasher.Add(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return CheckSignedHash(path, hasher.Finish(), keys);
}

SignedFileCheck CheckSignedHash(const std::string& path, const Blake2b512& hash,
                                const std::vector<PublicKey>& keys) {
    SignedFileCheck check;
    DetachedSignature signature;
    const PublicKey* key = PrepareCheck(check, path + kSignatureSuffix, keys, signature);
    if (key == nullptr) return check;
    // The hash is taken as given. The caller must have computed it over the very bytes it goes on
    // to use.
    check.verdict = CheckSignature(signature, hash, *key);
    CheckBinding(check, path);
    return check;
}

BlockListCheck CheckBlockListFile(const std::string& listPath, const std::vector<PublicKey>& keys) {
    BlockListCheck check;
    std::string bytes;
    std::string detail;
    // The verdict starts as Unreadable, which is why the last two cases set a reason alone.
    switch (ReadSmallFile(listPath, kMaxBlockListSize, bytes, detail)) {
        case SmallFileRead::Read:
            break;
        case SmallFileRead::TooLarge:
            check.verdict = BlockListCheck::Verdict::TooLarge;
            check.reason = "block list " + listPath + " is larger than " +
                           std::to_string(kMaxBlockListSize) + " bytes";
            return check;
        case SmallFileRead::Missing:
            detail = "it is gone";
            [[fallthrough]];
        case SmallFileRead::Unreadable:
            check.reason = "block list " + listPath + " cannot be read: " + detail;
            return check;
    }
    // The bytes in memory are both verified and parsed, without a second read, so the list cannot
    // differ from what was signed. Parsing comes after the signature check, which keeps unsigned
    // input away from ParseBlockList.
    check.signature = CheckSignedBytes(listPath, bytes, keys);
    if (check.signature.verdict != SignatureVerdict::Good) {
        check.verdict = BlockListCheck::Verdict::BadSignature;
        check.reason = DescribeCheck(check.signature, listPath);
        return check;
    }
    std::string why;
    if (!ParseBlockList(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                        check.list, why)) {
        check.verdict = BlockListCheck::Verdict::Malformed;
        check.reason = "block list " + listPath + " is malformed: " + why;
        return check;
    }
    check.verdict = BlockListCheck::Verdict::Good;
    return check;
}

CommentCardFiles CardFilesOfComment(std::string_view trustedComment) {
    CommentCardFiles result;
    for (const std::string& value : TrustedCommentFields(trustedComment, "wf")) {
        // Set before the value is parsed, so a comment whose fields are all malformed still counts
        // as naming card files, with `files` empty. Passed on as `bound`, that makes
        // ReleaseFileProblem refuse a file rather than let it through.
        result.named = true;
        CardFileHash file;
        if (ParseCardFileField(value, file)) {
            result.files.push_back(std::move(file));
        } else {
            result.malformed.push_back(value);
        }
    }
    return result;
}

std::string ReleaseFileProblem(bool bound, const std::vector<CardFileHash>& files,
                               const std::string& source, const std::string& name,
                               const std::string& path, const Sha256& sha256) {
    if (!bound) return "";
    for (const CardFileHash& file : files) {
        if (file.name != name) continue;
        // The first entry with the name decides; a later duplicate with another hash is not
        // consulted.
        return file.sha256 == sha256 ? "" : path + " differs from the one " + source + " names";
    }
    // Also the result for an empty list when `bound` is true: a release that binds files but lists
    // none accepts none.
    return path + " is not named by " + source;
}

std::string DescribeCheck(const SignedFileCheck& check, const std::string& path) {
    const std::string sig = check.signaturePath;
    // Worked out for each verdict but used just in cases that arise after PrepareCheck has stored
    // the key ID; before that it would be the text of the zero default.
    const std::string key = KeyIdText(check.keyId);
    switch (check.verdict) {
        case SignatureVerdict::Good:
            return "signed by key " + key + ", trusted comment: " + check.trustedComment;
        case SignatureVerdict::Missing:
            return "no signature file " + sig;
        case SignatureVerdict::Unreadable:
            return "signature file " + sig + " cannot be read: " + check.detail;
        case SignatureVerdict::TooLarge:
            return "signature file " + sig + " is larger than " +
                   std::to_string(kMaxSignatureFileSize) + " bytes";
        case SignatureVerdict::Malformed:
            return "signature file " + sig + " is malformed: " + check.detail;
        case SignatureVerdict::Legacy:
            return "signature file " + sig +
                   " has the legacy form (over the whole file), which needs the file in memory; "
                   "sign with the default (prehashed) form";
        case SignatureVerdict::UnknownKey:
            return "signed by key " + key + ", which is not trusted";
        case SignatureVerdict::BadSignature:
            return "signature of key " + key + " does not match " + path;
        case SignatureVerdict::BadGlobal:
            return "trusted comment of " + sig + " is not the one key " + key + " signed";
        case SignatureVerdict::FileUnreadable:
            return path + " cannot be read: " + check.detail;
        case SignatureVerdict::FileChangedSize:
            return path + " changed size while it was read (" + std::to_string(check.sizeBefore) +
                   " bytes at the start, " + std::to_string(check.sizeRead) + " read)";
        case SignatureVerdict::WrongFile:
            return "signature made for " + check.detail;
    }
    return "?";
}

}  // namespace inkflash
