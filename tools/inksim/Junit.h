// The runs and campaigns as JUnit XML for CI systems, in the common format
// they read (tests/tools/junit.xsd): a test suite per run, named after the
// command and the run ("inksim run: factory install"), with the time it took,
// when it began and on which host; a test case per start ("start 1") and one
// for the run's verdict, each start's console as its output; a campaign has a
// case for the uncut run and one per cut ("cut write 17"). Names hold no
// paths, so a CI system's history follows a test across renamed packages.
// Failures carry a type ("updater-error", "killed", "violation", ...).
#pragma once

#include <string>
#include <vector>

#include "tools/inksim/Campaign.h"
#include "tools/inksim/Identity.h"
#include "tools/inksim/Starts.h"

namespace inksim {

// Each suite's name is `head.name` when given, else the command's, the run's
// title and the package's base name ("inksim run: factory install of
// factory.img"). Its properties name the tool, when it began and what the
// run read (sha256 and size).
std::string JunitXml(const ReportHead& head, const std::vector<RunRecord>& runs);
// The suite's name of a run.
std::string RunSuiteName(const ReportHead& head, const RunRecord& run);
// The campaign's suite: `name` (--name), else "inksim cuts: field update of PKG".
std::string CampaignJunitXml(const CutSetup& setup, const CampaignResult& result,
                             const std::string& name = "");
// Throws InksimError naming the file when it cannot be written.
void WriteJunit(const std::string& path, const std::string& xml);

}  // namespace inksim
