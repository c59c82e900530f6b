#include "update/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/BoardPaths.h"
#include "common/ModuleKinds.h"
#include "display/eink.h"
#include "package/UpdatePackageInfoGetter.h"
#include "storage/BuiltinInfoGetter.h"
#include "update/ScreenProgress.h"
#include "update/SignatureCheck.h"

namespace {

constexpr int kPathBufferSize = 256;
constexpr int kExitBadInput = 2;
constexpr int kSectorCountTextSize = 16;

// The program expects both arguments and a path that its buffer holds; on
// anything else it touches nothing: no screen, no LED, no device, no reboot.
bool ArgumentsUsable(int argc, char** argv) {
    const char* name = argc > 0 && argv[0] != nullptr ? argv[0] : "updater";
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FACTORY_MODE UPDATE_FILE\n", name);
        return false;
    }
    if (std::strlen(argv[2]) > kPathBufferSize - 1) {
        std::fprintf(stderr, "%s: update file path longer than %d bytes\n", name,
                     kPathBufferSize - 1);
        return false;
    }
    return true;
}

int ReadSectorCount() {
    // One byte more than is read, so that the number is always terminated.
    char text[kSectorCountTextSize + 1] = {};
    int fd = open(inkflash::kSectorCountAttribute, O_RDONLY);
    if (fd >= 0) {
        if (read(fd, text, kSectorCountTextSize) < 0) text[0] = '\0';
        close(fd);
    }
    return std::atoi(text);
}

void ShowBuiltinMemory(int sectors) {
    // Shown whole also for an eMMC of 4 GiB or more, which is served at its true end.
    unsigned long long bytes = static_cast<unsigned long long>(static_cast<uint32_t>(sectors)) *
                               static_cast<unsigned long long>(inkflash::kSectorSize);
    std::printf("\n\n[Built-in Memory]\nblock :\t\t\t%d\nbytes(block*512) : %llu\n\n", sectors,
                bytes);
    epd_display("[Built-in Memory]\nblock:%d\nbytes:%llu\n", sectors, bytes);
}

// The failure ending: no message, nothing freed, no sync.
int RebootAfterFailure() {
    eink_deinit();
    RunBoardCommand(inkflash::kRebootCommand);
    return 1;
}

int FinishUpdate(int factoryMode) {
    std::puts(
        "----------------------------------------------\n\n"
        "------               The End         ---------\n\n"
        "----------------------------------------------\n");
    epd_display(
        "\n----------------------------\n\n"
        "------    The End    -------\n\n"
        "----------------------------\n\n");
    delete g_builtinInfo;
    g_builtinInfo = nullptr;
    delete g_updatePackageInfo;
    g_updatePackageInfo = nullptr;
    sync();
    // The panel keeps showing the end banner after the screen is closed.
    eink_deinit();
    if (factoryMode != 0) {
        RunBoardCommand(inkflash::kLedLevel3Command);
    } else {
        RunBoardCommand(inkflash::kRebootCommand);
    }
    return 1;
}

int RunSequence(int factoryMode, char* updateFile) {
    g_builtinInfo = new BuiltinInfoGetter;
    g_builtinInfo->SetProgress(inkflash::ProcessScreenProgress());
    // A negative count is no size: taken as unsigned it would name places
    // terabytes beyond the device.
    (void)g_builtinInfo->Init(g_mmcblk < 0 ? 0u : static_cast<unsigned>(g_mmcblk));
    // A count that Init refused leaves every place near the end of the device
    // undefined: nothing is written at all.
    if (g_builtinInfo->SectorCount() == 0) {
        std::printf("eMMC of %d sectors has no room for the reserved area of %u, no update\n",
                    g_mmcblk, inkflash::kReservedSectors);
        return RebootAfterFailure();
    }
    // A refused package ends the run without a reboot: the message stays on
    // the panel, and a card left in cannot loop the reader through refusals.
    inkflash::SignedPackage signedPackage;
    if (!inkflash::PackageSignatureAccepted(updateFile, signedPackage)) {
        eink_deinit();
        return 1;
    }
    // Factory mode compares no versions: nothing refuses the package after this.
    if (factoryMode != 0) (void)MBR(factoryMode);
    const int updated = Update(factoryMode, updateFile, signedPackage);
    if (updated == 0) {
        eink_deinit();
        return 1;
    }
    if (updated < 0) return RebootAfterFailure();
    return FinishUpdate(factoryMode);
}

}  // namespace

// A reproducible build names its moment (src/CMakeLists.txt); else the compiler's.
#ifndef INKFLASH_BUILD_DATE
#define INKFLASH_BUILD_DATE __DATE__
#define INKFLASH_BUILD_TIME __TIME__
#endif

int UpdaterMain(int argc, char** argv) {
    if (!ArgumentsUsable(argc, argv)) return kExitBadInput;

    std::printf("\n\n----------\n%s:\n%s.%s\n------------\n\n", argv[0], INKFLASH_BUILD_DATE,
                INKFLASH_BUILD_TIME);
    int factoryMode = std::atoi(argv[1]);
    char updateFile[kPathBufferSize] = {};
    std::strcpy(updateFile, argv[2]);
    std::printf("factoryMode : %d\n", factoryMode);
    std::printf("updateFile : %s\n", updateFile);

    (void)eink_init();
    epd_display("\n\n--Updater Version--:%s-%s\n", INKFLASH_BUILD_DATE, INKFLASH_BUILD_TIME);

    if (access(inkflash::kVoltageAdjustMarker, F_OK) == 0) {
        epd_display("Adjusting the voltage !\n");
        epd_display("I will not reboot!\n");
        eink_deinit();
        return 0;
    }
    RunBoardCommand(inkflash::kLedLevel5Command);
    if (access(inkflash::kWholeEmmc, F_OK) != 0) return RebootAfterFailure();

    g_mmcblk = ReadSectorCount();
    ShowBuiltinMemory(g_mmcblk);
    return RunSequence(factoryMode, updateFile);
}
