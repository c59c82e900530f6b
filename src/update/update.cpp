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
#include "update/UpdateRules.h"
#include "update/updater.h"

namespace {

using inkflash::ModuleKind;

using PackageField = int (UpdatePackageInfoGetter::*)() const;
using BuiltinVersion = int (BuiltinInfoGetter::*)() const;
using VersionSetter = int (BuiltinInfoGetter::*)(int);
using ImageWriter = int (BuiltinInfoGetter::*)(FILE*, int);

// One kind of the update sequence: its console texts and the operations that
// serve it. Headings, start and skip lines are printed with puts.
struct KindProcedure {
    ModuleKind kind;
    const char* heading;
    const char* sizeLine;
    const char* builtinVersionLine;  // nullptr: the built-in version is not asked
    const char* packageVersionLine;
    const char* startLine;
    const char* skipLine;  // nullptr: nothing printed when not written
    PackageField size;
    PackageField version;
    PackageField offset;
    BuiltinVersion builtinVersion;
    ImageWriter write;
    VersionSetter setVersion;
};

using P = UpdatePackageInfoGetter;
using B = BuiltinInfoGetter;

constexpr KindProcedure kProcedures[inkflash::kModuleKindCount] = {
    {ModuleKind::Boot, "\n\n[ Boot ]", "Size \t = %d\n", "Built-in Version = %d\n",
     "Package Version  = %d\n", "Updating boot...\n", "No data or Boot isnt changed,dont update.\n",
     &P::GetBootSize, &P::GetBootVersion, &P::GetBootOffset, &B::GetBootVersion, &B::UpdateBoot,
     &B::SetBootVersion},
    {ModuleKind::HardInfo, "\n\n[ Hard info ]", "Size \t  = %d\n", "Built-in Version  = %d\n",
     "Package Version   = %d\n", "......... Updating hardinfo...",
     "No data or Hardinfo isnt changed,dont update.\n", &P::GetHardInfoSize, &P::GetHardInfoVersion,
     &P::GetHardInfoOffset, &B::GetHardInfoVersion, &B::UpdateHardInfo, &B::SetHardInfoVersion},
    {ModuleKind::OEMInfo, "\n\n[ OEM info ]", "Size \t  = %d\n", "Built-in Version  = %d\n",
     "Package Version   = %d\n", "..........Updating OEMinfo...",
     "No data or OEMinfo isnt changed,dont update.\n", &P::GetOEMInfoSize, &P::GetOEMInfoVersion,
     &P::GetOEMInfoOffset, &B::GetOEMInfoVersion, &B::UpdateOEMInfo, &B::SetOEMInfoVersion},
    {ModuleKind::RecKernel, "\n\n[ REC Kernel  ]", "Size \t  = %d\n", "Built-in Version  = %d\n",
     "Package Version   = %d\n", "..........Updating RecKernel...",
     "No data or RecKernel isnt changed,dont update.", &P::GetRecKernelSize,
     &P::GetRecKernelVersion, &P::GetRecKernelOffset, &B::GetRecKernelVersion, &B::UpdateRecKernel,
     &B::SetRecKernelVersion},
    {ModuleKind::RecFileSystem, "\n\n[ REC FS  ]", "Size \t\t = %d\n", "Built-in Version  = %d\n",
     "Package Version   = %d\n", "..........Updating RecFileSystem...",
     "No data or RecFileSystem isnt changed,dont update.", &P::GetRecFileSystemSize,
     &P::GetRecFileSystemVersion, &P::GetRecFileSystemOffset, &B::GetRecFileSystemVersion,
     &B::UpdateRecFileSystem, &B::SetRecFileSystemVersion},
    {ModuleKind::Kernel, "\n\n[ Kernel  ]", "Size \t\t = %d\n", nullptr, "Package Version   = %d\n",
     "........Updating Kernel...", nullptr, &P::GetKernelSize, &P::GetKernelVersion,
     &P::GetKernelOffset, nullptr, &B::UpdateKernel, &B::SetKernelVersion},
    {ModuleKind::Logo, "\n\n[ LOGO  ]", "Size \t  = %d\n", "Built-in Version  = %d\n",
     "Package Version   = %d\n", ".......Updating Logo...",
     "No data or Logo isnt changed,dont update.", &P::GetLogoSize, &P::GetLogoVersion,
     &P::GetLogoOffset, &B::GetLogoVersion, &B::UpdateLogo, &B::SetLogoVersion},
    {ModuleKind::FileSystem, "\n\n[ FS  ]", "Size \t\t = %d\n", nullptr, "Package Version   = %d\n",
     ".......Updating FileSystem...", nullptr, &P::GetFileSystemSize, &P::GetFileSystemVersion,
     &P::GetFileSystemOffset, nullptr, &B::UpdateFileSystem, &B::SetFileSystemVersion},
};

constexpr bool ProceduresInModuleOrder() {
    for (int i = 0; i < inkflash::kModuleKindCount; ++i) {
        if (static_cast<int>(kProcedures[i].kind) != i) return false;
    }
    return true;
}

// The kinds whose image a run chose to write and could not.
using FailedKinds = bool[inkflash::kModuleKindCount];

// True when the image landed, written and verified.
bool WriteKind(const KindProcedure& procedure, int packageVersion, int size, FILE* stream) {
    std::puts(procedure.startLine);
    int offset = (g_updatePackageInfo->*procedure.offset)();
    // The package is a regular file and the offset one that its reader walked
    // to inside it, so this seek has no way to fail.
    (void)std::fseek(stream, offset, SEEK_SET);
    // A version whose image did not land stays the built-in one, so the next
    // start writes the image again instead of trusting a corrupt copy.
    if ((g_builtinInfo->*procedure.write)(stream, size) < 0) return false;
    (g_builtinInfo->*procedure.setVersion)(packageVersion);
    return true;
}

// The reboot-needed mark that this kind sets.
bool VisitKind(const KindProcedure& procedure, int factoryMode, FILE* stream, FailedKinds& failed) {
    const inkflash::ModuleKindInfo& info = inkflash::Info(procedure.kind);
    std::puts(procedure.heading);
    int size = (g_updatePackageInfo->*procedure.size)();
    int builtinVersion = 0;
    if (procedure.builtinVersion != nullptr) {
        builtinVersion = (g_builtinInfo->*procedure.builtinVersion)();
    }
    int packageVersion = (g_updatePackageInfo->*procedure.version)();

    std::printf(procedure.sizeLine, size);
    if (procedure.builtinVersionLine != nullptr) {
        std::printf(procedure.builtinVersionLine, builtinVersion);
    }
    std::printf(procedure.packageVersionLine, packageVersion);

    bool landed = false;
    if (inkflash::ShouldWrite(info, factoryMode, size, builtinVersion, packageVersion)) {
        landed = WriteKind(procedure, packageVersion, size, stream);
        failed[static_cast<int>(procedure.kind)] = !landed;
    } else if (procedure.skipLine != nullptr) {
        std::puts(procedure.skipLine);
    }
    // An image that did not land asks for no reboot: the next start would
    // find the same versions and fail the same way, for ever.
    return inkflash::SetsRebootMark(info, landed);
}

bool VisitPass(inkflash::Pass pass, int factoryMode, FILE* stream, FailedKinds& failed) {
    bool rebootMark = false;
    for (const KindProcedure& procedure : kProcedures) {
        if (inkflash::Info(procedure.kind).pass != pass) continue;
        if (VisitKind(procedure, factoryMode, stream, failed)) rebootMark = true;
    }
    return rebootMark;
}

// Before the end banners, so that a run that left an image unwritten does not
// read as a success on either channel.
void ReportFailedKinds(const FailedKinds& failed) {
    std::string kinds;
    for (const inkflash::ModuleKindInfo& info : inkflash::kModuleKinds) {
        if (!failed[static_cast<int>(info.kind)]) continue;
        kinds += (kinds.empty() ? "" : ", ") + std::string(info.label);
    }
    if (kinds.empty()) return;
    std::printf("Not written (old versions kept): %s\n", kinds.c_str());
    epd_display("Not written (old versions kept): %s\n", kinds.c_str());
}

// A test build leaves the reboot flag unset at the mid-update reboot, to show
// that a power-cut campaign finds a run that ends short of the package.
#ifdef INKFLASH_WITHOUT_REBOOT_FLAG
constexpr bool kSetRebootFlag = false;
#else
constexpr bool kSetRebootFlag = true;
#endif

// The version record goes first: after the reboot the next start must find
// the first-pass images at the package's versions and go on with the second.
[[noreturn]] void RebootMidUpdate(FILE* stream) {
    std::puts("Updating Version...");
    (void)g_builtinInfo->UpdateVersion();
    std::fclose(stream);
    epd_display("To be continued, don't do anything!\n");
    if (kSetRebootFlag) RunBoardCommand(inkflash::kRebootFlagSetCommand);
    sync();
    RunBoardCommand(inkflash::kRebootCommand);
    eink_deinit();
    std::exit(0);
}

}  // namespace

static_assert(ProceduresInModuleOrder(), "one procedure per kind, in module order");

int Update(int factoryMode, char* updateFile) {
    g_updatePackageInfo = new UpdatePackageInfoGetter;
    UpdateWaveform();
    // Factory mode starts on a white screen; start-up's lines disappear.
    if (factoryMode != 0) (void)eink_init();

    FILE* stream = inkflash::OpenPackageForUpdate(updateFile);
    if (stream == nullptr) return -15;
    (void)g_updatePackageInfo->Init(stream);

    FailedKinds failed = {};
    bool rebootMark = VisitPass(inkflash::Pass::First, factoryMode, stream, failed);
    if (inkflash::TakesMidUpdateReboot(factoryMode, rebootMark)) RebootMidUpdate(stream);
    RunBoardCommand(inkflash::kRebootFlagClearCommand);

    VisitPass(inkflash::Pass::Second, factoryMode, stream, failed);
    std::puts("......Updating Version...");
    (void)g_builtinInfo->UpdateVersion();
    std::fclose(stream);
    ReportFailedKinds(failed);
    return 1;
}
