// `inksim cuts-merge A.json B.json ...`: the reports of a campaign's shards
// (`inksim cuts --shard K/N --json`, one per CI job) joined into the report
// the campaign would have given on one machine: every cut once, in the
// campaign's order, the uncut run, the summary, the JUnit cases.
#pragma once

#include <string>
#include <vector>

#include "tools/inksim/Campaign.h"

namespace inksim {

struct MergedCampaign {
    CutSetup setup;  // package, factory, backend
    CampaignResult result;
};

// Throws UsageError naming the file when it is not a report of `inksim cuts
// --json`, and when the reports are not every shard of one campaign.
MergedCampaign MergeCampaignReports(const std::vector<std::string>& files);

// One cut's outcome as CutOutcomeJson wrote it.
CutOutcome CutOutcomeFromJson(const tools::Json& json);

}  // namespace inksim
