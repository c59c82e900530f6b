/*
 * Turns run records and power-cut campaign results into HTML pages that carry their style, script
 * and pictures inside them. RunsPage judges the runs and writes their starts, eMMC map, version
 * record, frames and consoles through one HtmlWriter. A campaign takes two steps: CampaignViewOf
 * boils the result down to texts, positions and ids, and CampaignPage draws that view without
 * going back to the result. Parts of a page link to each other by id, so a link and its target
 * must build the id the same way: through Ids in a run, through StateId for a crash state.
 */
#include "tools/inksim/HtmlReport.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <sstream>

#include "common/ModuleKinds.h"
#include "display/eink_requests.h"
#include "tools/inksim/Html.h"
#include "tools/inksim/Identity.h"
#include "tools/inksim/Report.h"
#include "tools/inksim/Verdict.h"

namespace inksim {
namespace {

// clang-format off
constexpr const char* kStyle =
    ":root{--ink:#1d2329;--muted:#5f6b76;--line:#d8dde2;--paper:#f5f6f8;--ok:#1f7a3f;"
    "--bad:#b3261e;--change:#d9822b;--same:#e3e7eb;--accent:#2f5f8f}"
    "*{box-sizing:border-box}"
    "body{margin:0;font:14px/1.45 system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;"
    "color:var(--ink);background:var(--paper)}"
    "main{max-width:1180px;margin:0 auto;padding:24px}"
    "h1{font-size:22px;margin:0 0 4px}h2{font-size:18px;margin:0}"
    "h3{font-size:15px;margin:22px 0 8px;color:var(--accent)}"
    ".page-head{padding:18px 24px;background:#fff;border-bottom:1px solid var(--line)}"
    ".page-head p{margin:0;color:var(--muted)}"
    ".run,.panel{background:#fff;border:1px solid var(--line);border-radius:8px;"
    "padding:18px 20px;margin:0 0 24px}"
    ".run-head{display:flex;align-items:center;gap:12px;flex-wrap:wrap}"
    ".verdict{font-weight:600;padding:2px 10px;border-radius:999px;font-size:13px}"
    ".verdict.finished{background:#e3f3e8;color:var(--ok)}"
    ".verdict.failed{background:#fbe4e2;color:var(--bad)}"
    ".why{margin:8px 0 0;color:var(--bad)}"
    "dl.facts{display:grid;grid-template-columns:max-content 1fr;gap:2px 16px;margin:14px 0 0}"
    "dl.facts dt{color:var(--muted)}dl.facts dd{margin:0;overflow-wrap:anywhere}"
    "code,pre,.mono{font-family:ui-monospace,'DejaVu Sans Mono',Menlo,Consolas,monospace;"
    "font-size:12.5px}"
    "table{border-collapse:collapse;width:100%}"
    "th,td{text-align:left;padding:5px 8px;border-bottom:1px solid var(--line);"
    "vertical-align:top}"
    "th{font-weight:600;color:var(--muted);font-size:12.5px;background:#fafbfc}"
    "td.num,th.num{text-align:right;font-variant-numeric:tabular-nums}"
    ".tools code{display:block;white-space:pre-wrap;overflow-wrap:anywhere}"
    ".strip{display:flex;gap:10px;overflow-x:auto;padding:4px 2px 10px}"
    "figure.frame{margin:0;flex:0 0 auto;width:158px}"
    "figure.frame .pic{position:relative;display:block;width:152px}"
    "figure.frame img{display:block;width:152px;border:1px solid var(--line);background:#fff}"
    "figure.frame a:hover img{border-color:var(--accent)}"
    ".pic .outline{position:absolute;border:1.5px solid #e01010;pointer-events:none;"
    "min-width:2px;min-height:2px}"
    "figure.frame figcaption{font-size:11.5px;color:var(--muted);margin-top:4px}"
    "figcaption .rect{display:block}"
    "figcaption .line{display:block;color:var(--ink);font-family:ui-monospace,monospace;"
    "font-size:11px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}"
    ".full{display:none;position:fixed;inset:0;background:rgba(20,24,28,.82);z-index:9;"
    "align-items:center;justify-content:center}"
    ".full:target{display:flex}"
    ".full-box{background:#fff;padding:12px;border-radius:8px;max-height:96vh;overflow:auto}"
    ".full-box .pic{position:relative;width:min(600px,80vw)}"
    ".full-box .pic img{display:block;width:100%;border:1px solid var(--line)}"
    ".full-box .outline{position:absolute;border:2px solid #e01010;pointer-events:none}"
    ".full-box p{margin:8px 0 0;max-width:min(600px,80vw)}"
    ".close{float:right;text-decoration:none;color:var(--accent);font-weight:600}"
    ".emmc-map{display:flex;height:46px;border:1px solid var(--line);border-radius:4px;"
    "overflow:hidden}"
    ".place{position:relative;display:block;min-width:6px;border-right:1px solid #fff;"
    "text-decoration:none;color:var(--ink);overflow:hidden;font-size:11px;padding:3px 4px;"
    "white-space:nowrap}"
    ".place.unchanged{background:var(--same);color:var(--muted)}"
    ".place.changed{background:#f6d7b8}"
    ".place .fill{position:absolute;left:0;bottom:0;height:6px;background:var(--change)}"
    ".place:hover{outline:2px solid var(--accent);outline-offset:-2px}"
    ".legend{font-size:12px;color:var(--muted);margin:6px 0 0}"
    ".swatch{display:inline-block;width:11px;height:11px;border-radius:2px;"
    "vertical-align:-1px;margin:0 4px 0 10px}"
    "tr:target{background:#fff4d6}"
    "td.diff{background:#fff0c2;font-weight:600}"
    "details.console{margin:10px 0 0;border:1px solid var(--line);border-radius:6px}"
    "details.console summary{cursor:pointer;padding:6px 10px;background:#fafbfc}"
    "details.console pre{margin:0;padding:8px 10px;max-height:420px;overflow:auto;"
    "white-space:pre-wrap;word-break:break-all}"
    "mark.failure-line{background:#fbe4e2;color:var(--bad);font-weight:600}"
    ".axis{position:relative;height:34px;border:1px solid var(--line);border-radius:4px;"
    "background:#fafbfc}"
    ".cut{position:absolute;top:3px;bottom:3px;width:3px;margin-left:-1px;border-radius:1px}"
    ".cut.clean,.cell.whole{background:var(--ok)}.cut.violation,.cell.torn{background:var(--bad)}"
    ".cut.never-came,.cell.untouched{background:#b9c2ca}.cut.sandbox-fault{background:var(--change)}"
    "code.replay{display:block;white-space:pre-wrap;overflow-wrap:anywhere;background:#f1f3f5;"
    "padding:6px 8px;border-radius:4px;margin-top:4px}"
    "table.kinds{width:auto}"
    ".kinds td.cell{padding:0;width:7px;min-width:7px;height:16px;border:1px solid #fff}"
    ".panel>h3:first-child{margin-top:0}"
    ".kinds th{white-space:nowrap}"
    ".story li{margin:2px 0}.violation-text{color:var(--bad);font-weight:600}";
// clang-format on

// Escape closes a full frame; without scripts the close link does.
constexpr const char* kScript =
    "document.addEventListener('keydown',function(e){"
    "if(e.key==='Escape'&&location.hash){var t=document.querySelector(location.hash);"
    "if(t&&t.classList.contains('full'))history.back();}});";

// A comma goes before a digit when the count of digits from it to the end is a multiple of three.
// 1234567 has seven digits, so commas fall before index 1 (six left) and index 4 (three left):
// 1,234,567. The test for i > 0 keeps a comma from the front of 123456.
std::string Grouped(uint64_t n) {
    std::string digits = std::to_string(n), text;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

std::string Seconds(double seconds) {
    char text[32];
    snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

// Takes a share, not a percentage: 0.25 becomes "25.000%". The text goes straight into style
// attributes as a position or a size, so it must stay a valid CSS length.
std::string Percent(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.3f%%", value * 100);
    return text;
}

// The separator depends on whether the text so far is empty, not on the word's index, so empty
// words at the front add no separator.
std::string Joined(const std::vector<std::string>& words, const char* between = " ") {
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "" : between) + w;
    return text;
}

// A line under a picture: `lead`, then a swatch of each colour before its meaning.
void Legend(HtmlWriter& page, const std::string& lead,
            const std::vector<std::pair<std::string, std::string>>& colours) {
    page.Open("p", {{"class", "legend"}});
    page.Text(lead);
    for (const auto& [colour, meaning] : colours) {
        page.Element("span", "", {{"class", "swatch"}, {"style", "background:" + colour}});
        page.Text(meaning);
    }
    page.Close();
}

// Splits at line feeds alone, so a carriage return stays at the end of its line; Console allows
// for that when it compares. A line feed at the very end adds no empty last line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The last line with something on it before `offset`.
std::string LineBefore(const std::string& console, size_t offset) {
    if (offset == std::string::npos) return "(console not recorded with the frames)";
    // The offset may lie past the end of the console and is cut back to it. With
    // "boot\r\nflash\r\n\r\n" and the offset at the end, the last character that is not blank is
    // the h of "flash", the line feed before it ends "boot", and the result is "flash".
    const std::string head = console.substr(0, std::min(offset, console.size()));
    const size_t end = head.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return "(nothing printed yet)";
    const size_t begin = head.rfind('\n', end);
    return head.substr(begin == std::string::npos ? 0 : begin + 1,
                       end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

// A request that is none of the three named ones falls through to the plain "area refresh", so a
// new kind of request needs its own line here to be told apart.
std::string RequestName(unsigned long request) {
    if (request == EINK_REQ_FULL_REFRESH) return "full refresh";
    if (request == EINK_REQ_AREA_REFRESH_DU) return "area refresh (DU)";
    if (request == EINK_REQ_AREA_REFRESH_LUT) return "area refresh (LUT)";
    return "area refresh";
}

std::string RectText(const FramePicture& p) {
    return "x " + std::to_string(p.x) + ", y " + std::to_string(p.y) + ", " + std::to_string(p.w) +
           " \xC3\x97 " + std::to_string(p.h);
}

// Ids of one run's parts: "run-2-start-1-frame-3".
struct Ids {
    // The prefix of the run's other ids. RunsPage numbers the runs from 1, so that the same start
    // or frame number in two runs of one page gives two ids.
    std::string run;
    // Empty when the board was kept; WithoutBoard and BoardFileName then leave paths as they are.
    std::string removedBoard;  // its files are named by their place on the board
    std::string Start(int n) const { return run + "-start-" + std::to_string(n); }
    std::string Frame(int start, int frame) const {
        return Start(start) + "-frame-" + std::to_string(frame);
    }
    // `n` is an index into the list from PlaceTotals and counts from 0, while the id counts from
    // 1: index 0 of run 2 gives "run-2-place-1". Starts and frames go by the numbers they already
    // carry.
    std::string Place(size_t n) const { return run + "-place-" + std::to_string(n + 1); }
    // Names the marked line in a start's console. Why links to it, and Console gives it to the
    // line that equals the start's first error text.
    std::string Failure(int start) const { return Start(start) + "-failure"; }
};

// `kind` becomes the class of the list. The style sheet selects dl.facts, so a longer value must
// keep "facts" as one of its words, as "facts identity" does; otherwise the list loses its two
// columns.
void Facts(HtmlWriter& page, const std::vector<std::pair<std::string, std::string>>& facts,
           const std::string& kind = "facts") {
    page.Open("dl", {{"class", kind}});
    for (const auto& [name, value] : facts) {
        page.Element("dt", name);
        page.Element("dd", value);
    }
    page.Close();
}

// The verdict's reason, with a link to the console line it names.
void Why(HtmlWriter& page, const RunRecord& run, const Verdict& verdict, const Ids& ids) {
    page.Open("p", {{"class", "why"}});
    page.Text(verdict.why);
    // The link goes to the first start whose console has an error text, and the loop ends there;
    // later starts with errors get no link from here. Without such a start the reason stands
    // alone.
    for (const auto& start : run.starts) {
        if (FirstErrorText(start.result.transcript).empty()) continue;
        page.Text(" ");
        page.Element("a", "(the line in its console)", {{"href", "#" + ids.Failure(start.number)}});
        break;
    }
    page.Close();
}

std::string FileFacts(const FileIdentity& file) {
    return "sha256 " + file.sha256 + ", " + Grouped(file.size) + " bytes";
}

std::vector<std::pair<std::string, std::string>> IdentityFacts(const RunRecord& run) {
    const RunIdentity& id = run.identity;
    // An identity that was not taken gives no rows at all, so the page shows no empty hashes. Once
    // it is known, the eMMC's row is there in any case, while the package, the updater and the
    // signature appear when there is something to tell about them.
    if (!id.known) return {};
    std::vector<std::pair<std::string, std::string>> facts;
    if (!id.package.path.empty()) facts.push_back({"Package sha256", FileFacts(id.package)});
    facts.push_back({"eMMC sha256", FileFacts(id.emmc) + ", as the first start found it"});
    if (!id.updater.sha256.empty()) facts.push_back({"Updater sha256", id.updater.sha256});
    if (id.signature) {
        const PackageSignature& sig = *id.signature;
        // Reads as form, key and trusted comment, then the verdict after a semicolon, with the
        // reason for a refusal in brackets when there is one. An empty key id replaces the key and
        // its comment together.
        facts.push_back(
            {"Signature",
             sig.form + ", " +
                 (sig.keyId.empty()
                      ? "no key (not a signature file)"
                      : "key " + sig.keyId + ", trusted comment: " + sig.trustedComment) +
                 "; " + sig.verdict + (sig.refusal.empty() ? "" : " (" + sig.refusal + ")")});
    }
    return facts;
}

// A text that names files of a board that is gone, with "the board's" in
// place of the board's folder.
std::string WithoutBoard(std::string text, const std::string& removedBoard) {
    // Without this return the search below would be for "/" alone and would rewrite the slashes of
    // any path.
    if (removedBoard.empty()) return text;
    const std::string folder = removedBoard + "/";
    // Each replacement takes away at least one slash and puts none in, so the search comes to an
    // end. With the board at /tmp/b, "/tmp/b/updater" becomes "the board's updater".
    for (size_t at; (at = text.find(folder)) != std::string::npos;) {
        text.replace(at, folder.size(), "the board's ");
    }
    return text;
}

void RunHead(HtmlWriter& page, const RunRecord& run, const Ids& ids) {
    const Verdict verdict = JudgeRun(run);
    page.Open("div", {{"class", "run-head"}});
    page.Element("h2", run.settings.title);
    // Two answers make four badges: `finished` says whether the run ended as an update ends,
    // `passed` whether that is what was wanted. A run meant to stop early can therefore pass as
    // "ended as expected". The colour follows `passed` alone.
    const char* badge = verdict.passed ? (verdict.finished ? "finished" : "ended as expected")
                                       : (verdict.finished ? "failed" : "did not finish");
    page.Element("span", badge,
                 {{"class", verdict.passed ? "verdict finished" : "verdict failed"}});
    page.Close();
    if (!verdict.why.empty()) Why(page, run, verdict, ids);
    // The build is read from the first start's console; a run without starts hands over an empty
    // text instead of reaching for a start that is not there.
    const std::string version =
        BannerBuildLine(run.starts.empty() ? "" : run.starts.front().result.transcript);
    std::vector<std::pair<std::string, std::string>> facts{
        {"Package", run.settings.packageFile.empty() ? "(none: the updater's own arguments)"
                                                     : run.settings.packageFile},
        {"eMMC", run.settings.emmcImage.empty() ? "blank, thrown away after the run"
                                                : run.settings.emmcImage}};
    const auto identity = IdentityFacts(run);
    // Order matters to the reader here: the hashes go in between the files they belong to and the
    // lines on the updater and the time.
    facts.insert(facts.end(), identity.begin(), identity.end());
    facts.insert(facts.end(),
                 {{"Updater", WithoutBoard(run.reader, ids.removedBoard)},
                  {"Updater build", version.empty() ? "(no banner on the console)" : version},
                  {"Arguments", "updater " + Joined(run.settings.args)},
                  {"Began", IsoTime(run.began) + ", " + Seconds(run.seconds)}});
    Facts(page, facts);
}

void StartsTable(HtmlWriter& page, const RunRecord& run, const Ids& ids) {
    page.Element("h3", "Starts");
    page.Open("table", {{"class", "starts"}});
    page.Open("thead");
    page.Open("tr");
    for (const char* heading : {"Start", "Ending", "Reboot", "LED", "Reboot flag", "Refreshes",
                                "Tools called", "Time", "What the ending means"}) {
        page.Element("th", heading);
    }
    // Close takes no name and ends the innermost open element, so the calls must match the Open
    // calls in number: here the row, then the head. One too few would put the table's body inside
    // its head.
    page.Close();
    page.Close();
    page.Open("tbody");
    for (const StartRecord& start : run.starts) {
        const StartEnding& e = start.result.ending;
        page.Open("tr", {{"class", "start"}});
        page.Open("td");
        // Leads to the section that StartPart writes for this start; both get the id from
        // ids.Start.
        page.Element("a", std::to_string(start.number), {{"href", "#" + ids.Start(start.number)}});
        page.Close();
        page.Element("td", FormatExit(e));
        page.Element("td", e.rebooted ? "reboot" : "no reboot");
        page.Element("td", e.ledLevel.empty() ? "(none)" : e.ledLevel);
        page.Element("td", e.rebootFlag.empty() ? "(none)" : e.rebootFlag);
        page.Element("td", std::to_string(start.result.refreshes), {{"class", "num"}});
        page.Open("td", {{"class", "tools"}});
        if (start.result.toolCalls.empty()) page.Text("none");
        for (const auto& call : start.result.toolCalls) page.Element("code", call);
        page.Close();
        page.Element("td", Seconds(start.seconds), {{"class", "num"}});
        page.Element("td", StartMeaning(start, run.settings), {{"class", "meaning"}});
        page.Close();
    }
    page.Close();
    page.Close();
}

// A place of the eMMC as the run leaves it, with what each start changed.
struct PlaceTotal {
    // Place as the last start reports it, name, offset and file included.
    Place place;
    // The sum over all starts. Bytes that two starts both change count twice, so it can exceed the
    // length of the place.
    uint64_t changed = 0;
    // One entry for each start, by its index in run.starts and not by its number; 0 where the
    // start did not report the place.
    std::vector<uint64_t> byStart;
};

std::vector<PlaceTotal> PlaceTotals(const RunRecord& run) {
    std::vector<PlaceTotal> totals;
    if (run.starts.empty()) return totals;
    // The last start's list decides which places are shown and in which order. A place that an
    // earlier start reports and the last one does not gets no row, and its changes are not
    // counted.
    for (const auto& p : run.starts.back().places) {
        totals.push_back({p.place, 0, std::vector<uint64_t>(run.starts.size(), 0)});
    }
    for (size_t s = 0; s < run.starts.size(); ++s) {
        for (const auto& change : run.starts[s].places) {
            for (auto& total : totals) {
                // Name, offset and file must all agree. A name alone would mix places that share
                // it, and a partition that moved during the run counts as a different place from
                // the one before.
                if (total.place.name != change.place.name ||
                    total.place.offset != change.place.offset ||
                    total.place.file != change.place.file) {
                    continue;
                }
                total.byStart[s] = change.changedBytes;
                total.changed += change.changedBytes;
            }
        }
    }
    return totals;
}

// Rooms of one sector beside partitions of tens of thousands: the widths
// follow the logarithm of the sizes.
double BarWeight(uint64_t bytes) {
    // Zero bytes weigh 1 and so still take some width. One sector of 512 bytes weighs 1 + log2(2)
    // = 2, and 65536 sectors (32 MiB) weigh about 17, so the partition is some eight times as wide
    // instead of 65536 times.
    return 1 + std::log2(1 + static_cast<double>(bytes) / 512);
}

void PlaceBar(HtmlWriter& page, const PlaceTotal& total, const std::string& id) {
    const bool changed = total.changed > 0;
    const std::string title = total.place.name + ": " + total.place.where + ", " +
                              Grouped(total.place.length) + " bytes, " + Grouped(total.changed) +
                              " changed";
    char grow[32];
    // The weight goes in as flex-grow, so the browser shares out the width of the map; no sum of
    // the weights is needed here.
    snprintf(grow, sizeof grow, "flex-grow:%.2f", BarWeight(total.place.length));
    page.Open("a", {{"class", changed ? "place changed" : "place unchanged"},
                    {"data-place", total.place.name},
                    {"href", "#" + id},
                    {"title", title},
                    {"style", grow}});
    page.Text(total.place.name);
    if (changed) {
        // Held to 1 because the total adds up the starts: in a place of 1000 bytes, two starts
        // that change 600 each give 1200 / 1000, drawn as 100%. The divisor is at least 1, so a
        // place of length 0 does not divide by zero.
        const double share =
            std::min(1.0, static_cast<double>(total.changed) /
                              static_cast<double>(std::max<uint64_t>(total.place.length, 1)));
        page.Element("span", "", {{"class", "fill"}, {"style", "width:" + Percent(share)}});
    }
    page.Close();
}

// A file of a board that is gone by its place on the board ("/dev/mmcblk0p1",
// "the board's emmc.img"), others as they are.
std::string BoardFileName(const std::string& file, const std::string& removedBoard) {
    // The slash belongs to the test: with the board at /tmp/b, a file in /tmp/b2 must not match.
    if (removedBoard.empty() || file.rfind(removedBoard + "/", 0) != 0) return file;
    // Keeps the leading slash. /tmp/b/dev/mmcblk0p1 turns into /dev/mmcblk0p1 and is returned like
    // that, while /tmp/b/emmc.img turns into /emmc.img and loses the slash behind "the board's".
    const std::string inside = file.substr(removedBoard.size());
    if (inside.rfind("/dev/", 0) == 0) return inside;
    return "the board's " + inside.substr(1);
}

void PlacesTable(HtmlWriter& page, const RunRecord& run, const std::vector<PlaceTotal>& totals,
                 const Ids& ids) {
    page.Open("table", {{"class", "places"}});
    page.Open("thead");
    page.Open("tr");
    for (const char* heading : {"Place", "Where", "Bytes"}) page.Element("th", heading);
    // The columns follow run.starts, the order in which PlaceTotals fills byStart, so each number
    // below stands under its own start.
    for (const auto& start : run.starts) {
        page.Element("th", "changed by start " + std::to_string(start.number), {{"class", "num"}});
    }
    page.Close();
    page.Close();
    page.Open("tbody");
    for (size_t i = 0; i < totals.size(); ++i) {
        const PlaceTotal& t = totals[i];
        page.Open("tr", {{"id", ids.Place(i)}});
        page.Element("td", t.place.name);
        const std::string file = BoardFileName(t.place.file, ids.removedBoard);
        page.Element("td",
                     t.place.where + (t.place.where.empty() || file.empty() ? "" : ", ") + file,
                     {{"class", "mono"}});
        page.Element("td", Grouped(t.place.length), {{"class", "num"}});
        for (uint64_t n : t.byStart) page.Element("td", Grouped(n), {{"class", "num"}});
        page.Close();
    }
    page.Close();
    page.Close();
}

// The bar and the table are drawn from one list, so index i means the same place in both and a
// click on a bar finds its row. A run without starts gives an empty bar and a table with headings
// alone.
void EmmcMap(HtmlWriter& page, const RunRecord& run, const Ids& ids) {
    page.Element("h3", "eMMC");
    const std::vector<PlaceTotal> totals = PlaceTotals(run);
    page.Open("div", {{"class", "emmc-map"}});
    for (size_t i = 0; i < totals.size(); ++i) PlaceBar(page, totals[i], ids.Place(i));
    page.Close();
    Legend(page, "Every place in order of its sectors; widths on a logarithmic scale of the size.",
           {{"#f6d7b8", "changed by the run (the dark band: the share of its bytes)"},
            {"var(--same)", "unchanged. Point at a place for its sectors; click for its row."}});
    page.Open("details");
    page.Element("summary", "Places, sectors and bytes changed");
    PlacesTable(page, run, totals, ids);
    page.Close();
}

// Gives the "boot" tag's cell and then one cell for each entry of kModuleKinds. A record that
// could not be read still gets its full count of cells, with "-" for the versions, because
// VersionRow compares two rows index by index.
std::vector<std::string> VersionCells(const VersionView& view) {
    std::vector<std::string> cells;
    cells.push_back(!view.read ? "not readable" : view.block.hasInfo ? "present" : "absent");
    for (const auto& kind : inkflash::kModuleKinds) {
        // The version is looked up by the kind's enum value, not by its position in kModuleKinds,
        // so the table may be in another order than the array.
        cells.push_back(view.read ? std::to_string(view.block.versions[static_cast<int>(kind.kind)])
                                  : "-");
    }
    return cells;
}

void VersionRow(HtmlWriter& page, const std::string& label, const std::vector<std::string>& cells,
                const std::vector<std::string>* previous) {
    page.Open("tr");
    page.Element("th", label);
    for (size_t i = 0; i < cells.size(); ++i) {
        // `previous` is null for the first row, which has nothing to differ from. Otherwise it
        // must hold at least as many cells as this row. The comparison is of texts, so a change
        // from a number to "-" is marked as well.
        const bool differs = previous != nullptr && (*previous)[i] != cells[i];
        page.Element("td", cells[i], {{"class", differs ? "num diff" : "num"}});
    }
    page.Close();
}

void VersionTable(HtmlWriter& page, const RunRecord& run) {
    page.Element("h3", "Version record");
    page.Open("table", {{"class", "versions"}});
    page.Open("thead");
    page.Open("tr");
    page.Element("th", "");
    page.Element("th", "\"boot\" tag", {{"class", "num"}});
    for (const auto& kind : inkflash::kModuleKinds)
        page.Element("th", kind.tag, {{"class", "num"}});
    page.Close();
    page.Close();
    page.Open("tbody");
    std::vector<std::string> previous = VersionCells(run.before);
    VersionRow(page, "before start 1", previous, nullptr);
    for (const auto& start : run.starts) {
        const std::vector<std::string> cells = VersionCells(start.versionsAfter);
        VersionRow(page, "after start " + std::to_string(start.number), cells, &previous);
        // Each row is compared with the one right above it, so a change is marked once, at the
        // start that made it. Versions 5, 5, 6, 6 mark the third row alone; comparing with the
        // first row would mark the fourth too.
        previous = cells;
    }
    page.Close();
    page.Close();
    page.Element("p", "Marked: a value that differs from the row above.", {{"class", "legend"}});
}

// The refreshed rectangle over the picture, in shares of the panel.
void Outline(HtmlWriter& page, const FramePicture& p) {
    // At least 1, so that a picture without a size does not divide by zero. As the values are
    // shares, one outline fits the thumbnail and the full frame alike: x 150 on a panel 600 wide
    // is left:25.000% in both.
    const double width = std::max(p.width, 1), height = std::max(p.height, 1);
    page.Element(
        "span", "",
        {{"class", "outline"},
         {"style", "left:" + Percent(p.x / width) + ";top:" + Percent(p.y / height) +
                       ";width:" + Percent(p.w / width) + ";height:" + Percent(p.h / height)}});
}

bool WholePanel(const FramePicture& p) {
    // True as well for a rectangle that reaches past the edges. On a panel of 600 by 800, one of
    // 600 by 800 at 0, 0 counts as whole, and one of 599 by 800 does not.
    return p.x <= 0 && p.y <= 0 && p.x + p.w >= p.width && p.y + p.h >= p.height;
}

// A thumbnail of a full refresh goes without its outline: it would only frame it.
void Picture(HtmlWriter& page, const char* kind, const std::string& png, const FramePicture& p,
             bool outlineWholePanel) {
    page.Empty("img", {{"class", kind},
                       {"src", PngDataUri(png)},
                       {"alt", "the panel after refresh " + std::to_string(p.refresh)}});
    // The full frame asks for the outline in any case, so a reader who opens it still sees what
    // the request named.
    if (outlineWholePanel || !WholePanel(p)) Outline(page, p);
}

void FrameFigure(HtmlWriter& page, const FramePicture& p, const std::string& line,
                 const std::string& id) {
    page.Open("figure", {{"class", "frame"}});
    // The link sets the page's fragment to the id of the hidden box from FullFrame, and the style
    // sheet's .full:target rule then shows it. No script takes part in opening a frame.
    page.Open("a", {{"class", "pic"}, {"href", "#" + id}});
    Picture(page, "thumbnail", p.thumbnailPng, p, false);
    page.Close();
    page.Open("figcaption");
    page.Element("b", "refresh " + std::to_string(p.refresh));
    page.Element("span", RequestName(p.request) + ": " + RectText(p), {{"class", "rect"}});
    // The style cuts a long line off with an ellipsis, so the title carries the whole of it.
    page.Element("span", line, {{"class", "line"}, {"title", line}});
    page.Close();
    page.Close();
}

void FullFrame(HtmlWriter& page, const FramePicture& p, const std::string& line,
               const std::string& id, const std::string& back) {
    page.Open("div", {{"class", "full"}, {"id", id}});
    page.Open("div", {{"class", "full-box"}});
    // `back` is the id of the start's section. Following the link takes the target away from this
    // box, which hides it, and brings the reader back to the start.
    page.Element("a", "close \xC3\x97", {{"class", "close"}, {"href", "#" + back}});
    page.Element("b", "refresh " + std::to_string(p.refresh));
    page.Open("div", {{"class", "pic"}});
    Picture(page, "full-frame", p.png, p, true);
    page.Close();
    page.Open("p");
    page.Text(RequestName(p.request) + ": " + RectText(p) + ". Printed just before: ");
    page.Element("code", line);
    page.Close();
    page.Close();
    page.Close();
}

void Console(HtmlWriter& page, const StartRecord& start, const Ids& ids) {
    const std::string failure = FirstErrorText(start.result.transcript);
    const std::vector<std::string> lines = Lines(start.result.transcript);
    // A console with the line that ended the run comes unfolded.
    HtmlAttributes attributes{{"class", "console"}};
    // In HTML the presence of the attribute counts, not its value, so it is left out altogether
    // for a console that stays folded.
    if (!failure.empty()) attributes.push_back({"open", ""});
    page.Open("details", attributes);
    page.Element("summary", "Console of start " + std::to_string(start.number) + ", " +
                                std::to_string(lines.size()) + " lines" +
                                (failure.empty() ? "" : ", one marked"));
    page.Open("pre");
    bool marked = false;
    for (const std::string& line : lines) {
        // The comparison leaves out one carriage return at the end, but the line is written as it
        // came.
        std::string bare = line;
        if (!bare.empty() && bare.back() == '\r') bare.pop_back();
        // The first matching line alone is marked, even if the console repeats it, so that the id
        // stays unique in the page and the link from Why has one target.
        if (!marked && !failure.empty() && bare == failure) {
            page.Element("mark", line,
                         {{"class", "failure-line"}, {"id", ids.Failure(start.number)}});
            marked = true;
        } else {
            page.Text(line);
        }
        page.Text("\n");
    }
    page.Close();
    page.Close();
}

// The panel as the start left it: the picture after its last refresh.
void FinalPanel(HtmlWriter& page, const StartRecord& start, const Ids& ids) {
    page.Open("div", {{"class", "final-panel"}});
    page.Element("h4", "The panel at the end of start " + std::to_string(start.number));
    if (start.pictures.empty()) {
        // Two cases look alike here: a start without a refresh, where the panel kept its old
        // content, and a start that did refresh but whose pictures are not in the record.
        page.Element("p",
                     start.result.refreshes == 0
                         ? "No refresh during this start: the panel shows what it showed before."
                         : "(no pictures kept)");
    } else {
        // Relies on the pictures being in the order of their refreshes. The link opens the same
        // full frame as the last picture in the strip.
        const FramePicture& last = start.pictures.back();
        page.Open("a", {{"class", "pic"}, {"href", "#" + ids.Frame(start.number, last.refresh)}});
        page.Empty("img",
                   {{"class", "final-panel-picture"},
                    {"src", PngDataUri(last.thumbnailPng)},
                    {"alt", "the panel at the end of start " + std::to_string(start.number)}});
        page.Close();
    }
    page.Close();
}

void StartPart(HtmlWriter& page, const StartRecord& start, const Ids& ids) {
    page.Open("section", {{"class", "start-detail"}, {"id", ids.Start(start.number)}});
    page.Element("h3", "Start " + std::to_string(start.number) + ": " +
                           FormatEnding(start.result.ending) + ", " +
                           std::to_string(start.result.refreshes) + " refreshes");
    if (!start.pictures.empty()) {
        page.Open("div", {{"class", "strip"}});
        for (const auto& p : start.pictures) {
            // The strip and the full frames work out the line for each picture from the same
            // offset, so thumbnail and full frame show the same text.
            FrameFigure(page, p, LineBefore(start.result.transcript, p.consoleOffset),
                        ids.Frame(start.number, p.refresh));
        }
        page.Close();
        // A second pass, after the strip is closed, so that the full frames are no children of its
        // flex row.
        for (const auto& p : start.pictures) {
            FullFrame(page, p, LineBefore(start.result.transcript, p.consoleOffset),
                      ids.Frame(start.number, p.refresh), ids.Start(start.number));
        }
    }
    FinalPanel(page, start, ids);
    Console(page, start, ids);
    page.Close();
}

void RunPart(HtmlWriter& page, const RunRecord& run, const Ids& ids) {
    page.Open("section", {{"class", "run"}, {"id", ids.run}});
    RunHead(page, run, ids);
    StartsTable(page, run, ids);
    EmmcMap(page, run, ids);
    VersionTable(page, run);
    for (const auto& start : run.starts) StartPart(page, start, ids);
    page.Close();
}

void PageHead(HtmlWriter& page, const std::string& title, const std::string& line) {
    page.Open("header", {{"class", "page-head"}});
    page.Element("h1", title);
    page.Element("p", line);
    page.Close();
}

}  // namespace

std::string RunsPage(const ReportHead& head, const std::vector<RunRecord>& runs,
                     const std::string& summary) {
    const std::string title = head.name.empty() ? "inksim " + head.command : head.name;
    HtmlWriter page(title, kStyle, kScript);
    size_t finished = 0;
    // Counts `finished` and not `passed`: a run that passes because it stopped as expected is not
    // among the updates that finished.
    for (const auto& run : runs) finished += JudgeRun(run).finished ? 1 : 0;
    PageHead(page, title,
             std::to_string(runs.size()) + (runs.size() == 1 ? " run, " : " runs, ") +
                 std::to_string(finished) + " finished as an update finishes; " +
                 StampLine(head.stamp));
    page.Open("main");
    for (size_t i = 0; i < runs.size(); ++i) {
        // The board's folder is handed on only when the board is gone. An empty text keeps real
        // paths in the page as long as the files can still be opened.
        RunPart(page, runs[i],
                Ids{"run-" + std::to_string(i + 1),
                    runs[i].settings.boardKept ? "" : runs[i].settings.boardFolder});
    }
    // Line feeds at the front are dropped, since they would show as blank lines in the pre
    // element. A summary that is empty or holds nothing else gets no section.
    const size_t text = summary.find_first_not_of('\n');
    if (text != std::string::npos) {
        page.Open("section", {{"class", "panel"}});
        page.Element("h2", "Summary");
        page.Element("pre", summary.substr(text));
        page.Close();
    }
    return page.Finish();
}

// ---- Campaigns ----

namespace {

// A word of a shell command line, quoted only where it needs it.
std::string ShellWord(const std::string& word) {
    // An empty word needs the quotes as well: without them it would vanish from the command line
    // and shift the words after it.
    if (!word.empty() &&
        word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789-_./=:,+@%") == std::string::npos) {
        return word;
    }
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote in the word closes them, adds an
    // escaped quote and opens them again: it's becomes 'it'\''s'.
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The command line that writes a crash state's eMMC.
std::string ReplayLine(const std::vector<std::string>& command, const std::string& label) {
    std::string line = "inksim";
    for (const auto& word : command) line += " " + ShellWord(word);
    // With no command on record, the reader gets a line that says what to fill in; it cannot be
    // run as it stands. IMAGE is left to the reader in either case.
    if (command.empty()) line += " cuts (the campaign's options)";
    return line + " --replay " + ShellWord(label) + " --emmc-out IMAGE";
}

// "state-S3-12": an id that is also a plain CSS selector.
std::string StateId(const std::string& label) {
    std::string id = "state-";
    // kScript hands the page's fragment to querySelector, where a dot or a colon would be read as
    // syntax. Labels that differ in such characters alone, like "a.b" and "a-b", would get the
    // same id, so labels must differ in more than that.
    for (char c : label) id += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '-';
    return id;
}

// The worst of what a cut's states came to: a violation, a sandbox fault, clean.
std::string OutcomeOf(const CutOutcome& c, const std::map<std::string, const StateOutcome*>& states,
                      std::string& violating) {
    // The cut's own findings count first, then those of the recoveries of the states it leads to.
    // `violating` gets the label of the first state with a violation and must come in empty; it
    // stays empty when the violation is the cut's own.
    bool fault = !c.sandboxFault.empty(), violation = !c.violations.empty();
    for (const auto& leads : c.crashStates) {
        const auto found = states.find(leads.state);
        // A state that is not in the map adds nothing to the outcome.
        if (found == states.end()) continue;
        const CutOutcome& recovery = found->second->recovery;
        fault = fault || !recovery.sandboxFault.empty();
        if (!recovery.violations.empty() && violating.empty()) violating = leads.state;
        violation = violation || !recovery.violations.empty();
    }
    // The order is the ranking: a violation hides a fault, and a cut that never came is called
    // that only when nothing went wrong. The four texts are also class names in kStyle.
    if (violation) return "violation";
    if (fault) return "sandbox-fault";
    return c.happened ? "clean" : "never-came";
}

// The figures of the exploration, as the text report's summary gives them.
std::vector<std::pair<std::string, std::string>> Figures(const CampaignResult& result) {
    const std::string cuts =
        std::to_string(result.cuts.size()) +
        (result.shard.Whole() ? ""
                              : " (shard " + result.shard.Describe() + " of " +
                                    std::to_string(result.cutsInAll) + " cuts)");
    // A replayed campaign has a list of its distinct states. Otherwise the number of crash states
    // is given, with no claim that some of them were the same.
    const size_t distinct =
        result.replayed ? result.distinct.size() : static_cast<size_t>(result.crashStates);
    return {
        {"Cuts", cuts},
        {"States (--states)",
         result.states.Describe() + (result.replayed ? ", built from the uncut run's record"
                                                     : ", each cut a real run up to it")},
        {"Crash states", std::to_string(result.crashStates) + " over all cuts"},
        {"Distinct states", std::to_string(distinct)},
        {"Recoveries run", std::to_string(result.recoveries)},
        {"Memoised", std::to_string(result.memoised) + " taken from a recovery already run"},
        {"Time", Seconds(result.seconds) + " on " + std::to_string(result.jobs) + " boards"},
        {"Depth (--depth)",
         result.depth >= 2 ? "2: also a cut at every write of each state's first recovery start, " +
                                 std::to_string(result.duringRecovery.size()) + " states"
                           : "1"},
        {"--max-states",
         result.maxStatesReached ? "stopped the exploration" : "did not stop the exploration"},
    };
}

// Timed cuts are passed over, even if their write number happens to match. Null when no cut fell
// at this write; otherwise the pointer reaches into result.cuts and is good as long as that list
// does not change.
const CutOutcome* CutAtWrite(const CampaignResult& result, int64_t write) {
    for (const auto& c : result.cuts) {
        if (c.plan.kind == PowerCutPlan::Kind::Write && c.plan.write == write) return &c;
    }
    return nullptr;
}

// From right after the cut to the end, and what broke.
void FillRecovery(CutView& view, const CutOutcome& c) {
    // Fills the part that cuts and crash states have in common. Label, id, outcome and the place
    // of the cut are left to the caller.
    view.record = FormatVersions(c.recordAfterCut);
    view.images = c.imagesAfterCut;
    view.startsToRecover = c.startsToRecover;
    view.end = c.endAsUncut ? "as the uncut run's" : c.endDifference;
    view.story = c.startStory;
    view.violations = c.violations;
    // A fault travels in the same list as the violations. StoryLines knows it by this prefix, so
    // the two texts must change together.
    if (!c.sandboxFault.empty()) view.violations.push_back("SANDBOX FAULT: " + c.sandboxFault);
}

StateView StateViewOf(const CampaignResult& result, const StateOutcome& s) {
    StateView view;
    view.id = StateId(s.label);
    view.label = s.label;
    view.hash = s.hash;
    view.persisted = s.kind + ": " + s.persisted;
    view.rebootFlag = s.rebootFlag;
    // Shards count from 1, so shard 2 takes shardCommands[1]. Shard 0, or a number past the end of
    // the list, falls back on the command of the whole result.
    const std::vector<std::string>& command =
        s.shard > 0 && static_cast<size_t>(s.shard) <= result.shardCommands.size()
            ? result.shardCommands[static_cast<size_t>(s.shard - 1)]
            : result.command;
    CutView& run = view.run;
    const CutOutcome& r = s.recovery;
    // The meaning of firstCut hangs on the parent. Without one it is a write of the uncut run, and
    // a replay line can be given; with one it is a write of the first recovery start of that
    // parent.
    if (s.parent.empty()) {
        view.from = "the cut at write " + std::to_string(s.firstCut) + "; " +
                    std::to_string(s.cuts) + (s.cuts == 1 ? " cut leads" : " cuts lead") + " to it";
        view.replay = ReplayLine(command, s.replayLabel);
        const CutOutcome* cut = CutAtWrite(result, s.firstCut);
        // The list of cuts may not hold this write. Start, description and console line then keep
        // their defaults, and StoryLines leaves out what it cannot tell if the start is not above
        // 0.
        if (cut != nullptr) {
            run.start = cut->cutStart;
            run.what = cut->what;
            run.console = cut->doing;
        }
    } else {
        // --replay writes the states of the cuts of the uncut run only.
        view.from = "a cut at write " + std::to_string(s.firstCut) +
                    " of the first recovery start of " + s.parent;
        view.replay = "(a state of a cut during recovery: replay its parent " + s.parent +
                      "; its first recovery start is cut at write " + std::to_string(s.firstCut) +
                      ")";
        run.start = 1;
        run.what = "write " + std::to_string(s.firstCut) + " of the recovery of " + s.parent;
    }
    run.id = view.id;
    run.label = s.label;
    // CampaignViewOf passes in states whose recovery was not clean, so one without violations is
    // put down as a sandbox fault.
    run.outcome = r.violations.empty() ? "sandbox-fault" : "violation";
    FillRecovery(run, r);
    return view;
}

}  // namespace

namespace {

// The report's identity lines as facts: "Package" -> "PATH, sha256 ..., N bytes".
std::vector<std::pair<std::string, std::string>> IdentityFacts(const CampaignResult& result) {
    std::vector<std::pair<std::string, std::string>> facts;
    std::istringstream lines(IdentityLines(result));
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first colon with a blank, so a later one, as in a path, stays in the
        // value. A line without one is not a fact and is skipped.
        const size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // The second letter decides: "package" becomes "Package", while "eMMC" keeps its small e
        // because a capital follows it.
        if (name.size() > 1 && std::islower(static_cast<unsigned char>(name[1]))) {
            name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
        }
        facts.emplace_back(name, line.substr(colon + 2));
    }
    return facts;
}

}  // namespace

// Gathers what CampaignPage shows. The crash states are entered in a map first, because the loop
// over the cuts looks up their recoveries by label to find each cut's outcome and link. Positions
// on the axis are shares of the uncut run, so its figures must be there even when cuts failed.
CampaignView CampaignViewOf(const CutSetup& setup, const CampaignResult& result) {
    CampaignView view;
    const CutOutcome& uncut = result.reference.outcome;
    view.title = std::string(setup.factory ? "factory install" : "field update") + " of " +
                 setup.package + ", on " + setup.readers->capabilities->title;
    // Timed cuts (the board's --rerun) fall at seconds; every other at writes.
    const bool writes =
        std::none_of(result.cuts.begin(), result.cuts.end(),
                     [](const CutOutcome& c) { return c.plan.kind == PowerCutPlan::Kind::Time; });
    // A single timed cut turns the whole axis to seconds, since all marks share one scale. A
    // campaign without cuts is shown by writes.
    view.axis = writes ? "the uncut run's device writes and flushes" : "the uncut run's seconds";
    view.uncut = "uncut run: " + std::to_string(uncut.starts) + " starts, " +
                 Seconds(uncut.startSeconds) +
                 (uncut.powerEvents >= 0
                      ? ", " + std::to_string(uncut.powerEvents) + " device writes and flushes"
                      : "");
    view.uncutViolations = uncut.violations;
    view.clean = result.Clean();
    view.identity = IdentityFacts(result);
    view.figures = Figures(result);
    std::map<std::string, const StateOutcome*> states;
    for (const auto& s : result.distinct) {
        // Clean states go into the map too, although they get no story. The pointers reach into
        // result.distinct, which stays as it is for the whole of this function. If a label came
        // twice, the later state would take its place.
        states[s.label] = &s;
        if (!s.recovery.Clean()) view.states.push_back(StateViewOf(result, s));
    }
    // These states are not in the map, so they do not colour a mark on the axis. Their violations
    // show in the list and in their own stories.
    for (const auto& s : result.duringRecovery) {
        if (!s.recovery.Clean()) view.states.push_back(StateViewOf(result, s));
    }
    // Never 0, so the division below is defined even for a run without device writes.
    const double span = writes ? static_cast<double>(std::max<int64_t>(uncut.powerEvents, 1))
                               : std::max(uncut.startSeconds, 0.1);
    for (const CutOutcome& c : result.cuts) {
        CutView cut;
        cut.label = c.plan.Describe();
        cut.id = "cut-" + std::to_string(view.cuts.size() + 1);
        const double at = writes ? static_cast<double>(c.plan.write) : c.plan.seconds;
        // Write 30 of 120 gives 0.25, a quarter of the way along. A cut planned past the end of
        // the uncut run sits at the right edge instead of outside the axis.
        cut.position = std::clamp(at / span, 0.0, 1.0);
        std::string violating;
        cut.outcome = OutcomeOf(c, states, violating);
        // A violating state comes first as the target, because its story has the hash and the
        // replay line. Failing that, a cut with findings of its own links to itself, and that link
        // is also the sign by which ViolationList and CampaignPage know that the cut needs its own
        // story. Other cuts get no link.
        if (!violating.empty()) {
            cut.href = "#" + StateId(violating);
        } else if (!c.Clean()) {
            cut.href = "#" + cut.id;
        }
        cut.start = c.cutStart;
        cut.what = c.what;
        // Crash states are built without a console up to the cut.
        cut.console = c.doing.empty() && !result.replayed ? "(nothing yet)" : c.doing;
        FillRecovery(cut, c);
        for (const auto& leads : c.crashStates) {
            cut.states += (cut.states.empty() ? "" : ", ") + leads.state + " " + leads.kind;
        }
        for (const auto& image : c.imagesAfterCut) {
            // Kinds are kept in the order in which the cuts first show them, which becomes the
            // order of rows in KindTable; a set would sort them.
            if (std::find(view.kinds.begin(), view.kinds.end(), image.kind) == view.kinds.end()) {
                view.kinds.push_back(image.kind);
            }
        }
        view.cuts.push_back(std::move(cut));
    }
    return view;
}

namespace {

void CutAxis(HtmlWriter& page, const CampaignView& view) {
    page.Element("h3", "Cuts along " + view.axis);
    page.Open("div", {{"class", "axis"}});
    for (const CutView& cut : view.cuts) {
        // The outcome serves as the class that colours the mark and as the text of its tooltip. A
        // cut without a link stays a plain mark.
        HtmlAttributes attributes{
            {"class", "cut " + cut.outcome},
            {"title", cut.label + ": " + cut.outcome +
                          (cut.states.empty() ? "" : "; crash states " + cut.states)},
            {"style", "left:" + Percent(cut.position)}};
        if (!cut.href.empty()) attributes.push_back({"href", cut.href});
        page.Element("a", "", attributes);
    }
    page.Close();
    Legend(page, "Each cut by the worst of its crash states:",
           {{"var(--ok)", "ended as the uncut run, the record true at every step"},
            {"var(--bad)", "violation (click for its story)"},
            {"var(--change)", "sandbox fault"},
            {"#b9c2ca", "the run ended before the cut came"}});
}

// Null when the cut has no entry for this kind. The pointer reaches into the cut's own list.
const ImageState* StateOf(const CutView& cut, const std::string& kind) {
    for (const auto& image : cut.images) {
        if (image.kind == kind) return &image;
    }
    return nullptr;
}

void KindTable(HtmlWriter& page, const CampaignView& view) {
    page.Element("h3", "Images right after each cut");
    page.Open("div", {{"style", "overflow-x:auto"}});
    page.Open("table", {{"class", "kinds"}});
    page.Open("tbody");
    for (const std::string& kind : view.kinds) {
        page.Open("tr");
        page.Element("th", kind);
        for (const CutView& cut : view.cuts) {
            const ImageState* state = StateOf(cut, kind);
            // The name is shown in the tooltip and used as a class at once; the style sheet has
            // colours for whole, torn and untouched. "none" has no rule there, so its cell stays
            // blank but keeps the column in line with the cuts.
            const std::string name = state != nullptr ? OutcomeName(state->state) : "none";
            page.Element("td", "", {{"class", "cell " + name}, {"title", cut.label + ": " + name}});
        }
        page.Close();
    }
    page.Close();
    page.Close();
    page.Close();
    Legend(page, "One column a cut, in order;",
           {{"var(--ok)", "whole"}, {"var(--bad)", "torn"}, {"#b9c2ca", "untouched"}});
}

// The first finding and how many more.
std::string Finding(const std::vector<std::string>& violations) {
    if (violations.empty()) return "";
    // Three violations give the first one and " (and 2 more)"; a single one stands by itself.
    return violations.front() + (violations.size() > 1
                                     ? " (and " + std::to_string(violations.size() - 1) + " more)"
                                     : "");
}

// One line a violating crash state, and one a violating cut that has no
// state to show it, each linked to its story.
void ViolationList(HtmlWriter& page, const CampaignView& view) {
    page.Element("h3", "Violations");
    page.Open("ul", {{"class", "violations"}});
    // The list of states holds those with a sandbox fault too, and those reached by a cut during
    // recovery, so it can be longer than the violating marks on the axis suggest.
    for (const StateView& state : view.states) {
        page.Open("li");
        page.Element("a", state.label, {{"href", "#" + state.id}});
        page.Text(" (" + state.persisted + "; " + state.from +
                  "): " + Finding(state.run.violations));
        page.Close();
    }
    for (const CutView& cut : view.cuts) {
        // A cut that links to a state is covered by that state's line above, and a cut without a
        // link has nothing to report.
        if (cut.href != "#" + cut.id) continue;
        page.Open("li");
        page.Element("a", cut.label, {{"href", cut.href}});
        page.Text(": " + Finding(cut.violations));
        page.Close();
    }
    page.Close();
}

void StoryLines(HtmlWriter& page, const CutView& cut) {
    page.Open("ol", {{"class", "story"}});
    // Start numbers begin at 1. Without one there is no moment of failure to describe, so these
    // two lines are left out and the story begins with the starts after it.
    if (cut.start > 0) {
        page.Element("li",
                     "the power fails during start " + std::to_string(cut.start) + ": " + cut.what +
                         (cut.console.empty() ? "" : "; the console's last line: " + cut.console));
        page.Element("li", "right after the cut: record " + cut.record + "; images " +
                               ImagesText(cut.images));
    }
    for (const auto& line : cut.story) page.Element("li", line);
    page.Element("li", std::to_string(cut.startsToRecover) + " more starts; the end: " + cut.end);
    page.Close();
    for (const auto& v : cut.violations) {
        // Tests the beginning of the text alone. A fault already carries its own heading from
        // FillRecovery and must not be called a violation as well.
        const bool fault = v.rfind("SANDBOX FAULT", 0) == 0;
        page.Element("p", fault ? v : "VIOLATION: " + v, {{"class", "violation-text"}});
    }
}

void Story(HtmlWriter& page, const CutView& cut) {
    // The id is what the cut's own link on the axis and in the list of violations points at.
    page.Open("section", {{"class", "panel violation"}, {"id", cut.id}});
    page.Element("h3", "Power cut at " + cut.label);
    StoryLines(page, cut);
    page.Close();
}

void StateStory(HtmlWriter& page, const StateView& state) {
    // The id comes from StateId, as do the links to it from the axis.
    page.Open("section", {{"class", "panel violation crash-state"}, {"id", state.id}});
    page.Element("h3", "Crash state " + state.label);
    Facts(page, {{"Hash", state.hash},
                 {"From", state.from},
                 {"On the medium", state.persisted},
                 {"Reboot flag", state.rebootFlag}});
    page.Open("p");
    page.Text("Its eMMC, for inksim run --emmc IMAGE: ");
    page.Element("code", state.replay, {{"class", "replay"}});
    page.Close();
    StoryLines(page, state.run);
    page.Close();
}

}  // namespace

std::string CampaignPage(const CampaignView& view) {
    const std::string title = view.name.empty() ? "inksim cuts: " + view.title : view.name;
    HtmlWriter page(title, kStyle, kScript);
    // Counts cuts, not findings: a cut with three violations adds 1. Violations of the uncut run
    // are not in this number; they are listed on their own below.
    size_t violations = 0;
    for (const auto& cut : view.cuts) violations += cut.outcome == "violation" ? 1 : 0;
    PageHead(page, title,
             std::to_string(view.cuts.size()) + " cuts, " + std::to_string(violations) +
                 " with violations; " + view.uncut);
    page.Open("main");
    page.Open("section", {{"class", "panel"}});
    page.Open("div", {{"class", "run-head"}});
    page.Element("h2", "Campaign");
    // Follows the campaign's own verdict and not the count above, so the badge can say that
    // violations were found while the count of cuts with violations is 0.
    page.Element("span", view.clean ? "no violation" : "violations found",
                 {{"class", view.clean ? "verdict finished" : "verdict failed"}});
    page.Close();
    for (const auto& v : view.uncutViolations) {
        page.Element("p", "VIOLATION in the uncut run: " + v, {{"class", "why"}});
    }
    page.Element("h3", "What ran");
    Facts(page, view.identity, "facts identity");
    page.Element("h3", "Figures");
    Facts(page, view.figures, "facts figures");
    CutAxis(page, view);
    KindTable(page, view);
    // States alone are enough for the list, since one reached during recovery can fail although no
    // cut counts as a violation.
    if (!view.states.empty() || violations > 0) ViolationList(page, view);
    page.Close();
    for (const StateView& state : view.states) StateStory(page, state);
    for (const CutView& cut : view.cuts) {
        // Same test as in ViolationList, so a cut listed there has its story here and the link
        // finds its target.
        if (cut.href == "#" + cut.id) Story(page, cut);
    }
    return page.Finish();
}

}  // namespace inksim
