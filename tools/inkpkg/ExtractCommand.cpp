/*
 * Copies images out of a package, either the one of a given kind or, for a whole package,
 * everything the updater takes plus a manifest. Both commands read the layout first, then copy
 * byte ranges from the same open stream through WritePart. Written reports the files as they are
 * made and decides the exit status. ExtractAllCommand first lists its work as Part records, and
 * that one list drives the output checks, the copying and the manifest.
 */
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <sstream>

#include "tools/inkpkg/Cli.h"
#include "tools/inkpkg/Commands.h"
#include "tools/inkpkg/Manifest.h"
#include "tools/inkpkg/OutputFile.h"
#include "tools/inkpkg/Text.h"
#include "tools/model/PackageLayout.h"
#include "tools/model/ToolError.h"

namespace inkpkg {
namespace {

using inkflash::kModuleKinds;
using inkflash::ModuleKindInfo;
using Stream = std::unique_ptr<FILE, int (*)(FILE*)>;

Stream OpenPackage(const std::string& path) {
    Stream stream(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!stream) throw ToolError(path, "cannot open: " + SystemReason());
    return stream;
}

// Commit comes only after the whole range is copied; an error in CopyBytes leaves the function
// without it.
void WritePart(FILE* package, const std::string& packagePath, int64_t offset, int64_t size,
               const std::string& path, const OutputRules& rules,
               std::ostream* standardOutput = nullptr) {
    OutputFile file(path, rules, standardOutput);
    CopyBytes(package, packagePath, offset, size, file.Stream(), path);
    file.Commit();
}

// The reference points into the layout, which must outlive it. Where a kind occurs more than once,
// Taken decides which section is meant, so extraction follows the updater's choice.
const LayoutEntry& TakenEntry(const PackageLayout& layout, const ModuleKindInfo& kind) {
    const LayoutEntry* entry = layout.Taken(kind);
    if (entry == nullptr) {
        throw ToolError(layout.name,
                        std::string("carries no ") + kind.label + " image (" + kind.tag + ")");
    }
    return *entry;
}

std::string SectionWhat(const LayoutEntry& entry) {
    return "section " + std::to_string(entry.sectionNumber) + ", version " +
           std::to_string(entry.section.version);
}

// What extract wrote: a line per file as it is written, or one JSON document
// at the end.
class Written {
  public:
    Written(const std::string& package, const Output& output)
        : m_output(output), m_json(JsonDocument("extract", output)) {
        m_json["package"] = package;
        m_json["files"] = tools::Json::array();
    }

    // `content`: "image" (of `entry`), "header", "extra" or "manifest".
    void Add(const std::string& path, int64_t size, const std::string& content,
             const LayoutEntry* entry) {
        // In text mode each line goes out at once, so the files already written are known even if
        // a later one fails. In JSON mode nothing is printed until Finish.
        if (!m_output.json) {
            const std::string what = entry != nullptr     ? SectionWhat(*entry)
                                     : content == "extra" ? "header extension"
                                                          : content;
            // With -o - the image is on standard output; the line is not.
            std::ostream& out = path == kStandardStream ? m_output.err : m_output.out;
            out << "wrote " << path << ": " << size << " bytes, " << what << "\n";
            return;
        }
        tools::Json file = {{"path", path}, {"size", size}, {"content", content}};
        // Files that are not images get null for kind, section and version, so each element has
        // the same keys.
        file["kind"] = entry != nullptr ? tools::Json(entry->section.kind->tag) : tools::Json();
        file["section"] = entry != nullptr ? tools::Json(entry->sectionNumber) : tools::Json();
        file["version"] = entry != nullptr ? tools::Json(entry->section.version) : tools::Json();
        m_json["files"].push_back(file);
    }

    // The end: where the updater stops reading, when it stops early; with
    // `wholePackage` (--all) that fails the command: the files lack the rest.
    int Finish(const PackageLayout& layout, bool wholePackage) {
        // A single extracted image is complete even if the walk stopped further on, so without
        // wholePackage the result is kExitOk and indexStops is null.
        const bool stops = wholePackage && StopsEarly(layout);
        if (m_output.json) {
            m_json["indexStops"] = stops ? IndexStopsJson(layout) : tools::Json();
            m_output.out << tools::DumpJson(m_json) << "\n";
        } else if (stops) {
            m_output.out << layout.name << ": " << StopsEarlyText(layout)
                         << "; the files above hold only what it read before that\n";
        }
        return stops ? kExitFindings : kExitOk;
    }

  private:
    const Output& m_output;
    tools::Json m_json;
};

// Looks only at the bytes before the extraSize field. The caller needs a complete header first.
bool HeaderBodyIsZero(const PackageLayout& layout) {
    for (int i = 0; i < inkflash::kPackageExtraSizeOffset; ++i) {
        if (layout.header.bytes[i] != 0) return false;
    }
    return true;
}

void MakeFolder(const std::string& folder) {
    // EEXIST also comes back when a plain file has that name, so stat has to confirm a folder; a
    // link to a folder passes, as stat follows it. Only the last path component is created, so a
    // missing parent ends in the error below.
    if (mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST) {
        struct stat st {};
        if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        throw ToolError(folder, "not a folder");
    }
    throw ToolError(folder, "cannot create: " + SystemReason());
}

// One file of `extract --all`: where its bytes are, and its manifest line.
struct Part {
    std::string name;
    int64_t offset = 0;
    int64_t size = 0;
    const char* content = "";  // "header", "extra" or "image"
    std::string manifestLine;  // "[package]" key, or "" for an image
    const LayoutEntry* entry = nullptr;
};

// The header and the extension must come before the images: Manifest writes the parts in this
// order, and their keys belong under [package]. Images follow the order of kModuleKinds, not their
// order in the file, and each kind gives at most one file.
std::vector<Part> PartsToExtract(const PackageLayout& layout) {
    std::vector<Part> parts;
    // An all-zero body is left out because create fills in zeros when no header file is given.
    if (!HeaderBodyIsZero(layout)) {
        parts.push_back({"header.bin", 0, inkflash::kPackageExtraSizeOffset, "header",
                         "header = header.bin", nullptr});
    }
    // The extension begins right after the fixed header. The extraSize field itself is in neither
    // file, since create sets it from the extension's length. A zero or negative size gives no
    // part.
    if (layout.header.extraSize > 0) {
        parts.push_back({"extra.bin", inkflash::kPackageHeaderSize, layout.header.extraSize,
                         "extra", "extra = extra.bin", nullptr});
    }
    for (const ModuleKindInfo& kind : kModuleKinds) {
        const LayoutEntry* entry = layout.Taken(kind);
        if (entry == nullptr) continue;
        parts.push_back({std::string(kind.tag) + ".img", entry->section.dataPosition,
                         entry->section.size, "image", "", entry});
    }
    return parts;
}

// The manifest that makes the same package again from the parts.
std::string Manifest(const std::string& package, const std::vector<Part>& parts) {
    std::ostringstream manifest;
    manifest << "# The images the updater takes from " << Printable(package) << ".\n";
    bool packageSection = false;
    for (const Part& part : parts) {
        if (part.entry != nullptr) {
            manifest << "\n[" << part.entry->section.kind->tag << "]\nfile = " << part.name
                     << "\nversion = " << part.entry->section.version << "\n";
            continue;
        }
        // The heading is written once, before the first header or extension line, and not at all
        // when there are only images. With both parts present the manifest reads [package], header
        // = header.bin, extra = extra.bin, and then one section per image.
        if (!packageSection) manifest << "[package]\n";
        packageSection = true;
        manifest << part.manifestLine << "\n";
    }
    return manifest.str();
}

}  // namespace

int ExtractCommand(const std::string& package, const std::string& kindName,
                   const std::string& outputPath, bool force, const Output& output) {
    // The kind is looked up before the package is opened, so a mistyped name is reported first.
    const ModuleKindInfo* kind = KindByToolName(kindName);
    if (kind == nullptr) throw ToolError(kindName, UnknownKindReason(kindName));
    const Stream stream = OpenPackage(package);
    const PackageLayout layout = ReadLayout(stream.get(), package);
    const LayoutEntry& entry = TakenEntry(layout, *kind);
    Written written(package, output);
    // The package itself is in the rules as an input, so the output cannot replace the file being
    // read.
    WritePart(stream.get(), package, entry.section.dataPosition, entry.section.size, outputPath,
              OutputRules{force, {package}}, &output.out);
    written.Add(outputPath, entry.section.size, "image", &entry);
    return written.Finish(layout, false);
}

int ExtractAllCommand(const std::string& package, const std::string& folder, bool force,
                      const Output& output) {
    const Stream stream = OpenPackage(package);
    const PackageLayout layout = ReadLayout(stream.get(), package);
    // PartsToExtract reads the header's bytes and extraSize, which need a complete header.
    if (!layout.HeaderComplete()) throw ToolError(package, "no package header");
    const std::vector<Part> parts = PartsToExtract(layout);
    const OutputRules rules{force, {package}};
    // All refusals before the folder is made and the first file written.
    for (const Part& part : parts) CheckOutput(folder + "/" + part.name, rules);
    const std::string manifestPath = folder + "/inkpkg.ini";
    CheckOutput(manifestPath, rules);
    // The folder may exist already; files in it that are not among the parts are not touched.
    MakeFolder(folder);
    Written written(package, output);
    for (const Part& part : parts) {
        WritePart(stream.get(), package, part.offset, part.size, folder + "/" + part.name, rules);
        written.Add(folder + "/" + part.name, part.size, part.content, part.entry);
    }
    const std::string text = Manifest(package, parts);
    OutputFile file(manifestPath, rules);
    // The manifest is written last, after each part it names has been committed. A short write
    // throws before its own Commit.
    if (std::fwrite(text.data(), 1, text.size(), file.Stream()) != text.size()) {
        throw ToolError(manifestPath, "cannot write: " + SystemReason());
    }
    file.Commit();
    written.Add(manifestPath, int64_t(text.size()), "manifest", nullptr);
    // Passing true makes an early stop of the walk end in kExitFindings, although the files were
    // written.
    return written.Finish(layout, true);
}

}  // namespace inkpkg
