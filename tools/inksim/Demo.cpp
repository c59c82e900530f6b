#include "Demo.h"

#include <cstring>

#include "Files.h"
#include "InksimError.h"
#include "Subprocess.h"
#include "common/BoardPaths.h"

namespace inksim {
namespace {

using inkflash::kModuleKinds;
using inkflash::ModuleKind;

// Small enough for a minute on two cores under the sanitizers or qemu; the
// file system image is 16 chunks, so its percentage shows on the panel.
size_t FullSampleSize(ModuleKind kind) {
    switch (kind) {
        case ModuleKind::Boot:
            return 48 << 10;
        case ModuleKind::HardInfo:
            return 8 << 10;
        case ModuleKind::OEMInfo:
            return 1152;
        case ModuleKind::RecKernel:
            return 256 << 10;
        case ModuleKind::RecFileSystem:
            return 512 << 10;
        case ModuleKind::Kernel:
            return 1 << 20;
        case ModuleKind::Logo:
            return 192 << 10;
        case ModuleKind::FileSystem:
            return 4 << 20;
    }
    return 0;
}

// The emulated board's SD card takes about 1 MB/s: there the images of a
// quarter of a megabyte and more are a quarter as large (the file system
// image is then 4 chunks, 25% a step).
size_t SampleSize(ModuleKind kind, bool small) {
    const size_t full = FullSampleSize(kind);
    return small && full >= (256u << 10) ? full / 4 : full;
}

constexpr const char* kCardFiles[][2] = {
    {"wfconf.ini", "wf_wbf=demo.wbf\r\nwf_info=demo.info\r\n"},
    {"demo.wbf", "sample waveform\n"},
    {"demo.info", "sample waveform info\n"},
};

// Where the OEM info image puts the update file name and the serial number.
constexpr size_t kOemNameOffset = 4;
constexpr size_t kOemSerialOffset = 1024;

std::string DemoPath(const DemoOptions& options, const std::string& name) {
    return options.dir + "/" + name;
}

std::string ImageFile(const DemoOptions& options, const inkflash::ModuleKindInfo& kind,
                      int32_t version) {
    return DemoPath(options,
                    std::string("images/") + kind.tag + "-" + std::to_string(version) + ".bin");
}

void MakePackage(const Toolchain& toolchain, const DemoOptions& options,
                 const DemoPackage& package) {
    std::vector<std::string> command{toolchain.inkpkg, "create", "--force", "-o",
                                     DemoPath(options, package.name)};
    for (const auto& kind : kModuleKinds) {
        const int32_t version = package.versions[static_cast<int>(kind.kind)];
        const std::string image = ImageFile(options, kind, version);
        // Written afresh: a folder of an earlier demo may hold other sizes.
        WriteFile(image, SampleImage(kind.kind, version,
                                     SampleSize(kind.kind, options.smallImages)));
        command.push_back(std::string("--") + kind.tag);
        command.push_back(image + ":" + std::to_string(version));
    }
    RunChecked(command);
}

void MakeCard(const DemoOptions& options) {
    MakeFolders(DemoPath(options, "card"));
    for (const auto& file : kCardFiles)
        WriteFile(DemoPath(options, std::string("card/") + file[0]), file[1]);
}

}  // namespace

std::string SampleImage(ModuleKind kind, int32_t version, size_t size) {
    const auto& info = inkflash::Info(kind);
    std::string bytes(size, '\0');
    uint32_t state = 2166136261u ^ static_cast<uint32_t>(kind) * 16777619u ^
                     static_cast<uint32_t>(version) * 2654435761u;
    for (auto& b : bytes) {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        b = static_cast<char>(state);
    }
    std::string title =
        std::string("inksim sample ") + info.label + " version " + std::to_string(version) + "\n";
    if (kind == ModuleKind::OEMInfo) {
        title = std::string(info.tag, info.tagLength) + std::string(4 - info.tagLength, '\0');
        const std::string name = "update.img", serial = "INKSIM-SN-0001";
        bytes.replace(kOemNameOffset, 64, name + std::string(64 - name.size(), '\0'));
        bytes.replace(kOemSerialOffset, 128, serial + std::string(128 - serial.size(), '\0'));
    }
    bytes.replace(0, std::min(title.size(), size), title, 0, std::min(title.size(), size));
    return bytes;
}

std::vector<DemoPackage> DemoPackages() {
    DemoPackage factory{"factory.img", std::vector<int32_t>(inkflash::kModuleKindCount, 1)};
    DemoPackage field = {"update.img", factory.versions};
    for (ModuleKind kind : {ModuleKind::Boot, ModuleKind::Kernel, ModuleKind::FileSystem}) {
        field.versions[static_cast<int>(kind)] = 2;
    }
    return {factory, field};
}

std::vector<RunRecord> RunDemo(const Toolchain& toolchain, const DemoOptions& options,
                               FILE* console, Kept* kept) {
    MakeFolders(DemoPath(options, "images"));
    const std::string frames =
        options.framesDir.empty() ? DemoPath(options, "frames") : options.framesDir;
    RemoveTree(frames);
    const std::vector<DemoPackage> packages = DemoPackages();
    for (const auto& package : packages) MakePackage(toolchain, options, package);

    BoardOptions boardOptions = options.board;
    // A card folder of the user's takes the place of the sample card.
    if (boardOptions.card.empty()) {
        MakeCard(options);
        boardOptions.card = DemoPath(options, "card");
    }
    boardOptions.frames = true;
    const std::unique_ptr<Reader> reader =
        OpenReader(options.reader, toolchain, boardOptions, console, options.timeoutSeconds);
    if (console != nullptr) fprintf(console, "inksim: reader: %s\n", reader->Layout().c_str());
    for (const auto& package : packages) {
        reader->PutOnCard(DemoPath(options, package.name), package.name);
    }
    const struct {
        const char* title;
        const char* mode;
        const char* folder;
    } runs[] = {{"factory install", "1", "1-factory"}, {"field update", "0", "2-field"}};
    std::vector<RunRecord> records;
    for (size_t i = 0; i < std::size(runs); ++i) {
        RunSettings settings;
        settings.title = runs[i].title;
        settings.args = {runs[i].mode, inkflash::kCardFolder + packages[i].name};
        settings.framesDir = frames + "/" + runs[i].folder;
        settings.outline = options.outline;
        settings.scratchDir = reader->ScratchDir();
        settings.timeoutSeconds = options.timeoutSeconds;
        records.push_back(RunStarts(*reader, settings, console));
    }
    reader->SaveImage(DemoPath(options, "emmc.img"));
    if (kept != nullptr) {
        kept->board = reader->Folder();
        kept->boardKept = options.board.keep;
        kept->emmcImage = DemoPath(options, "emmc.img");
    }
    return records;
}

}  // namespace inksim
