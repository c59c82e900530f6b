// The report as JSON for scripts and CI: each run's starts, versions and
// verdict, and what the user keeps.
#pragma once

#include <vector>

#include "tools/common/Json.h"
#include "tools/inksim/Identity.h"
#include "tools/inksim/Report.h"
#include "tools/inksim/Starts.h"

namespace inksim {

// The layout of inksim's JSON documents: a change that a reader of the old
// one would misread counts it up.
constexpr int kJsonFormatVersion = 1;

// One run: every field of a run's report is added here.
tools::Json RunJson(const RunRecord& run);
// {"formatVersion": 1, "$schema": ".../inksim-run.schema.json" (or
// inksim-demo's), "tool": {...}, "startedAt": ..., "finished": ..., "runs":
// [...], "kept": {...}}
tools::Json ReportJson(const ReportHead& head, const std::vector<RunRecord>& runs,
                       const Kept& kept);
// "exit", "killed" (by a signal), "time-limit", "max-time", "power-cut": the
// JSON's and the JUnit file's word for how a start ended.
std::string EndingKind(const StartEnding& ending);
// The LED's and the reboot flag's attribute as a number; null when it holds none.
tools::Json AttributeNumber(const std::string& text);

}  // namespace inksim
