// The runs as a JUnit XML report for CI systems: a test suite per run, a
// test case per start (failed when the start shows a problem) and one for
// the run's verdict, each start's console as its output.
#pragma once

#include <string>
#include <vector>

#include "Starts.h"

namespace inksim {

std::string JunitXml(const std::vector<RunRecord>& runs);
// Throws InksimError naming the file when it cannot be written.
void WriteJunit(const std::string& path, const std::vector<RunRecord>& runs);

}  // namespace inksim
