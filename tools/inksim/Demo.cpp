#include "tools/inksim/Demo.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "common/BoardPaths.h"
#include "package/BlockList.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/InksimError.h"
#include "tools/inksim/Subprocess.h"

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

// On a slow eMMC (the emulated board's SD card, about 1 MB/s) the images of a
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
        WriteFile(image,
                  SampleImage(kind.kind, version, SampleSize(kind.kind, options.smallImages)));
        command.push_back(std::string("--") + kind.tag);
        command.push_back(image + ":" + std::to_string(version));
    }
    RunChecked(command);
}

// With the demo key: for tests and the demo only, its secret half is public.
// Release pipelines sign with keys of their own (docs/SIGNING.md).
void Sign(const std::string& demoKey, const std::string& file, const std::string& comment) {
    RunChecked({"minisign", "-S", "-s", demoKey, "-m", file, "-t", comment});
}

bool OnPath(const std::string& program) {
    return RunSubprocess({"sh", "-c", "command -v \"$0\" >/dev/null", program}).exitStatus == 0;
}

// What the signed runs need beyond the rest of the demo; "" when all is there.
std::string MissingForSignedRuns(const Toolchain& toolchain, const BackendCapabilities& can) {
    // Starts that are boots of some 20 s: the demo keeps to the three of its first runs.
    if (can.slowStarts) return "the sandbox demo shows them (inksim demo)";
    if (toolchain.keyedUpdater.empty()) return "this installation has no keyed demo updater";
    if (access(toolchain.keyedUpdater.c_str(), X_OK) != 0) {
        return "no keyed updater " + toolchain.keyedUpdater + "; " + BuildHint(toolchain.arch);
    }
    if (access(toolchain.demoKey.c_str(), R_OK) != 0) return "no demo key " + toolchain.demoKey;
    if (!OnPath("minisign")) return "no minisign on PATH";
    return "";
}

// Signed too (`demoKey` given), for the keyed updater; the unkeyed one never
// looks at .minisig.
void MakeCard(const DemoOptions& options, const std::string& demoKey) {
    MakeFolders(DemoPath(options, "card"));
    for (const auto& file : kCardFiles) {
        const std::string path = DemoPath(options, std::string("card/") + file[0]);
        WriteFile(path, file[1]);
        if (!demoKey.empty()) Sign(demoKey, path, std::string("inksim demo card file ") + file[0]);
    }
}

struct DemoRunSpec {
    const char* title;
    const char* mode;
    std::string package;  // on the card
    const char* folder;   // of its frames
    const char* emmc;     // for the page: where the eMMC came from and went
    bool refusalExpected = false;
};

// The updater the runs start and whether their board stays.
RunSettings Used(const Toolchain& toolchain, const BoardOptions& board) {
    RunSettings used;
    used.updaterFile = toolchain.updater;
    used.boardKept = board.keep;
    return used;
}

std::vector<RunRecord> RunAll(Reader& reader, const std::vector<DemoRunSpec>& runs,
                              const DemoOptions& options, const std::string& frames,
                              const RunSettings& used, FILE* console) {
    std::vector<RunRecord> records;
    for (const DemoRunSpec& run : runs) {
        RunSettings settings;
        settings.title = run.title;
        settings.args = {run.mode, inkflash::kCardFolder + run.package};
        settings.framesDir = frames + "/" + run.folder;
        settings.outline = options.outline;
        settings.scratchDir = reader.ScratchDir();
        settings.timeoutSeconds = options.timeoutSeconds;
        settings.maxSeconds = options.maxSeconds;
        settings.expect = run.refusalExpected ? RunExpectation::Refused : RunExpectation::Finished;
        settings.keepPictures = options.keepPictures;
        settings.packageFile = DemoPath(options, run.package);
        settings.emmcImage = run.emmc;
        settings.identify = true;
        settings.updaterFile = used.updaterFile;
        settings.boardFolder = reader.Folder();
        settings.boardKept = used.boardKept;
        records.push_back(RunStarts(reader, settings, console));
    }
    return records;
}

bool TranscriptHas(const RunRecord& record, const std::string& text) {
    for (const StartRecord& start : record.starts) {
        if (start.result.transcript.find(text) != std::string::npos) return true;
    }
    return false;
}

// The field package signed with the demo key on the keyed updater, then a
// copy with one byte changed under the same signature, on the eMMC as the
// factory install left it; that eMMC ends in emmc-keyed.img.
std::vector<RunRecord> RunSigned(const Toolchain& toolchain, const DemoOptions& options,
                                 const BoardOptions& board, const std::string& frames,
                                 const std::string& fieldPackage, FILE* console) {
    Toolchain keyed = toolchain;
    keyed.updater = toolchain.keyedUpdater;
    // What --keep keeps is the first reader's board; this one goes.
    BoardOptions keyedBoard = board;
    keyedBoard.keep = false;
    const std::string signedPackage = DemoPath(options, "signed.img");
    const std::string changedPackage = DemoPath(options, "changed.img");
    const std::string bytes = ReadFile(DemoPath(options, fieldPackage));
    WriteFile(signedPackage, bytes);
    // The single-pass form: the block list signed, the package read once.
    const std::string list = signedPackage + inkflash::kBlockListSuffix;
    const std::vector<std::string> blocks = {toolchain.inkpkg, "blocks", "--force", signedPackage};
    // The card's waveform files belong to the release that the list signs. A
    // folder of the user's that inkpkg does not take gets a list without
    // them: the keyed updater then says that it does not use them.
    const std::string config = board.card + "/" + inkflash::kWaveformConfigName;
    bool bound = false;
    if (access(config.c_str(), F_OK) == 0) {
        try {
            std::vector<std::string> withCard = blocks;
            withCard.insert(withCard.end(), {"--card", board.card});
            RunChecked(withCard);
            bound = true;
        } catch (const InksimError& e) {
            std::fprintf(stderr,
                         "inksim: demo: the signed run's block list binds no card files (%s)\n",
                         e.what());
        }
    }
    if (!bound) RunChecked(blocks);
    Sign(toolchain.demoKey, list, "inksim demo field update");
    // In the first block, which the index reads: refused before anything is written.
    std::string changed = bytes;
    const size_t at = std::min<size_t>(100, changed.size() - 1);
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    WriteFile(changedPackage, changed);
    const std::string changedList = changedPackage + inkflash::kBlockListSuffix;
    WriteFile(changedList, ReadFile(list));
    WriteFile(changedList + ".minisig", ReadFile(list + ".minisig"));

    const std::unique_ptr<Reader> reader =
        OpenReader(*options.readers, keyed, keyedBoard, console, options.timeoutSeconds);
    reader->LoadImage(DemoPath(options, "emmc-factory.img"));
    for (const char* name : {"signed.img", "changed.img"}) {
        PutPackageOnCard(*reader, DemoPath(options, name), name);
    }
    std::vector<RunRecord> records =
        RunAll(*reader,
               {{"signed field update, keyed updater", "0", "signed.img", "3-signed",
                 "as the factory install left it (emmc-factory.img); then emmc-keyed.img"},
                {"one byte changed, keyed updater", "0", "changed.img", "4-changed",
                 "as the signed update left it; then emmc-keyed.img", true}},
               options, frames, Used(keyed, keyedBoard), console);
    reader->SaveImage(DemoPath(options, "emmc-keyed.img"));
    if (console != nullptr) {
        fprintf(console, "inksim: keyed updater: signed package %s; changed copy %s\n",
                TranscriptHas(records[0], "package signed by key") ? "accepted" : "NOT accepted",
                TranscriptHas(records[1], "package refused: ") ? "refused, nothing written"
                                                               : "NOT refused");
    }
    return records;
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
        bytes.replace(kOemSerialOffset, inkflash::kSerialNumberSize,
                      serial + std::string(inkflash::kSerialNumberSize - serial.size(), '\0'));
    }
    bytes.replace(0, std::min(title.size(), size), title, 0, std::min(title.size(), size));
    return bytes;
}

std::string ForeignDemoEntry(const std::string& dir) {
    std::set<std::string> ours{"images",      "card",       "frames",
                               "factory.img", "update.img", "report.html"};
    for (const char* name : {"signed.img", "changed.img"}) {
        ours.insert({name, std::string(name) + ".minisig", std::string(name) + ".blocks",
                     std::string(name) + ".blocks.minisig"});
    }
    // File-backed boards keep their partitions beside the image.
    for (const char* name : {"emmc.img", "emmc-factory.img", "emmc-keyed.img"}) {
        ours.insert({name, std::string(name) + ".p1", std::string(name) + ".p2"});
    }
    for (const auto& entry : FolderEntries(dir)) {
        if (ours.count(entry) == 0) return entry;
    }
    return "";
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

    // Without the keyed updater, the demo key or minisign: no signed runs.
    const std::string missing = MissingForSignedRuns(toolchain, *options.readers->capabilities);
    if (!missing.empty() && console != nullptr) {
        fprintf(console, "inksim: the signed runs are left out: %s\n", missing.c_str());
    }
    BoardOptions boardOptions = options.board;
    // A card folder of the user's takes the place of the sample card.
    if (boardOptions.card.empty()) {
        MakeCard(options, missing.empty() ? toolchain.demoKey : "");
        boardOptions.card = DemoPath(options, "card");
    }
    boardOptions.frames = true;
    const std::unique_ptr<Reader> reader =
        OpenReader(*options.readers, toolchain, boardOptions, console, options.timeoutSeconds);
    if (console != nullptr) fprintf(console, "inksim: reader: %s\n", reader->Layout().c_str());
    for (const auto& package : packages) {
        reader->PutOnCard(DemoPath(options, package.name), package.name);
    }
    std::vector<RunRecord> records =
        RunAll(*reader,
               {{"factory install", "1", packages[0].name, "1-factory",
                 "blank (all zero); then emmc-factory.img"}},
               options, frames, Used(toolchain, options.board), console);
    // The keyed runs start from here too.
    reader->SaveImage(DemoPath(options, "emmc-factory.img"));
    records.push_back(RunAll(*reader,
                             {{"field update", "0", packages[1].name, "2-field",
                               "as the factory install left it; then emmc.img"}},
                             options, frames, Used(toolchain, options.board), console)[0]);
    reader->SaveImage(DemoPath(options, "emmc.img"));
    if (kept != nullptr) {
        kept->board = reader->Folder();
        kept->boardKept = options.board.keep;
        kept->emmcImage = DemoPath(options, "emmc.img");
    }
    if (!missing.empty()) return records;
    for (RunRecord& record :
         RunSigned(toolchain, options, boardOptions, frames, packages[1].name, console)) {
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace inksim
