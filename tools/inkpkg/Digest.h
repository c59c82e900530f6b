// SHA-256 of each section's data, so that a release can be compared with
// the images it was made from (`sha256sum IMAGE`).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/common/Json.h"
#include "tools/model/PackageLayout.h"

namespace inkpkg {

struct SectionDigest {
    const LayoutEntry* entry = nullptr;
    std::string sha256;  // lower-case hex
};

// Every section of `layout`, in file order, read from its file. Throws
// ToolError when the file cannot be read.
std::vector<SectionDigest> DigestSections(const PackageLayout& layout);

// "sha256 of the data:" and a line per section; nothing for no section.
void PrintDigests(std::ostream& out, const std::vector<SectionDigest>& digests);
// [{"number", "kind", "position", "sha256"}, ...]
tools::Json DigestsJson(const std::vector<SectionDigest>& digests);

}  // namespace inkpkg
