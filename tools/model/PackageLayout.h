// Everything the section walker sees in a package, in file order, and what
// the updater's reader takes from it: the last whole section of each kind.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "common/ModuleKinds.h"
#include "package/PackageFormat.h"
#include "tools/common/Json.h"

namespace inkpkg {

struct LayoutEntry {
    bool isSection = false;  // else a word that matches no tag, passed over
    int64_t position = 0;    // of the tag or the word
    unsigned char bytes[4] = {};
    int sectionNumber = 0;  // sections: 1, 2, ... in file order
    inkflash::PackageSection section = {};
};

// Words that match no tag are kept only up to here and counted beyond: a
// file that is no package has millions of them.
constexpr int64_t kKeptWords = 10;
// So many words before any section: the file does not look like a package.
constexpr int64_t kWordsOfNoPackage = 16;

struct PackageLayout {
    std::string path;  // what was opened
    std::string name;  // what the messages call it: the path, or "-"
    int64_t length = 0;
    inkflash::PackageHeader header = {};
    // Every section, and the first kKeptWords words passed over, in file order.
    std::vector<LayoutEntry> entries;
    int64_t wordsPassedOver = 0;
    int64_t wordsBeforeFirstSection = 0;
    inkflash::PackageWalkEnd end = {};
    // Per kind, the entry index of the section the updater takes; -1: none.
    int taken[inkflash::kModuleKindCount];

    bool HeaderComplete() const { return length >= inkflash::kPackageHeaderSize; }
    // Any section at all; without one the updater writes nothing.
    bool HasSection() const {
        return std::any_of(entries.begin(), entries.end(),
                           [](const LayoutEntry& entry) { return entry.isSection; });
    }
    bool LooksLikePackage() const { return wordsBeforeFirstSection < kWordsOfNoPackage; }
    int64_t WordsNotKept() const { return wordsPassedOver - std::min(wordsPassedOver, kKeptWords); }
    const LayoutEntry* Taken(const inkflash::ModuleKindInfo& kind) const;
    // Bytes after the last whole section or word, which the reader ignores.
    int64_t TrailingBytes() const;
};

// "does not look like a package: ..." for a layout that does not.
std::string NoPackageReason();

// The updater stops reading the package before its end (IndexStopsEarly) and
// reports a bad package, whatever it read before.
bool StopsEarly(const PackageLayout& layout);
// "the updater stops reading the package at byte N (REASON) and reports a bad package"
std::string StopsEarlyText(const PackageLayout& layout);
// {"position", "reason"} when it stops early, else null.
tools::Json IndexStopsJson(const PackageLayout& layout);

// A regular file whose first word after the header and its extension is a
// section's tag: what a package given where an eMMC image belongs looks like.
// Reads those few bytes only; false for anything it cannot read.
bool BeginsLikePackage(const std::string& path);

// Walks the package file. Throws ToolError when it cannot be opened.
// `early`, when given, hears "inkpkg: PATH: does not look like a package"
// as soon as that is clear, not after the whole file is walked.
// `name`: what the messages call it, when not `path`.
PackageLayout ReadLayout(const std::string& path, std::ostream* early = nullptr,
                         const std::string& name = "");
// Walks an open stream standing at the package's start.
PackageLayout ReadLayout(FILE* stream, const std::string& path, std::ostream* early = nullptr,
                         const std::string& name = "");

}  // namespace inkpkg
