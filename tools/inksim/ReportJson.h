// The report as JSON for scripts and CI: each run's starts, versions and
// verdict, and what the user keeps.
#pragma once

#include <vector>

#include "tools/common/Json.h"
#include "tools/inksim/Report.h"
#include "tools/inksim/Starts.h"

namespace inksim {

// The layout of inksim's JSON documents: a change that a reader of the old
// one would misread counts it up.
constexpr int kJsonFormatVersion = 1;

// One run: every field of a run's report is added here.
tools::Json RunJson(const RunRecord& run);
// {"formatVersion": 1, "finished": ..., "runs": [...], "kept": {...}}
tools::Json ReportJson(const std::vector<RunRecord>& runs, const Kept& kept);

}  // namespace inksim
