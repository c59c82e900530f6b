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

#ifdef INKFLASH_RECORD_BEFORE_LAST_CHUNK
// The test build's writer stores the record before an image's last chunk
// (storage/BuiltinInfoGetter.cpp): it is told the version to store.
void RecordVersionEarly(inkflash::ModuleKind kind, int version);
#endif

namespace {

using inkflash::ModuleKind;

// The package, opened once (a keyed one by its check): indexed quietly for
// the downgrade decision, and by its reader (g_updatePackageInfo, which
// prints the index) for the images, which are read from its stream.
class PackageSource : public inkflash::KindSource {
  public:
    // A keyed package's stream is taken over here: closed with the source,
    // so that its read-ahead ends also where no image is read.
    PackageSource(const char* path, const inkflash::SignedPackage& signedPackage)
        : m_path(path),
          m_signed(signedPackage),
          m_stream(signedPackage.keyed ? signedPackage.stream : nullptr),
          m_tried(signedPackage.keyed) {}
    ~PackageSource() override {
        if (m_stream != nullptr) std::fclose(m_stream);
    }
    PackageSource(const PackageSource&) = delete;
    PackageSource& operator=(const PackageSource&) = delete;

    bool Open() override {
        if (Stream() == nullptr) return false;
        (void)g_updatePackageInfo->Init(m_stream);
        m_index = g_updatePackageInfo;
        return true;
    }
    int Size(ModuleKind kind) override { return Index().Size(kind); }
    int Version(ModuleKind kind) override { return Index().Version(kind); }
    void Close() override {
        std::fclose(m_stream);
        m_stream = nullptr;
    }
    const inkflash::ReleaseCardFiles& ReleaseFiles() const { return m_signed.releaseFiles; }
    // The stream, standing at the kind's data.
    FILE* ImageStream(ModuleKind kind) {
        const int offset = g_updatePackageInfo->Offset(kind);
        // The package is a regular file and the offset one that its reader
        // walked to inside it, so this seek has no way to fail.
        (void)std::fseek(m_stream, offset, SEEK_SET);
        return m_stream;
    }

  private:
    // A package that cannot be opened is not tried again.
    FILE* Stream() {
        if (!m_tried) m_stream = inkflash::OpenPackageForUpdate(m_path, m_signed);
        m_tried = true;
        return m_stream;
    }
    // Before Open only the decision asks: a keyed package's index is the one
    // its check read; a package that cannot be opened has no data.
    const UpdatePackageInfoGetter& Index() {
        if (m_index != nullptr) return *m_index;
        if (m_signed.keyed) {
            m_index = &m_signed.index;
            return *m_index;
        }
        if (Stream() != nullptr) {
            m_quiet.IndexQuietly(m_stream);
            (void)fseeko(m_stream, 0, SEEK_SET);
        }
        m_index = &m_quiet;
        return m_quiet;
    }

    const char* m_path;
    const inkflash::SignedPackage& m_signed;
    FILE* m_stream;
    bool m_tried;
    UpdatePackageInfoGetter m_quiet;
    const UpdatePackageInfoGetter* m_index = nullptr;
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
    EmmcTarget(int factoryMode, PackageSource& package)
        : m_factoryMode(factoryMode), m_package(package) {}
    bool HasRecord() override { return g_builtinInfo->HasBuiltinInfo() != 0; }
    int BuiltinVersion(ModuleKind kind) override { return g_builtinInfo->Version(kind); }
    void BeforeWrites() override {
        UpdateWaveform(m_package.ReleaseFiles());
        // Factory mode starts on a white screen; start-up's lines disappear.
        if (m_factoryMode != 0) (void)eink_init();
    }
    bool Write(ModuleKind kind, int size) override {
#ifdef INKFLASH_RECORD_BEFORE_LAST_CHUNK
        RecordVersionEarly(kind, m_package.Version(kind));
#endif
        return g_builtinInfo->Update(kind, m_package.ImageStream(kind), size) >= 0;
    }
    void SetVersion(ModuleKind kind, int version) override {
        (void)g_builtinInfo->SetVersion(kind, version);
    }
    // A failure is reported by the record's writer; the sequence goes on.
    void SaveVersions() override {
        (void)g_builtinInfo->UpdateVersion();
    }
    void ClearRebootFlag() override {
        RunBoardCommand(inkflash::kRebootFlagClearCommand);
    }
    [[noreturn]] void RebootMidUpdate() override {
        if (kSetRebootFlag && !kFlagAfterReboot) RunBoardCommand(inkflash::kRebootFlagSetCommand);
        sync();
        RunBoardCommand(inkflash::kRebootCommand);
        if (kFlagAfterReboot) RunBoardCommand(inkflash::kRebootFlagSetCommand);
        eink_deinit();
        std::exit(0);
    }

  private:
    int m_factoryMode;
    PackageSource& m_package;
};

// The console, and the screen for what the user must see.
class ConsoleReport : public inkflash::UpdateReport {
  public:
    void DowngradeDecided(const inkflash::DowngradeVerdict& verdict) override {
        if (verdict.downgrades.empty()) return;
        const std::string list = inkflash::DowngradeList(verdict.downgrades);
        if (!verdict.allowed) {
            inkflash::RefusePackage("older than this reader's firmware: " + list,
                                    "older than the reader's firmware");
            return;
        }
        std::printf(
            "package older than this reader's firmware, allowed by its trusted comment: %s\n",
            list.c_str());
    }
    void Visiting(const inkflash::ModuleKindInfo& kind) override { std::puts(kind.texts.heading); }
    void Compared(const inkflash::ModuleKindInfo& kind, int size, int builtinVersion,
                  int packageVersion) override {
        const inkflash::KindTexts& texts = kind.texts;
        std::printf(texts.sizeLine, size);
        if (texts.builtinVersionLine != nullptr)
            std::printf(texts.builtinVersionLine, builtinVersion);
        std::printf(texts.packageVersionLine, packageVersion);
    }
    void Writing(const inkflash::ModuleKindInfo& kind, inkflash::RuleOutcome) override {
        std::puts(kind.texts.startLine);
    }
    void Written(const inkflash::ModuleKindInfo&, bool) override {}
    void Skipped(const inkflash::ModuleKindInfo& kind, inkflash::RuleOutcome) override {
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

int Update(int factoryMode, char* updateFile, const inkflash::SignedPackage& signedPackage) {
    g_updatePackageInfo = new UpdatePackageInfoGetter;
    PackageSource package(updateFile, signedPackage);
    EmmcTarget emmc(factoryMode, package);
    ConsoleReport console;
    const inkflash::UpdateOutcome outcome = inkflash::ApplyPackage(
        {factoryMode, signedPackage.refuseDowngrades, signedPackage.trustedComment}, package, emmc,
        console);
    if (outcome.refused) return 0;
    return outcome.opened ? 1 : -15;
}

int Update(int factoryMode, char* updateFile) {
    return Update(factoryMode, updateFile, inkflash::SignedPackage{});
}
