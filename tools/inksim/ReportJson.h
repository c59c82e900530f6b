// The report as JSON for scripts and CI: each run's starts, versions and
// verdict, and what the user keeps.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "Report.h"
#include "Starts.h"

namespace inksim {

// One run: every field of a run's report is added here.
nlohmann::ordered_json RunJson(const RunRecord& run);
// {"finished": ..., "runs": [...], "kept": {...}}
nlohmann::ordered_json ReportJson(const std::vector<RunRecord>& runs, const Kept& kept);
// Two-space indented; bytes that are not UTF-8 become U+FFFD.
std::string JsonText(const nlohmann::ordered_json& json);

}  // namespace inksim
