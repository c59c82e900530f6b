/*
 * Rewrites a tool's output into a form that stays equal from run to run, then compares it with a
 * golden file. The caller's own values are replaced first, as plain text, and the fixed patterns
 * follow on the result, so a caller's value is searched for in the raw output.
 */
#include "tests/support/ToolOutput.h"

#include <regex>

#include "tests/support/Golden.h"

namespace inkflash::test {
namespace {

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again: "a" to "aa" turns "aba" into "aabaa". An empty `from` would match at every
// position.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

std::string MaskOrigin(const std::string& text) {
    static const std::regex schema(R"re(("\$schema": ")[^"]*/([^"/]+\.schema\.json"))re");
    static const std::regex tool(
        R"re(("tool": \{\s*"name": "[^"]*",\s*"version": ")[^"]*(",\s*"commit": ")[^"]*")re");
    static const std::regex time("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");
    static const std::regex versionLine(R"re(\b(inkpkg|inksim) [0-9]+\.[0-9]+ \(commit [^)]*\))re");
    std::string masked = std::regex_replace(text, schema, "$1<SCHEMAS>/$2");
    // The pattern consumes the quote that closes the commit, so the replacement puts it back.
    masked = std::regex_replace(masked, tool, "$1<VERSION>$2<COMMIT>\"");
    masked = std::regex_replace(masked, time, "<TIME>");
    return std::regex_replace(masked, versionLine, "$1 <VERSION> (commit <COMMIT>)");
}

std::string MaskBoard(const std::string& text) {
    static const std::regex reader("(reader:  device sandbox, )[^\\n]*");
    // Only the folder is matched: "/tmp/inksim-board.V5dd5v/emmc.img" becomes "<BOARD>/emmc.img".
    static const std::regex board("[^ \\n,;:]*/inksim-board\\.[A-Za-z0-9]+");
    static const std::regex descriptor("/proc/self/fd/[0-9]+");
    const std::string masked =
        std::regex_replace(std::regex_replace(text, reader, "$1<READER>"), board, "<BOARD>");
    return std::regex_replace(masked, descriptor, "/proc/self/fd/<FD>");
}

}  // namespace

std::string MaskRunValues(std::string_view output, const std::vector<RunValue>& values) {
    std::string masked(output);
    for (const RunValue& value : values) masked = ReplaceAll(masked, value.value, value.name);
    return ScrubBuildStamp(MaskBoard(MaskOrigin(masked)));
}

::testing::AssertionResult MatchesToolGolden(std::string_view area, std::string_view name,
                                             std::string_view output,
                                             const std::vector<RunValue>& values) {
    return MatchesGolden(area, name, MaskRunValues(output, values));
}

}  // namespace inkflash::test
