// The summary at the end of a run: how each start ended, what it changed on
// the eMMC, the version record before and after, refreshes and frames.
#pragma once

#include <string>

#include "Starts.h"

namespace inksim {

std::string FormatReport(const RunRecord& run);

// "exit 1, no reboot, LED 3, reboot flag 0"
std::string FormatEnding(const StartEnding& ending);
// "present: boot 1, hard 1, ..." or "absent (no \"boot\" tag): ..."
std::string FormatVersions(const VersionView& view);

}  // namespace inksim
