// The host tools' outputs against golden files. What differs from run to run
// is masked first, always in the same way, so that a golden file holds only
// what the tool decides:
//   a value the caller names (its temporary folder, the digest of a built
//   program)                                   -> the name given, e.g. "<DIR>"
//   "$schema": "file://FOLDER/NAME.schema.json" -> "$schema": "<SCHEMAS>/NAME.schema.json"
//   the "tool" object's "version" and "commit"  -> "<VERSION>", "<COMMIT>"
//   "startedAt" and any other UTC time stamp     -> "<TIME>"
//   "inkpkg 0.1 (commit 0123...)"                -> "inkpkg <VERSION> (commit <COMMIT>)"
//   a build stamp                                -> "<BUILD-DATE>.<BUILD-TIME>"
//   an inksim board's folder (.../inksim-board.XXXXXX) -> "<BOARD>"
//   what inksim's report says of a sandbox reader after "reader:  device
//   sandbox, " (its loop devices or files, the updater's path) -> "<READER>"
//   a descriptor the updater names (/proc/self/fd/9), whose number depends
//   on what the run inherits                    -> "/proc/self/fd/<FD>"
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace inkflash::test {

struct RunValue {
    std::string value;  // as the tool printed it
    std::string name;   // what the golden file holds instead
};

std::string MaskRunValues(std::string_view output, const std::vector<RunValue>& values = {});

// MatchesGolden (Golden.h) of the masked output.
::testing::AssertionResult MatchesToolGolden(std::string_view area, std::string_view name,
                                             std::string_view output,
                                             const std::vector<RunValue>& values = {});

}  // namespace inkflash::test
