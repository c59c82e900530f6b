// Golden transcripts: console output compared byte for byte with a file
// under tests/<area>/golden/, after the one run-specific value, the build
// stamp, has been scrubbed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace inkflash::test {

constexpr const char* kBuildStampPlaceholder = "<BUILD-DATE>";
constexpr const char* kBuildTimePlaceholder = "<BUILD-TIME>";

// Replaces every build date followed by "." or "-" and a build time
// ("Dec  5 2026.09:41:07", "Dec 20 2026-22:49:01") with
// "<BUILD-DATE>.<BUILD-TIME>" (the separator kept).
std::string ScrubBuildStamp(std::string_view transcript);

// The path of tests/<area>/golden/<name> in the source tree.
std::string GoldenPath(std::string_view area, std::string_view name);

// Success when `actual` equals the golden file byte for byte; otherwise a
// unified-style diff (expected = the golden file). With INKFLASH_UPDATE_GOLDEN=1
// in the environment the golden file is rewritten from `actual` instead.
::testing::AssertionResult MatchesGolden(std::string_view area, std::string_view name,
                                         std::string_view actual);
// The same against a golden file at any path.
::testing::AssertionResult MatchesGoldenFile(const std::string& path, std::string_view actual);

// Line diff with three lines of context. Control characters, tabs and bytes
// outside ASCII are shown escaped (\t, \r, \x1b) so that they can be seen.
std::string UnifiedDiff(std::string_view expected, std::string_view actual,
                        std::string_view expectedLabel = "expected",
                        std::string_view actualLabel = "actual");

}  // namespace inkflash::test
