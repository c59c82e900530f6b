// Everything the section walker sees in a package, in file order, and what
// the updater's reader takes from it: the last whole section of each kind.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/ModuleKinds.h"
#include "package/PackageFormat.h"

namespace inkpkg {

struct LayoutEntry {
    bool isSection = false;  // else a word that matches no tag, passed over
    int64_t position = 0;    // of the tag or the word
    unsigned char bytes[4] = {};
    int sectionNumber = 0;  // sections: 1, 2, ... in file order
    inkflash::PackageSection section = {};
};

struct PackageLayout {
    std::string path;
    int64_t length = 0;
    inkflash::PackageHeader header = {};
    std::vector<LayoutEntry> entries;
    inkflash::PackageWalkEnd end = {};
    // Per kind, the entry index of the section the updater takes; -1: none.
    int taken[inkflash::kModuleKindCount];

    bool HeaderComplete() const { return length >= inkflash::kPackageHeaderSize; }
    const LayoutEntry* Taken(const inkflash::ModuleKindInfo& kind) const;
    // Bytes after the last whole section or word, which the reader ignores.
    int64_t TrailingBytes() const;
};

// Walks the package file. Throws ToolError when it cannot be opened.
PackageLayout ReadLayout(const std::string& path);
// Walks an open stream standing at the package's start.
PackageLayout ReadLayout(FILE* stream, const std::string& path);

}  // namespace inkpkg
