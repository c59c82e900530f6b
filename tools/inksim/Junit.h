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
#include "tools/inksim/Starts.h"

namespace inksim {

// `command`: "run", "demo".
std::string JunitXml(const std::string& command, const std::vector<RunRecord>& runs);
std::string CampaignJunitXml(const CutSetup& setup, const CampaignResult& result);
// Throws InksimError naming the file when it cannot be written.
void WriteJunit(const std::string& path, const std::string& xml);

}  // namespace inksim
