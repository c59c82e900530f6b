/*
 * Looks at a package with inkpkg's reader ahead of the run and boils its layout down to two flags
 * and the place and reason of an early stop, which Describe puts into words.
 */
#include "tools/inksim/PackageContent.h"

#include "package/PackageFormat.h"
#include "tools/inksim/InksimError.h"
#include "tools/model/PackageLayout.h"
#include "tools/model/ToolError.h"

namespace inksim {

std::string PackageContent::Describe() const {
    // An early stop goes first: when both flags are set, the text names the byte and reason.
    if (stopsEarly) {
        return "the updater stops reading the package at byte " + std::to_string(stopPosition) +
               " (" + stopReason + ")";
    }
    return noSection ? "the package has no section that the updater reads" : "";
}

PackageContent ReadPackageContent(const std::string& package) {
    inkpkg::PackageLayout layout;
    try {
        layout = inkpkg::ReadLayout(package);
    } catch (const inkpkg::ToolError& e) {
        throw InksimError(e.what());
    }
    PackageContent content;
    content.noSection = !layout.HasSection();
    content.stopsEarly = inkpkg::StopsEarly(layout);
    // Filled in for a sound package too; they mean something only with stopsEarly.
    content.stopPosition = layout.end.position;
    content.stopReason = inkflash::PackageEndName(layout.end.reason);
    return content;
}

}  // namespace inksim
