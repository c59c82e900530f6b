#include "update/UpdateRules.h"

namespace inkflash {

bool ShouldWrite(const ModuleKindInfo& info, int factoryMode, int size, int builtinVersion,
                 int packageVersion) {
    if (size < 1) return false;
    if (info.rule == WriteRule::Data) return true;
    return factoryMode != 0 || builtinVersion != packageVersion;
}

bool SetsRebootMark(const ModuleKindInfo& info, bool landed) {
    return landed && info.setsRebootMark;
}

bool TakesMidUpdateReboot(int factoryMode, bool rebootMark) {
    return rebootMark && factoryMode == 0;
}

}  // namespace inkflash
