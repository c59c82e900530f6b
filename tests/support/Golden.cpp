/*
 * Compares a transcript with its golden file and, when they differ, explains the difference as a
 * diff. UnifiedDiff splits both texts into lines, Edits turns them into one ordered list of kept,
 * removed and added lines, and Hunks prints the changed regions with their context. The edits
 * point into the split lines, which must therefore outlive them. The comparison does not scrub
 * build stamps itself, so a caller passes its transcript through ScrubBuildStamp first. One
 * environment variable switches from comparing to rewriting.
 */
#include "tests/support/Golden.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <vector>

#include "tests/support/Board.h"
#include "tests/support/Files.h"

namespace inkflash::test {
namespace {

struct Line {
    std::string text;
    bool newline;  // false only for a last line without its line end
    // The line end counts, so a last line "a" without one differs from "a" with one and shows up
    // in the diff.
    bool operator==(const Line& other) const {
        return text == other.text && newline == other.newline;
    }
};

// "a\nb" gives "a" with its line end and "b" without. A text that ends in a newline gets no extra
// empty line, and an empty text gives no lines.
std::vector<Line> SplitLines(std::string_view text) {
    std::vector<Line> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back({std::string(text.substr(start)), false});
            break;
        }
        lines.push_back({std::string(text.substr(start, end - start)), true});
        start = end + 1;
    }
    return lines;
}

std::string Visible(const Line& line) {
    static const char hex[] = "0123456789abcdef";
    std::string shown;
    // The unsigned type matters: a byte such as 0xe9 held in a signed char would be negative and
    // index outside `hex`.
    for (unsigned char c : line.text) {
        // Backslashes are doubled so that a real escape byte, shown as \x1b, cannot be mistaken
        // for those four characters in the text.
        if (c == '\\') {
            shown += "\\\\";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c < 0x20 || c >= 0x7f) {
            shown += "\\x";
            shown += hex[c >> 4];
            shown += hex[c & 15];
        } else {
            shown += static_cast<char>(c);
        }
    }
    if (!line.newline) shown += "\n\\ No newline at end of file";
    return shown;
}

enum class Op { Same, Remove, Add };
// `line` points into a vector given to Edits; that vector must stay alive and unchanged while the
// edits are used.
struct Edit {
    Op op;
    const Line* line;
};

// Longest common subsequence over the part between the common head and tail;
// transcripts are small, and a longer middle is shown as removed and added.
std::vector<Edit> Edits(const std::vector<Line>& a, const std::vector<Line>& b) {
    size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
    size_t tail = 0;
    // Limiting the tail to what the head left keeps a line from being counted twice. For one line
    // "x" against two, the head is 1 and the tail 0, which leaves n = 0 and m = 1: one added line.
    while (tail < a.size() - head && tail < b.size() - head &&
           a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
        ++tail;
    }
    size_t n = a.size() - head - tail, m = b.size() - head - tail;
    std::vector<Edit> edits;
    for (size_t i = 0; i < head; ++i) edits.push_back({Op::Same, &a[i]});
    // The table takes about n * m ints, so this bounds its memory; 2000 by 2000 lines is the
    // largest square that still fits.
    if (n * m <= 4'000'000) {
        // lcs[i][j] is the length of the longest common subsequence of a's middle from i on and
        // b's middle from j on. The extra row and column stay 0 for an exhausted side, and filling
        // from the end has every needed neighbour ready.
        std::vector<std::vector<int>> lcs(n + 1, std::vector<int>(m + 1, 0));
        for (size_t i = n; i-- > 0;) {
            for (size_t j = m; j-- > 0;) {
                lcs[i][j] = a[head + i] == b[head + j] ? lcs[i + 1][j + 1] + 1
                                                       : std::max(lcs[i + 1][j], lcs[i][j + 1]);
            }
        }
        size_t i = 0, j = 0;
        while (i < n || j < m) {
            if (i < n && j < m && a[head + i] == b[head + j]) {
                edits.push_back({Op::Same, &a[head + i]});
                ++i, ++j;
            } else if (j < m && (i == n || lcs[i][j + 1] > lcs[i + 1][j])) {
                edits.push_back({Op::Add, &b[head + j++]});
            } else {
                edits.push_back({Op::Remove, &a[head + i++]});
            }
        }
    } else {
        for (size_t i = 0; i < n; ++i) edits.push_back({Op::Remove, &a[head + i]});
        for (size_t j = 0; j < m; ++j) edits.push_back({Op::Add, &b[head + j]});
    }
    for (size_t i = a.size() - tail; i < a.size(); ++i) edits.push_back({Op::Same, &a[i]});
    return edits;
}

// Starts are at least 1 on entry, so the decrement cannot wrap. An empty golden file against two
// lines gives "@@ -0,0 +1,2 @@".
std::string HunkHeader(size_t oldStart, size_t oldCount, size_t newStart, size_t newCount) {
    // An empty side names the line before it, as diff does.
    if (oldCount == 0) --oldStart;
    if (newCount == 0) --newStart;
    return "@@ -" + std::to_string(oldStart) + "," + std::to_string(oldCount) + " +" +
           std::to_string(newStart) + "," + std::to_string(newCount) + " @@\n";
}

// Equal inputs have no changes and give "".
std::string Hunks(const std::vector<Edit>& edits) {
    constexpr size_t kContext = 3;
    std::vector<size_t> changes;
    for (size_t e = 0; e < edits.size(); ++e) {
        if (edits[e].op != Op::Same) changes.push_back(e);
    }
    std::string text;
    size_t c = 0;
    while (c < changes.size()) {
        size_t first = changes[c], last = first;
        // Changes closer than twice the context share one hunk.
        while (c + 1 < changes.size() && changes[c + 1] - last <= 2 * kContext + 1)
            last = changes[++c];
        ++c;
        // The test avoids unsigned wrap-around when a change lies in the first three edits.
        size_t begin = first >= kContext ? first - kContext : 0;
        size_t end = std::min(edits.size(), last + 1 + kContext);
        size_t oldStart = 1, newStart = 1, oldCount = 0, newCount = 0;
        // Starts are 1-based line numbers, found by counting what comes before the hunk. An added
        // line has no number on the old side, and a removed one none on the new side.
        for (size_t e = 0; e < begin; ++e) {
            if (edits[e].op != Op::Add) ++oldStart;
            if (edits[e].op != Op::Remove) ++newStart;
        }
        std::string body;
        for (size_t e = begin; e < end; ++e) {
            const char* mark = edits[e].op == Op::Same     ? " "
                               : edits[e].op == Op::Remove ? "-"
                                                           : "+";
            if (edits[e].op != Op::Add) ++oldCount;
            if (edits[e].op != Op::Remove) ++newCount;
            body += mark + Visible(*edits[e].line) + "\n";
        }
        text += HunkHeader(oldStart, oldCount, newStart, newCount) + body;
    }
    return text;
}

}  // namespace

std::string ScrubBuildStamp(std::string_view transcript) {
    // Compiled once, on the first call. The day may be padded with a space, and $2 puts back the
    // "." or "-" that was matched.
    static const std::regex stamp(
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] [0-9]{4}([.-])"
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]");
    return std::regex_replace(std::string(transcript), stamp,
                              std::string(kBuildStampPlaceholder) + "$2" + kBuildTimePlaceholder);
}

std::string GoldenPath(std::string_view area, std::string_view name) {
    return SourceDir() + "/tests/" + std::string(area) + "/golden/" + std::string(name);
}

::testing::AssertionResult MatchesGolden(std::string_view area, std::string_view name,
                                         std::string_view actual) {
    return MatchesGoldenFile(GoldenPath(area, name), actual);
}

::testing::AssertionResult MatchesGoldenFile(const std::string& path, std::string_view actual) {
    const char* update = std::getenv("INKFLASH_UPDATE_GOLDEN");
    // Only the exact value "1" rewrites. The result is then success whatever `actual` holds, so
    // such a run checks nothing.
    if (update != nullptr && std::string_view(update) == "1") {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        WriteFile(path, actual);
        return ::testing::AssertionSuccess() << "rewrote " << path;
    }
    if (!Exists(path)) {
        // Compared with an empty text, the whole transcript appears as added lines.
        return ::testing::AssertionFailure()
               << "no golden file " << path << " (INKFLASH_UPDATE_GOLDEN=1 writes it); actual:\n"
               << UnifiedDiff("", actual, path, "actual");
    }
    std::string expected = ReadFile(path);
    if (expected == actual) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "transcript differs from " << path << ":\n"
                                         << UnifiedDiff(expected, actual, path, "actual");
}

std::string UnifiedDiff(std::string_view expected, std::string_view actual,
                        std::string_view expectedLabel, std::string_view actualLabel) {
    // Both need to be named variables here, because the edits hold pointers into them until Hunks
    // has finished.
    std::vector<Line> a = SplitLines(expected), b = SplitLines(actual);
    std::string header =
        "--- " + std::string(expectedLabel) + "\n+++ " + std::string(actualLabel) + "\n";
    return header + Hunks(Edits(a, b));
}

}  // namespace inkflash::test
