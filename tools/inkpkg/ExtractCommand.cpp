#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <sstream>

#include "Commands.h"
#include "Manifest.h"
#include "OutputFile.h"
#include "PackageLayout.h"
#include "Text.h"
#include "ToolError.h"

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
               const std::string& path) {
    OutputFile file(path);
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

}  // namespace

int ExtractCommand(const std::string& package, const std::string& kindName,
                   const std::string& outputPath, const Output& output) {
    const ModuleKindInfo* kind = KindByToolName(kindName);
    if (kind == nullptr) throw ToolError(kindName, "no module kind has this name");
    const Stream stream = OpenPackage(package);
    const PackageLayout layout = ReadLayout(stream.get(), package);
    const LayoutEntry& entry = TakenEntry(layout, *kind);
    WritePart(stream.get(), package, entry.section.dataPosition, entry.section.size, outputPath);
    Report(output, outputPath, entry.section.size,
           "section " + std::to_string(entry.sectionNumber) + ", version " +
               std::to_string(entry.section.version));
    return 0;
}

int ExtractAllCommand(const std::string& package, const std::string& folder, const Output& output) {
    const Stream stream = OpenPackage(package);
    const PackageLayout layout = ReadLayout(stream.get(), package);
    if (!layout.HeaderComplete()) throw ToolError(package, "no package header");
    MakeFolder(folder);
    std::ostringstream manifest;
    manifest << "# The images the updater takes from " << Printable(package) << ".\n";
    const bool header = !HeaderBodyIsZero(layout);
    const bool extra = layout.header.extraSize > 0;
    if (header || extra) manifest << "[package]\n";
    if (header) {
        WritePart(stream.get(), package, 0, inkflash::kPackageExtraSizeOffset,
                  folder + "/header.bin");
        Report(output, folder + "/header.bin", inkflash::kPackageExtraSizeOffset, "header");
        manifest << "header = header.bin\n";
    }
    if (extra) {
        WritePart(stream.get(), package, inkflash::kPackageHeaderSize, layout.header.extraSize,
                  folder + "/extra.bin");
        Report(output, folder + "/extra.bin", layout.header.extraSize, "header extension");
        manifest << "extra = extra.bin\n";
    }
    for (const ModuleKindInfo& kind : kModuleKinds) {
        const LayoutEntry* entry = layout.Taken(kind);
        if (entry == nullptr) continue;
        const std::string name = std::string(kind.tag) + ".img";
        WritePart(stream.get(), package, entry->section.dataPosition, entry->section.size,
                  folder + "/" + name);
        Report(output, folder + "/" + name, entry->section.size,
               "section " + std::to_string(entry->sectionNumber) + ", version " +
                   std::to_string(entry->section.version));
        manifest << "\n[" << kind.tag << "]\nfile = " << name
                 << "\nversion = " << entry->section.version << "\n";
    }
    const std::string manifestPath = folder + "/inkpkg.ini";
    OutputFile file(manifestPath);
    const std::string text = manifest.str();
    if (std::fwrite(text.data(), 1, text.size(), file.Stream()) != text.size()) {
        throw ToolError(manifestPath, "cannot write: " + SystemReason());
    }
    file.Commit();
    Report(output, manifestPath, int64_t(text.size()), "manifest");
    return 0;
}

}  // namespace inkpkg
