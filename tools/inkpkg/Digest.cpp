/*
 * Hashes the data of each section in a package file and prints the digests as text or JSON.
 * DigestSections opens the file once and reads each section at its own offset, in the order of the
 * layout's entries. The results point into that layout, so it must outlive them and its entries
 * must stay unchanged.
 */
#include "tools/inkpkg/Digest.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <iomanip>

#include "tools/inkpkg/Text.h"
#include "tools/model/ToolError.h"

namespace inkpkg {
namespace {

// Owns the descriptor. When open fails the constructor throws, so the destructor does not run and
// close never sees a negative descriptor.
class ReadOnlyFile {
  public:
    explicit ReadOnlyFile(const std::string& path) : m_fd(open(path.c_str(), O_RDONLY)) {
        if (m_fd < 0) throw ToolError(path, "cannot open: " + SystemReason());
    }
    ~ReadOnlyFile() { close(m_fd); }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    int Fd() const { return m_fd; }

  private:
    int m_fd;
};

std::string Sha256(const ReadOnlyFile& file, const std::string& path, int64_t position,
                   int64_t size) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<unsigned char> block(1 << 20);
    // Reads at most 1 MiB at a time: 2.5 MiB takes two full blocks and one of 524288 bytes. A
    // short read is no error, since position and size advance by what arrived. A size of 0 gives
    // the digest of empty data.
    while (size > 0) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(size, int64_t(block.size())));
        // pread takes the offset as an argument and leaves the descriptor's own position alone, so
        // sections do not depend on the order in which they are read.
        const ssize_t got = pread(file.Fd(), block.data(), want, position);
        // 0 means the end of the file came before the size that the layout recorded; without this
        // test the loop would never finish.
        if (got <= 0) {
            throw ToolError(path, got < 0 ? "cannot read: " + SystemReason()
                                          : std::string("cannot read: the file got shorter"));
        }
        crypto_hash_sha256_update(&state, block.data(), static_cast<unsigned long long>(got));
        position += got;
        size -= got;
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    return HexBytes(digest, sizeof digest, "");
}

}  // namespace

std::vector<SectionDigest> DigestSections(const PackageLayout& layout) {
    std::vector<SectionDigest> digests;
    bool any = false;
    for (const LayoutEntry& entry : layout.entries) any = any || entry.isSection;
    // A layout without sections returns before the file is opened, so it cannot fail on an
    // unreadable path.
    if (!any) return digests;
    const ReadOnlyFile file(layout.path);
    for (const LayoutEntry& entry : layout.entries) {
        if (!entry.isSection) continue;
        // The address is taken from the layout's own entry, not a copy; the loop variable has to
        // stay a reference.
        digests.push_back(
            {&entry, Sha256(file, layout.name, entry.section.dataPosition, entry.section.size)});
    }
    return digests;
}

void PrintDigests(std::ostream& out, const std::vector<SectionDigest>& digests) {
    if (digests.empty()) return;
    out << "sha256 of the data:\n";
    for (const SectionDigest& digest : digests) {
        out << std::setw(3) << digest.entry->sectionNumber << "  "
            << PadRight(digest.entry->section.kind->tag, 4) << "  " << digest.sha256 << "\n";
    }
}

tools::Json DigestsJson(const std::vector<SectionDigest>& digests) {
    tools::Json json = tools::Json::array();
    for (const SectionDigest& digest : digests) {
        tools::Json& item = json.emplace_back(tools::Json::object());
        item["number"] = digest.entry->sectionNumber;
        item["kind"] = digest.entry->section.kind->tag;
        item["position"] = digest.entry->position;
        item["sha256"] = digest.sha256;
    }
    return json;
}

}  // namespace inkpkg
