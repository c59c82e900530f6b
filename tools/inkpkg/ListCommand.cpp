/*
 * Prints what an update package holds: its index entries, where the index ends, which section the
 * updater takes for each module kind, and the digests of the sections. ListCommand reads the
 * layout, computes the digests from it and passes both to ListJson or PrintList. ListJson pairs
 * digests with sections by their order alone, so the two must stay in step.
 */
#include <iomanip>
#include <sstream>

#include "tools/common/Json.h"
#include "tools/inkpkg/Commands.h"
#include "tools/inkpkg/Digest.h"
#include "tools/inkpkg/InputFile.h"
#include "tools/inkpkg/Text.h"
#include "tools/model/PackageLayout.h"

namespace inkpkg {

using tools::DumpJson;
using tools::Json;

namespace {

using inkflash::kModuleKinds;

// The four bytes go under "tag" for a section and under "word" for anything else, so a script has
// to look at "type" first.
Json EntryJson(const LayoutEntry& entry) {
    Json json = Json::object();
    json["type"] = entry.isSection ? "section" : "word";
    json["position"] = entry.position;
    json[entry.isSection ? "tag" : "word"] = HexBytes(entry.bytes, 4, "");
    // The section's fields are read only past this line; kind is dereferenced there, so a word
    // must not get that far.
    if (!entry.isSection) return json;
    json["number"] = entry.sectionNumber;
    json["kind"] = entry.section.kind->tag;
    json["version"] = entry.section.version;
    json["size"] = entry.section.size;
    json["dataOffset"] = entry.section.dataPosition;
    return json;
}

// Has a key for every module kind. Null marks a kind without a section, which is not the same as a
// section of size 0: that one is listed, with hasData false.
Json TakenJson(const PackageLayout& layout) {
    Json taken = Json::object();
    for (const auto& kind : kModuleKinds) {
        const LayoutEntry* entry = layout.Taken(kind);
        if (entry == nullptr) {
            taken[kind.tag] = nullptr;
            continue;
        }
        Json& json = taken[kind.tag] = Json::object();
        json["section"] = entry->sectionNumber;
        json["version"] = entry->section.version;
        json["size"] = entry->section.size;
        json["dataOffset"] = entry->section.dataPosition;
        json["hasData"] = entry->section.size > 0;
    }
    return taken;
}

Json ListJson(const PackageLayout& layout, const std::vector<SectionDigest>& digests,
              const Output& output) {
    Json json = JsonDocument("list", output);
    json["package"] = layout.name;
    json["length"] = layout.length;
    json["headerComplete"] = layout.HeaderComplete();
    json["extraSize"] = layout.header.extraSize;
    json["looksLikePackage"] = layout.LooksLikePackage();
    // The entries keep every section but only the first words.
    json["wordsPassedOver"] = layout.wordsPassedOver;
    json["wordsNotListed"] = layout.WordsNotKept();
    // This reference, like end below, is finished with before json gets its next key, so it does
    // not matter whether adding one moves earlier values.
    Json& entries = json["entries"] = Json::array();
    // Advances only at sections, so digests must hold one element for each section entry, in the
    // same order. For the entries section, word, section, the two sections get digests 0 and 1.
    auto digest = digests.begin();
    for (const LayoutEntry& entry : layout.entries) {
        Json& item = entries.emplace_back(EntryJson(entry));
        if (entry.isSection) item["sha256"] = (digest++)->sha256;
    }
    Json& end = json["end"] = Json::object();
    end["reason"] = inkflash::PackageEndName(layout.end.reason);
    end["position"] = layout.end.position;
    json["taken"] = TakenJson(layout);
    return json;
}

// The width is a minimum: 42 in width 5 gets three leading spaces, while a longer value is printed
// whole and pushes the rest of its row to the right.
std::string Column(int64_t value, int width) {
    std::ostringstream text;
    text << std::setw(width) << value;
    return text.str();
}

void PrintEntries(std::ostream& out, const PackageLayout& layout) {
    // The column widths used in the rows below have to change together with this heading.
    out << "  #    position  kind  tag          version       size  data offset\n";
    for (const LayoutEntry& entry : layout.entries) {
        const std::string tag = HexBytes(entry.bytes, 4);
        if (!entry.isSection) {
            out << "  -  " << Column(entry.position, 10) << "  -     " << tag
                << "  matches no tag, passed over\n";
            continue;
        }
        const auto& s = entry.section;
        out << Column(entry.sectionNumber, 3) << "  " << Column(entry.position, 10) << "  "
            << PadRight(s.kind->tag, 4) << "  " << tag << Column(s.version, 9) << Column(s.size, 11)
            << Column(s.dataPosition, 13) << "\n";
    }
    // Words the layout counted but did not keep have no row of their own; this line accounts for
    // them, so that the table does not seem complete.
    if (layout.WordsNotKept() > 0) {
        const int64_t more = layout.WordsNotKept();
        out << "  \u2026 and " << Grouped(more)
            << (more == 1 ? " more word that matches" : " more words that match")
            << " no tag, passed over\n";
    }
}

void PrintTaken(std::ostream& out, const PackageLayout& layout) {
    out << "the updater takes:\n";
    for (const auto& kind : kModuleKinds) {
        out << "  " << PadRight(kind.tag, 4) << "  ";
        const LayoutEntry* entry = layout.Taken(kind);
        // Told apart from a section of size 0, which is printed with its number and version and
        // marked "(no data)".
        if (entry == nullptr) {
            out << "nothing (no section)\n";
            continue;
        }
        const auto& s = entry->section;
        out << "section " << entry->sectionNumber << ": version " << s.version << ", " << s.size
            << " bytes at " << s.dataPosition << (s.size > 0 ? "" : " (no data)") << "\n";
    }
}

void PrintList(std::ostream& out, const PackageLayout& layout,
               const std::vector<SectionDigest>& digests) {
    out << layout.name << ": " << layout.length << " bytes";
    if (layout.HeaderComplete()) out << ", extraSize " << layout.header.extraSize;
    out << "\n";
    // Only a notice: the entries, the end of the index and the digests are still printed, to show
    // what the walk met.
    if (!layout.LooksLikePackage()) {
        out << NoPackageReason() << "\n";
    }
    PrintEntries(out, layout);
    out << "index ends at " << layout.end.position << ": "
        << inkflash::PackageEndName(layout.end.reason) << "\n";
    PrintTaken(out, layout);
    PrintDigests(out, digests);
}

}  // namespace

int ListCommand(const std::string& package, const Output& output) {
    // Must stay alive until the digests are done, since for standard input the path names its open
    // descriptor. Output uses Name(), so that the user sees "-" and not that path.
    const InputFile input(package, output);
    const PackageLayout layout = ReadLayout(input.Path(), &output.err, input.Name());
    const std::vector<SectionDigest> digests = DigestSections(layout);
    if (output.json) {
        output.out << DumpJson(ListJson(layout, digests, output)) << "\n";
    } else {
        PrintList(output.out, layout, digests);
    }
    // Also 0 for a file that does not look like a package: the output says so, not the status.
    return 0;
}

}  // namespace inkpkg
