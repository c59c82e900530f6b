#include <iomanip>
#include <sstream>

#include "Commands.h"
#include "Json.h"
#include "PackageLayout.h"
#include "Text.h"

namespace inkpkg {
namespace {

using inkflash::kModuleKinds;

Json EntryJson(const LayoutEntry& entry) {
    Json json = Json::Object();
    json.Set("type", entry.isSection ? "section" : "word");
    json.Set("position", entry.position);
    json.Set(entry.isSection ? "tag" : "word", HexBytes(entry.bytes, 4, ""));
    if (!entry.isSection) return json;
    json.Set("number", entry.sectionNumber);
    json.Set("kind", entry.section.kind->tag);
    json.Set("version", entry.section.version);
    json.Set("size", entry.section.size);
    json.Set("dataOffset", entry.section.dataPosition);
    return json;
}

Json TakenJson(const PackageLayout& layout) {
    Json taken = Json::Object();
    for (const auto& kind : kModuleKinds) {
        const LayoutEntry* entry = layout.Taken(kind);
        if (entry == nullptr) {
            taken.Set(kind.tag, Json());
            continue;
        }
        Json& json = taken.Set(kind.tag, Json::Object());
        json.Set("section", entry->sectionNumber);
        json.Set("version", entry->section.version);
        json.Set("size", entry->section.size);
        json.Set("dataOffset", entry->section.dataPosition);
        json.Set("hasData", entry->section.size > 0);
    }
    return taken;
}

Json ListJson(const PackageLayout& layout) {
    Json json = Json::Object();
    json.Set("package", layout.path);
    json.Set("length", layout.length);
    json.Set("headerComplete", layout.HeaderComplete());
    json.Set("extraSize", layout.header.extraSize);
    Json& entries = json.Set("entries", Json::Array());
    for (const LayoutEntry& entry : layout.entries) entries.Push(EntryJson(entry));
    Json& end = json.Set("end", Json::Object());
    end.Set("reason", inkflash::PackageEndName(layout.end.reason));
    end.Set("position", layout.end.position);
    json.Set("taken", TakenJson(layout));
    return json;
}

std::string Column(int64_t value, int width) {
    std::ostringstream text;
    text << std::setw(width) << value;
    return text.str();
}

void PrintEntries(std::ostream& out, const PackageLayout& layout) {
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
}

void PrintTaken(std::ostream& out, const PackageLayout& layout) {
    out << "the updater takes:\n";
    for (const auto& kind : kModuleKinds) {
        out << "  " << PadRight(kind.tag, 4) << "  ";
        const LayoutEntry* entry = layout.Taken(kind);
        if (entry == nullptr) {
            out << "nothing (no section)\n";
            continue;
        }
        const auto& s = entry->section;
        out << "section " << entry->sectionNumber << ": version " << s.version << ", " << s.size
            << " bytes at " << s.dataPosition << (s.size > 0 ? "" : " (no data)") << "\n";
    }
}

void PrintList(std::ostream& out, const PackageLayout& layout) {
    out << layout.path << ": " << layout.length << " bytes";
    if (layout.HeaderComplete()) out << ", extraSize " << layout.header.extraSize;
    out << "\n";
    PrintEntries(out, layout);
    out << "index ends at " << layout.end.position << ": "
        << inkflash::PackageEndName(layout.end.reason) << "\n";
    PrintTaken(out, layout);
}

}  // namespace

int ListCommand(const std::string& package, const Output& output) {
    const PackageLayout layout = ReadLayout(package);
    if (output.json) {
        output.out << ListJson(layout).Dump() << "\n";
    } else {
        PrintList(output.out, layout);
    }
    return 0;
}

}  // namespace inkpkg
