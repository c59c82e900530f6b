/*
 * Turns the results of simulated power cuts into plain text, for one cut and for a whole campaign.
 * The campaign's text is several strings joined in a fixed order: the head, a table with details
 * under its rows, the totals, and the crash states. Each builder reads the result it is given and
 * returns a string, so nothing here prints or keeps state between calls. A negative count of lost
 * writes or device events means that there is no figure, and the text then leaves it out or shows
 * a dash.
 */
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "tools/inksim/Campaign.h"
#include "tools/inksim/Report.h"

namespace inksim {
namespace {

// The two early returns keep a record that could not be read apart from one that was read but
// holds no info. Only after both are the versions looked up, with the kind's enum value as the
// index. Kinds tagged a and b at versions 3 and 4 give "a 3 b 4".
std::string RecordText(const VersionView& view) {
    if (!view.read) return "not readable";
    if (!view.block.hasInfo) return "absent";
    std::string text;
    for (const auto& kind : inkflash::kModuleKinds) {
        text += (text.empty() ? "" : " ") + std::string(kind.tag) + " " +
                std::to_string(view.block.versions[static_cast<int>(kind.kind)]);
    }
    return text;
}

// Text at or over the width comes back whole. Without that test the subtraction would wrap around,
// as sizes are unsigned, and ask for an enormous string.
std::string Padded(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// The buffer bounds the result: snprintf cuts a number longer than 31 characters short instead of
// writing past the end.
std::string Fixed(double value, int decimals) {
    char text[32];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// "1 cut", "14 cuts".
std::string Count(size_t n, const std::string& noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// FormatCutRows uses this both to measure the column and to fill it, so the note on a cut that
// never came counts in the width.
std::string CutsColumn(const CutOutcome& c) {
    return c.happened ? c.plan.Describe() : c.plan.Describe() + " (never came)";
}

}  // namespace

// The indented lines describe the moment of the cut and exist only when it happened; the end state
// and the violations are reported either way.
std::string FormatCutReport(const CutOutcome& c, const Reference& reference) {
    std::ostringstream out;
    out << "power cut: " << c.plan.Describe();
    if (!c.happened) {
        out << ": the run ended before it\n";
    } else {
        out << ", during start " << c.cutStart << ": " << c.what << "\n";
        out << "  console:     " << (c.doing.empty() ? "(nothing yet)" : c.doing) << "\n";
        if (c.writesLost >= 0) out << "  cache lost:  " << c.writesLost << " unflushed writes\n";
        out << "  record:      " << FormatVersions(c.recordAfterCut) << "\n";
        out << "  images:      " << ImagesText(c.imagesAfterCut) << "\n";
        // The plural s is added to the whole phrase, so 1 gives "1 more start" and 0 gives "0 more
        // starts".
        out << "  recovery:    " << Count(static_cast<size_t>(c.startsToRecover), "more start")
            << " (" << (c.finished ? "the run ended as an update ends" : "the run did not end")
            << ")\n";
    }
    out << "end state: "
        << (c.endAsUncut ? "as the uncut run's (" +
                               Count(static_cast<size_t>(reference.outcome.starts), "start") +
                               "): eMMC bytes, version record and reboot flag"
                         : c.endDifference)
        << "\n";
    for (const auto& v : c.violations) out << "VIOLATION: " << v << "\n";
    return out.str();
}

namespace {

// A merged campaign's state is replayed in the shard that found it: "--shard 2/4 ".
std::string ShardOption(int shard, size_t shards) {
    // The trailing space belongs to the option, so the result can stand straight before the next
    // word. A shard of 0 or less gives no option at all.
    return shard > 0 ? "--shard " + Shard{shard, static_cast<int>(shards)}.Describe() + " " : "";
}

// "writes 12 to 40, 55": the cuts that lead to a state, by the event they fall at.
std::string CutList(const std::vector<std::pair<int64_t, int64_t>>& ranges) {
    // Both ends of a range are inclusive. Two neighbours are listed with a comma, and only a
    // longer range gets "to": (12, 40), (50, 51), (55, 55) gives "12 to 40, 50, 51, 55".
    std::string text;
    for (const auto& [from, to] : ranges) {
        text += (text.empty() ? "" : ", ") + std::to_string(from) +
                (to == from ? "" : (to == from + 1 ? ", " : " to ") + std::to_string(to));
    }
    return text;
}

// The distinct crash states with findings, and the figures of the exploration.
std::string CrashStatesSummary(const CampaignResult& result) {
    // States found by cuts during recovery come first, then those of the campaign's own cuts. Both
    // loops skip a state whose recovery was clean; such states show up only in the counts.
    std::ostringstream out;
    for (const auto& s : result.duringRecovery) {
        if (s.recovery.Clean()) continue;
        out << "crash state " << s.label << " (" << s.hash << "): the first recovery start of "
            << s.parent << " cut at its write " << s.firstCut << ", " << s.kind << ": "
            << s.persisted << "; reboot flag " << s.rebootFlag << "\n";
        for (const auto& v : s.recovery.violations) out << "  VIOLATION: " << v << "\n";
    }
    // The limit is tested as well as the list, so an exploration that stopped with nothing listed
    // still says why.
    if (!result.duringRecovery.empty() || result.maxStatesReached) {
        out << "cuts during recovery (--depth 2): " << result.duringRecovery.size()
            << " distinct crash states, each recovered"
            << (result.maxStatesReached ? "; the exploration stopped at --max-states" : "") << "\n";
    }
    for (const auto& s : result.distinct) {
        if (s.recovery.Clean()) continue;
        // The replay hint is built from replayLabel and the shard, not from the label that opens
        // the line, so the two names in one line may differ.
        out << "crash state " << s.label << " (" << s.hash << "): from the cut at write "
            << s.firstCut << ", " << s.kind << ": " << s.persisted << "; reboot flag "
            << s.rebootFlag << "; " << Count(static_cast<size_t>(s.cuts), "cut")
            << (s.cuts == 1 ? " leads" : " lead") << " to it"
            << (s.cutRanges.empty() ? "" : " (at " + CutList(s.cutRanges) + ")")
            << "; replay it with " << ShardOption(s.shard, result.shardCommands.size())
            << "--replay " << s.replayLabel << " --emmc-out IMAGE\n";
        for (const auto& v : s.recovery.violations) out << "  VIOLATION: " << v << "\n";
    }
    // A replayed campaign takes its distinct figure from the list of distinct states; a rerun one
    // gives the number of crash states again.
    out << "crash states (" << result.states.Describe()
        << (result.replayed ? ", replayed" : ", rerun") << "): " << result.crashStates << " over "
        << Count(result.cuts.size(), "cut") << ", "
        << (result.replayed ? result.distinct.size() : static_cast<size_t>(result.crashStates))
        << " distinct, " << result.recoveries
        << (result.recoveries == 1 ? " recovery" : " recoveries") << " run, " << result.memoised
        << " taken from one already run; " << Fixed(result.seconds, 1) << " s\n";
    return out.str();
}

// An empty path drops only the path; the checksum and the size still identify the file.
std::string FileLine(const FileIdentity& file) {
    return (file.path.empty() ? "" : file.path + ", ") + "sha256 " + file.sha256 + ", " +
           std::to_string(file.size) + " bytes";
}

// Violations of the uncut run get a wording of their own, because the cuts are compared with that
// run and its faults bear on all the rows below.
std::string FormatHead(const CutSetup& setup, const CampaignResult& result) {
    std::ostringstream out;
    const CutOutcome& uncut = result.reference.outcome;
    out << "=== inksim cuts: " << (setup.factory ? "factory install" : "field update") << " of "
        << setup.package << ", on " << setup.readers->capabilities->title << " ===\n";
    out << IdentityLines(result);
    out << "uncut run: " << Count(static_cast<size_t>(uncut.starts), "start") << ", "
        << Fixed(uncut.startSeconds, 1) << " s";
    if (uncut.powerEvents >= 0) out << ", " << uncut.powerEvents << " device writes and flushes";
    out << "\n";
    for (const auto& v : uncut.violations) out << "VIOLATION in the uncut run: " << v << "\n";
    if (!uncut.keptBoard.empty()) out << "the uncut run's board kept: " << uncut.keptBoard << "\n";
    if (!uncut.keptFrames.empty()) out << "the uncut run's frames: " << uncut.keptFrames << "\n";
    return out.str();
}

// The lines under a cut's row.
std::string CutDetails(const CutOutcome& c, size_t cutWidth) {
    std::ostringstream out;
    // Padding an empty string gives cutWidth spaces. With the two that separate columns, the
    // details start under the "start" column.
    const std::string indent = Padded("", cutWidth) + "  ";
    if (c.happened) {
        out << indent << "at: " << c.what << "\n"
            << indent << "record: " << RecordText(c.recordAfterCut) << "\n";
    }
    if (!c.crashStates.empty()) {
        std::string states;
        for (const auto& s : c.crashStates) {
            states += (states.empty() ? "" : ", ") + s.state + " " + s.kind;
        }
        out << indent << "crash states: " << states << "\n";
    }
    for (const auto& v : c.violations) out << indent << "VIOLATION: " << v << "\n";
    if (!c.sandboxFault.empty())
        out << indent << "SANDBOX FAULT (twice): " << c.sandboxFault << "\n";
    if (!c.keptBoard.empty()) out << indent << "board kept: " << c.keptBoard << "\n";
    if (!c.keptFrames.empty()) out << indent << "frames: " << c.keptFrames << "\n";
    return out.str();
}

// Needs two passes, since the heading must know the final widths before the first row is printed.
// The starting widths of 4 and 7 already hold the headings "cut" and "console".
std::string FormatCutRows(const CampaignResult& result) {
    std::ostringstream out;
    size_t cutWidth = 4, doingWidth = 7;
    for (const auto& c : result.cuts) {
        cutWidth = std::max(cutWidth, CutsColumn(c).size());
        doingWidth = std::max(doingWidth, std::min<size_t>(c.doing.size(), 40));
    }
    out << Padded("cut", cutWidth) << "  start  " << Padded("console", doingWidth)
        << "  lost  recover  end         images right after the cut\n";
    for (const auto& c : result.cuts) {
        // Text of 40 characters stays whole; 41 become the first 37 and three dots, 40 again. That
        // equals the cap on doingWidth above, so the two limits must change together.
        const std::string doing = c.doing.size() > 40 ? c.doing.substr(0, 37) + "..." : c.doing;
        out << Padded(CutsColumn(c), cutWidth) << "  "
            << Padded(c.happened ? std::to_string(c.cutStart) : "-", 5) << "  "
            << Padded(doing, doingWidth) << "  "
            << Padded(c.writesLost >= 0 ? std::to_string(c.writesLost) : "-", 4) << "  "
            << Padded(c.happened ? std::to_string(c.startsToRecover) : "-", 7) << "  "
            << Padded(c.endAsUncut ? "as uncut" : "DIFFERS", 10) << "  "
            << (c.happened ? ImagesText(c.imagesAfterCut) : "") << "\n";
        out << CutDetails(c, cutWidth);
    }
    return out.str();
}

// Each cut counts as either recovered or with findings, but only cuts that came enter the figures
// on starts. If three cuts needed 1, 2 and 2 more starts and a fourth never came, the mean is 5 /
// 3, printed as 1.67, and the most is 2.
std::string CutsTotal(const CampaignResult& result) {
    int recovered = 0, withFindings = 0, mostStarts = 0, sumStarts = 0, came = 0;
    for (const auto& c : result.cuts) {
        if (c.Clean())
            ++recovered;
        else
            ++withFindings;
        if (c.happened) {
            ++came;
            sumStarts += c.startsToRecover;
            mostStarts = std::max(mostStarts, c.startsToRecover);
        }
    }
    std::ostringstream out;
    // The test on came avoids a division by zero when no cut came, and the cast to double keeps
    // the fraction that integer division would drop.
    out << Count(result.cuts.size(), "cut") << ": " << recovered
        << " ended as the uncut run with the record "
        << "true at every step, " << withFindings << " with violations; starts to recover: mean "
        << Fixed(came > 0 ? double(sumStarts) / came : 0, 2) << ", at most " << mostStarts << "; "
        << Fixed(result.seconds, 1) << " s on " << result.jobs << " board"
        << (result.jobs == 1 ? "" : "s side by side") << "\n";
    return out.str();
}

}  // namespace

// What the campaign ran, so that its report names the exact inputs.
std::string IdentityLines(const CampaignResult& result) {
    const CampaignIdentity& id = result.identity;
    std::ostringstream out;
    out << "tool: " << StampLine(id.tool) << "\n";
    out << "package: " << FileLine(id.package) << "\n";
    // An eMMC without a checksum is reported as blank, and its size is then all that identifies
    // it.
    out << "eMMC: "
        << (id.emmc.sha256.empty() ? "blank, " + std::to_string(id.emmc.size) + " bytes"
                                   : FileLine(id.emmc))
        << "\n";
    out << "updater: sha256 " << id.updater.sha256
        << "; build: " << (id.updaterBuild.empty() ? "(no banner)" : id.updaterBuild) << "\n";
    std::string options;
    // Each word brings its own leading space, which is why the label ends at the colon.
    for (const auto& word : result.command) options += " " + word;
    out << "options:" << (options.empty() ? " (none)" : options) << "\n";
    return out.str();
}

// The last line follows result.Clean(), the same test that CutsCommand and CutsMergeCommand turn
// into their exit status, so the text and the status agree.
std::string FormatCampaign(const CutSetup& setup, const CampaignResult& result) {
    return FormatHead(setup, result) + FormatCutRows(result) + CutsTotal(result) +
           CrashStatesSummary(result) + (result.Clean() ? "no violation\n" : "VIOLATIONS FOUND\n");
}

}  // namespace inksim
