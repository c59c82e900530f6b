#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/BoardPaths.h"
#include "common/ModuleKinds.h"
#include "display/eink.h"
#include "package/UpdatePackageInfoGetter.h"
#include "storage/BuiltinInfoGetter.h"
#include "update/SignatureCheck.h"
#include "update/UpdateEngine.h"
#include "update/updater.h"

namespace {

using inkflash::ModuleKind;

// The package as its reader indexed it, and its stream, which each image is
// read from.
class PackageSource : public inkflash::KindSource {
  public:
    explicit PackageSource(FILE* stream) : m_stream(stream) {}
    int Size(ModuleKind kind) override { return g_updatePackageInfo->Size(kind); }
    int Version(ModuleKind kind) override { return g_updatePackageInfo->Version(kind); }
    void Close() override { std::fclose(m_stream); }
    // The stream, standing at the kind's data.
    FILE* ImageStream(ModuleKind kind) {
        const int offset = g_updatePackageInfo->Offset(kind);
        // The package is a regular file and the offset one that its reader
        // walked to inside it, so this seek has no way to fail.
        (void)std::fseek(m_stream, offset, SEEK_SET);
        return m_stream;
    }

  private:
    FILE* m_stream;
};

// A test build leaves the reboot flag unset at the mid-update reboot, to show
// that a power-cut campaign finds a run that ends short of the package.
#ifdef INKFLASH_WITHOUT_REBOOT_FLAG
constexpr bool kSetRebootFlag = false;
#else
constexpr bool kSetRebootFlag = true;
#endif
// Another sets it only after asking for the reboot, which a reader never reaches.
#ifdef INKFLASH_REBOOT_FLAG_AFTER_REBOOT
constexpr bool kFlagAfterReboot = true;
#else
constexpr bool kFlagAfterReboot = false;
#endif

// The eMMC through g_builtinInfo's writer and version record, and the board.
class EmmcTarget : public inkflash::KindTarget {
  public:
    explicit EmmcTarget(PackageSource& package) : m_package(package) {}
    int BuiltinVersion(ModuleKind kind) override { return g_builtinInfo->Version(kind); }
    bool Write(ModuleKind kind, int size) override {
        return g_builtinInfo->Update(kind, m_package.ImageStream(kind), size) >= 0;
    }
    void SetVersion(ModuleKind kind, int version) override {
        (void)g_builtinInfo->SetVersion(kind, version);
    }
    // A failure is reported by the record's writer; the sequence goes on.
    void SaveVersions() override { (void)g_builtinInfo->UpdateVersion(); }
    void ClearRebootFlag() override { RunBoardCommand(inkflash::kRebootFlagClearCommand); }
    [[noreturn]] void RebootMidUpdate() override {
        if (kSetRebootFlag && !kFlagAfterReboot) RunBoardCommand(inkflash::kRebootFlagSetCommand);
        sync();
        RunBoardCommand(inkflash::kRebootCommand);
        if (kFlagAfterReboot) RunBoardCommand(inkflash::kRebootFlagSetCommand);
        eink_deinit();
        std::exit(0);
    }

  private:
    PackageSource& m_package;
};

// The console, and the screen for what the user must see.
class ConsoleReport : public inkflash::UpdateReport {
  public:
    void Visiting(const inkflash::ModuleKindInfo& kind) override { std::puts(kind.texts.heading); }
    void Compared(const inkflash::ModuleKindInfo& kind, int size, int builtinVersion,
                  int packageVersion) override {
        const inkflash::KindTexts& texts = kind.texts;
        std::printf(texts.sizeLine, size);
        if (texts.builtinVersionLine != nullptr)
            std::printf(texts.builtinVersionLine, builtinVersion);
        std::printf(texts.packageVersionLine, packageVersion);
    }
    void Writing(const inkflash::ModuleKindInfo& kind) override { std::puts(kind.texts.startLine); }
    void Written(const inkflash::ModuleKindInfo&, bool) override {}
    void Skipped(const inkflash::ModuleKindInfo& kind) override {
        if (kind.texts.skipLine != nullptr) std::puts(kind.texts.skipLine);
    }
    void SavingVersions(bool midUpdate) override {
        std::puts(midUpdate ? "Updating Version..." : "......Updating Version...");
    }
    void RebootingMidUpdate() override { epd_display("To be continued, don't do anything!\n"); }
    // Before the end banners, so that a run that left an image unwritten does
    // not read as a success on either channel.
    void Finished(const bool (&notLanded)[inkflash::kModuleKindCount]) override {
        std::string kinds;
        for (const inkflash::ModuleKindInfo& info : inkflash::kModuleKinds) {
            if (!notLanded[static_cast<int>(info.kind)]) continue;
            kinds += (kinds.empty() ? "" : ", ") + std::string(info.label);
        }
        if (kinds.empty()) return;
        std::printf("Not written (old versions kept): %s\n", kinds.c_str());
        epd_display("Not written (old versions kept): %s\n", kinds.c_str());
    }
};

}  // namespace

int Update(int factoryMode, char* updateFile) {
    g_updatePackageInfo = new UpdatePackageInfoGetter;
    UpdateWaveform();
    // Factory mode starts on a white screen; start-up's lines disappear.
    if (factoryMode != 0) (void)eink_init();

    FILE* stream = inkflash::OpenPackageForUpdate(updateFile);
    if (stream == nullptr) return -15;
    (void)g_updatePackageInfo->Init(stream);

    PackageSource package(stream);
    EmmcTarget emmc(package);
    ConsoleReport console;
    (void)inkflash::ApplyPackage(factoryMode, package, emmc, console);
    return 1;
}
