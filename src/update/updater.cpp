#include "update/updater.h"

#include <cstdio>

int g_mmcblk = 0;
BuiltinInfoGetter* g_builtinInfo = nullptr;
UpdatePackageInfoGetter* g_updatePackageInfo = nullptr;

int UpdaterMain(int, char**) {
    std::puts("inkflash updater: not built yet");
    return 1;
}
