#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <sstream>

#include "tools/inkpkg/Commands.h"
#include "tools/inkpkg/Manifest.h"
#include "tools/inkpkg/OutputFile.h"
#include "tools/inkpkg/PackageLayout.h"
#include "tools/inkpkg/Text.h"
#include "tools/inkpkg/ToolError.h"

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

void WritePart(FILE* package, const std::string& packagePath, int64_t offset, int64_t size,
               const std::string& path, const OutputRules& rules) {
    OutputFile file(path, rules);
    CopyBytes(package, packagePath, offset, size, file.Stream(), path);
    file.Commit();
}

const LayoutEntry& TakenEntry(const PackageLayout& layout, const ModuleKindInfo& kind) {
    const LayoutEntry* entry = layout.Taken(kind);
    if (entry == nullptr) {
        throw ToolError(layout.path,
                        std::string("carries no ") + kind.label + " image (" + kind.tag + ")");
    }
    return *entry;
}

void Report(const Output& output, const std::string& path, int64_t size, const std::string& what) {
    output.out << "wrote " << path << ": " << size << " bytes, " << what << "\n";
}

bool HeaderBodyIsZero(const PackageLayout& layout) {
    for (int i = 0; i < inkflash::kPackageExtraSizeOffset; ++i) {
        if (layout.header.bytes[i] != 0) return false;
    }
    return true;
}

void MakeFolder(const std::string& folder) {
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
    std::string what;
    std::string manifestLine;  // "[package]" key, or "" for an image
    const ModuleKindInfo* kind = nullptr;
    int32_t version = 0;
};

std::vector<Part> PartsToExtract(const PackageLayout& layout) {
    std::vector<Part> parts;
    if (!HeaderBodyIsZero(layout)) {
        parts.push_back({"header.bin", 0, inkflash::kPackageExtraSizeOffset, "header",
                         "header = header.bin", nullptr, 0});
    }
    if (layout.header.extraSize > 0) {
        parts.push_back({"extra.bin", inkflash::kPackageHeaderSize, layout.header.extraSize,
                         "header extension", "extra = extra.bin", nullptr, 0});
    }
    for (const ModuleKindInfo& kind : kModuleKinds) {
        const LayoutEntry* entry = layout.Taken(kind);
        if (entry == nullptr) continue;
        const auto& section = entry->section;
        parts.push_back({std::string(kind.tag) + ".img", section.dataPosition, section.size,
                         "section " + std::to_string(entry->sectionNumber) + ", version " +
                             std::to_string(section.version),
                         "", &kind, section.version});
    }
    return parts;
}

// The manifest that makes the same package again from the parts.
std::string Manifest(const std::string& package, const std::vector<Part>& parts) {
    std::ostringstream manifest;
    manifest << "# The images the updater takes from " << Printable(package) << ".\n";
    bool packageSection = false;
    for (const Part& part : parts) {
        if (part.kind != nullptr) {
            manifest << "\n[" << part.kind->tag << "]\nfile = " << part.name
                     << "\nversion = " << part.version << "\n";
            continue;
        }
        if (!packageSection) manifest << "[package]\n";
        packageSection = true;
        manifest << part.manifestLine << "\n";
    }
    return manifest.str();
}

}  // namespace

int ExtractCommand(const std::string& package, const std::string& kindName,
                   const std::string& outputPath, bool force, const Output& output) {
    const ModuleKindInfo* kind = KindByToolName(kindName);
    if (kind == nullptr) throw ToolError(kindName, UnknownKindReason(kindName));
    const Stream stream = OpenPackage(package);
    const PackageLayout layout = ReadLayout(stream.get(), package);
    const LayoutEntry& entry = TakenEntry(layout, *kind);
    WritePart(stream.get(), package, entry.section.dataPosition, entry.section.size, outputPath,
              OutputRules{force, {package}});
    Report(output, outputPath, entry.section.size,
           "section " + std::to_string(entry.sectionNumber) + ", version " +
               std::to_string(entry.section.version));
    return 0;
}

int ExtractAllCommand(const std::string& package, const std::string& folder, bool force,
                      const Output& output) {
    const Stream stream = OpenPackage(package);
    const PackageLayout layout = ReadLayout(stream.get(), package);
    if (!layout.HeaderComplete()) throw ToolError(package, "no package header");
    const std::vector<Part> parts = PartsToExtract(layout);
    const OutputRules rules{force, {package}};
    // All refusals before the folder is made and the first file written.
    for (const Part& part : parts) CheckOutput(folder + "/" + part.name, rules);
    const std::string manifestPath = folder + "/inkpkg.ini";
    CheckOutput(manifestPath, rules);
    MakeFolder(folder);
    for (const Part& part : parts) {
        WritePart(stream.get(), package, part.offset, part.size, folder + "/" + part.name, rules);
        Report(output, folder + "/" + part.name, part.size, part.what);
    }
    const std::string text = Manifest(package, parts);
    OutputFile file(manifestPath, rules);
    if (std::fwrite(text.data(), 1, text.size(), file.Stream()) != text.size()) {
        throw ToolError(manifestPath, "cannot write: " + SystemReason());
    }
    file.Commit();
    Report(output, manifestPath, int64_t(text.size()), "manifest");
    return 0;
}

}  // namespace inkpkg
