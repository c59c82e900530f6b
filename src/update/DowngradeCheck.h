// The downgrade check of a keyed updater: a field update must not take the
// reader back to an older version of any kind it carries data for, unless
// the verified trusted comment says so. Pure: a step of the update walk
// (UpdateEngine.h), which the updater and the planning tool both run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ModuleKinds.h"
#include "update/UpdateRules.h"

namespace inkflash {

// The trusted comment's field that lets a package take the reader back:
// "downgrade:allowed".
constexpr std::string_view kDowngradeField = "downgrade";
constexpr std::string_view kDowngradeAllowed = "allowed";

struct Downgrade {
    const ModuleKindInfo* kind = nullptr;
    int32_t builtinVersion = 0;
    int32_t packageVersion = 0;
};

struct DowngradeVerdict {
    std::vector<Downgrade> downgrades;  // in module order
    bool allowed = false;               // the trusted comment lets them through
    bool Refuses() const { return !downgrades.empty() && !allowed; }
};

// True when the trusted comment carries "downgrade:allowed". Only a comment
// whose signature was verified may be given.
bool AllowsDowngrade(std::string_view trustedComment);

// Every kind with data (size 1 or more) whose package version is lower than
// the one the reader's record holds, as signed 32-bit numbers. None in
// factory mode, which installs whatever it is given. A record without its
// tag is a blank reader's: the update walk gives its versions as 0
// (UpdateEngine.h), so that every start of a package decides alike.
DowngradeVerdict CheckDowngrade(int factoryMode, const KindVersions (&kinds)[kModuleKindCount],
                                std::string_view verifiedTrustedComment);

// "boot 1 (reader has 2), kernel 1 (reader has 2)".
std::string DowngradeList(const std::vector<Downgrade>& downgrades);

}  // namespace inkflash
