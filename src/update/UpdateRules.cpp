#include "update/UpdateRules.h"

namespace inkflash {

RuleOutcome ApplyWriteRule(const ModuleKindInfo& info, int factoryMode, int size,
                           int builtinVersion, int packageVersion) {
    if (size < 1) return RuleOutcome::NoData;
    if (info.rule == WriteRule::Data) return RuleOutcome::DataRule;
    if (factoryMode != 0) return RuleOutcome::FactoryMode;
    return builtinVersion != packageVersion ? RuleOutcome::VersionsDiffer
                                            : RuleOutcome::VersionsEqual;
}

bool Writes(RuleOutcome outcome) {
    switch (outcome) {
        case RuleOutcome::NoData:
        case RuleOutcome::VersionsEqual:
            return false;
        case RuleOutcome::VersionsDiffer:
        case RuleOutcome::FactoryMode:
        case RuleOutcome::DataRule:
            return true;
    }
    return false;
}

bool ShouldWrite(const ModuleKindInfo& info, int factoryMode, int size, int builtinVersion,
                 int packageVersion) {
    return Writes(ApplyWriteRule(info, factoryMode, size, builtinVersion, packageVersion));
}

bool SetsRebootMark(const ModuleKindInfo& info, bool landed) {
    return landed && info.setsRebootMark;
}

bool TakesMidUpdateReboot(int factoryMode, bool rebootMark) {
    return rebootMark && factoryMode == 0;
}

}  // namespace inkflash
