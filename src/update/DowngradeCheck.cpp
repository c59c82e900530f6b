/*
 * Compares package and reader versions kind by kind, collecting each step back in the verdict,
 * then consults the trusted comment. The comment never shortens the list; it only sets `allowed`,
 * so permitted downgrades can still be reported as text.
 */
#include "update/DowngradeCheck.h"

#include "package/Signature.h"

namespace inkflash {

bool AllowsDowngrade(std::string_view trustedComment) {
    return TrustedCommentField(trustedComment, kDowngradeField) == kDowngradeAllowed;
}

DowngradeVerdict CheckDowngrade(int factoryMode, const KindVersions (&kinds)[kModuleKindCount],
                                std::string_view verifiedTrustedComment) {
    DowngradeVerdict verdict;
    if (factoryMode != 0) return verdict;
    for (const ModuleKindInfo& info : kModuleKinds) {
        const KindVersions& k = kinds[static_cast<int>(info.kind)];
        // Equal versions pass: with 3 on the reader, a package's 3 is skipped and its 2 is listed.
        if (k.size < 1 || k.packageVersion >= k.builtinVersion) continue;
        verdict.downgrades.push_back({&info, k.builtinVersion, k.packageVersion});
    }
    verdict.allowed = !verdict.downgrades.empty() && AllowsDowngrade(verifiedTrustedComment);
    return verdict;
}

std::string DowngradeList(const std::vector<Downgrade>& downgrades) {
    std::string text;
    for (const Downgrade& d : downgrades) {
        if (!text.empty()) text += ", ";
        text += std::string(d.kind->label) + " " + std::to_string(d.packageVersion) +
                " (reader has " + std::to_string(d.builtinVersion) + ")";
    }
    return text;
}

}  // namespace inkflash
