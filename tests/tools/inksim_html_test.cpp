// The HTML page's pieces: escaping in one place, the pictures' data URIs,
// the console marks that place the frames in a console, and a campaign's
// page read back from its DOM.
#include <gtest/gtest.h>

#include "fake_eink/fake_eink_log.h"
#include "tests/tools/PageDom.h"
#include "tools/inksim/Html.h"
#include "tools/inksim/HtmlReport.h"

namespace inksim {
namespace {

using inksim_test::Class;
using inksim_test::Dom;

// Compares small string functions with exact text, and parses whole campaign pages to query them
// with XPath. HundredCuts builds a campaign result by arithmetic on the cut number, and
// HundredCutsWithStates adds crash states to that same result, so the counts expected of the pages
// follow from those two loops. A result passes through CampaignViewOf and CampaignPage, and Dom
// reads the finished string back. Changing a modulus or a story line in a fixture shifts the
// expected counts further down.
const std::string kFffd = "\xEF\xBF\xBD";

// One replacement character stands for each bad byte, not for each bad sequence: the three-byte
// surrogate gives three, the four bytes past U+10FFFF give four. ESC and DEL are replaced as well,
// though they are valid UTF-8, while tab, CR and LF pass through.
TEST(EscapeHtml, MarkupQuotesAndBytesThatAreNotUtf8BecomeText) {
    const struct {
        std::string text, escaped;
    } rows[] = {
        {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
        {"\"a\" & b", "&quot;a&quot; &amp; b"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x96", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x96"},
        {"a\xFF\xFE.img", "a" + kFffd + kFffd + ".img"},
        {"\xC0\xAF", kFffd + kFffd},                          // overlong "/"
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // a surrogate
        {"\xE2\x82", kFffd + kFffd},                          // cut short
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // past U+10FFFF
        {"\x1B[31mred\x7F", kFffd + "[31mred" + kFffd},
        {"tab\there\r\nnext", "tab\there\r\nnext"},
    };
    for (const auto& row : rows) EXPECT_EQ(EscapeHtml(row.text), row.escaped) << row.text;
}

TEST(HtmlWriter, EscapesAttributesAndClosesWhatIsOpen) {
    // Open leaves an element waiting to be closed, while Element writes its end tag at once.
    // Finish therefore has div, section, body and html to close here, innermost first.
    HtmlWriter page("<title> & \"", "p{}", "");
    page.Open("section", {{"id", "\"><script>x</script>"}});
    page.Element("p", "1 < 2", {{"title", "it's"}});
    page.Open("div");
    const std::string html = page.Finish();
    EXPECT_NE(html.find("<title>&lt;title&gt; &amp; &quot;</title>"), std::string::npos) << html;
    EXPECT_NE(html.find("<section id=\"&quot;&gt;&lt;script&gt;x&lt;/script&gt;\">"
                        "<p title=\"it&#39;s\">1 &lt; 2</p><div></div></section></body></html>"),
              std::string::npos)
        << html;
    EXPECT_EQ(html.find("<script>"), std::string::npos) << "no script was asked for";
}

// Three bytes fill four base64 characters, so two bytes leave one = and one byte leaves two.
TEST(PngDataUri, IsBase64WithPadding) {
    EXPECT_EQ(PngDataUri("Man"), "data:image/png;base64,TWFu");
    EXPECT_EQ(PngDataUri("Ma"), "data:image/png;base64,TWE=");
    EXPECT_EQ(PngDataUri("M"), "data:image/png;base64,TQ==");
    // The explicit length keeps the NUL byte, at which a plain literal would end. The bits of FF
    // FE 00 split into 63, 63, 56 and 0, which are /, /, 4 and A in the standard alphabet.
    EXPECT_EQ(PngDataUri(std::string("\xFF\xFE\x00", 3)), "data:image/png;base64,//4A");
}

// However the console arrives in chunks, the marks come out and each says
// where its frame came; marks of another token, or half marks, stay text.
TEST(ConsoleMarks, ComeOutOfAConsoleCutAnywhere) {
    const std::string a = fake_eink::console_mark_text("t0k3n", 0);
    const std::string b = fake_eink::console_mark_text("t0k3n", 12);
    const std::string other = fake_eink::console_mark_text("other", 1);
    // Begins just like a mark of the right token, so text held back as a possible mark has to be
    // given out again.
    const std::string half = "\x1b[fake-eink t0k3n 7 and on";
    const std::string raw = "first line\n" + a + "second " + other + "\n" + half + "\n" + b + "end";
    const std::string clean = "first line\nsecond " + other + "\n" + half + "\nend";
    // Both ends are included, so one of the two chunks is empty in the first and the last round.
    // Each round needs a new parser, since marks and offsets build up over the calls.
    for (size_t cut = 0; cut <= raw.size(); ++cut) {
        fake_eink::ConsoleMarks marks("t0k3n");
        std::string out = marks.feed(raw.substr(0, cut));
        out += marks.feed(raw.substr(cut));
        out += marks.finish();
        EXPECT_EQ(out, clean) << "cut at " << cut;
        ASSERT_EQ(marks.marks().size(), 2u) << "cut at " << cut;
        EXPECT_EQ(marks.marks()[0].frame, 0u);
        // Offsets count in the cleaned text, not in the raw input: the first is 11, the length of
        // the line before it, and the second lies three characters before the end, where "end"
        // starts.
        EXPECT_EQ(marks.marks()[0].offset, std::string("first line\n").size());
        EXPECT_EQ(marks.marks()[1].frame, 12u);
        EXPECT_EQ(marks.marks()[1].offset, clean.size() - 3);
    }
}

// 100 cuts of a field update, every tenth with a violation and its story.
CampaignResult HundredCuts() {
    CampaignResult result;
    result.identity.package = {"/r/update.img", "ab12", 4096};
    result.identity.updater.sha256 = "cd34";
    result.reference.outcome.starts = 2;
    result.reference.outcome.powerEvents = 500;
    // Cut i stands at write 5i, so the writes run from 5 to 500. Counting from 1 matters for the
    // totals: 33 multiples of three give torn images and ten multiples of ten give violations,
    // where 0 to 99 would give 34 torn cuts.
    for (int i = 1; i <= 100; ++i) {
        CutOutcome cut;
        cut.plan = {PowerCutPlan::Kind::Write, i * 5, 0};
        cut.happened = true;
        cut.cutStart = i < 30 ? 1 : 2;
        cut.what = "device write " + std::to_string(i * 5) +
                   " of the run (512 bytes at byte 22528 of /dev/mmcblk0p2, by updater)";
        cut.doing = "offset = " + std::to_string(i * 4096);
        cut.startsToRecover = 1;
        cut.endAsUncut = true;
        for (const char* kind : {"boot", "hard", "oem", "rckn", "rcfs", "kn", "logo", "fs"}) {
            cut.imagesAfterCut.push_back(
                {kind, i % 3 == 0 ? ImageOutcome::Torn : ImageOutcome::Whole});
        }
        // These two lines become two of the five list items that the page tests count in a
        // violation's story.
        cut.startStory = {"start 1: power cut, no reboot, LED 5, reboot flag 1; record ...",
                          "start 2: exit 1, reboot, LED 5, reboot flag 0; record ..."};
        if (i % 10 == 0) {
            cut.violations = {"after start 2: the version record names kn 2, whose image is torn"};
        }
        result.cuts.push_back(cut);
    }
    return result;
}

TEST(CampaignPage, ShowsEveryCutAndLinksEachViolationToItsStory) {
    CutSetup setup;
    // Holds markup and differs from the path in the result's identity, so the checks below can
    // tell the heading, which shows this name, from the identity block, which shows the other.
    setup.package = "/tmp/<b>update.img";
    const std::string html = CampaignPage(CampaignViewOf(setup, HundredCuts()));
    EXPECT_LT(html.size(), 1u << 20);
    const Dom dom(html);
    EXPECT_EQ(dom.Count("//div[" + Class("axis") + "]/a[" + Class("cut") + "]"), 100u);
    const auto links = dom.Texts("//a[" + Class("violation") + "]/@href");
    ASSERT_EQ(links.size(), 10u);
    // The list repeats the targets of the axis links in the same order.
    EXPECT_EQ(dom.Texts("//ul[" + Class("violations") + "]/li/a/@href"), links);
    for (const auto& link : links) {
        const std::string id = link.substr(1);
        EXPECT_EQ(dom.Count("//section[@id='" + id + "' and " + Class("violation") + "]"), 1u)
            << link;
        // The cut, right after it, a line a start, the end.
        EXPECT_EQ(dom.Count("//section[@id='" + id + "']//ol/li"), 5u) << link;
    }
    // One row for each of the eight kinds and no header row. Each kind is torn in the same 33
    // cuts, which makes 264 torn cells.
    EXPECT_EQ(dom.Count("//table[" + Class("kinds") + "]//tr"), 8u);
    EXPECT_EQ(dom.Count("//table[" + Class("kinds") + "]//td[" + Class("torn") + "]"), 8u * 33);
    // An unescaped name would have been parsed into a b element. The heading's text is read after
    // parsing, so there the angle brackets are back.
    EXPECT_EQ(dom.Count("//b"), 0u) << "the package's name is text";
    EXPECT_NE(dom.Text("//h1").find("/tmp/<b>update.img"), std::string::npos);
    // What the campaign ran, as its report names it.
    const std::string facts = dom.Text("//*[" + Class("identity") + "]");
    EXPECT_NE(facts.find("/r/update.img, sha256 ab12, 4096 bytes"), std::string::npos) << facts;
    EXPECT_NE(facts.find("sha256 cd34"), std::string::npos) << facts;
}

// The same cuts with crash states replayed from the record: each cut leads
// to its "lost" state and to one with a write alone persisted; with
// `violations` the alone state of every tenth cut breaks the record, and a
// cut during the recovery of the last of them does too.
CampaignResult HundredCutsWithStates(bool violations) {
    CampaignResult result = HundredCuts();
    result.replayed = true;
    result.states = ParseStates("bounded");
    result.depth = 2;
    result.maxStatesReached = true;
    result.recoveries = 150;
    result.memoised = 50;
    result.seconds = 12.5;
    result.jobs = 4;
    result.command = {"cuts",   "--package", "/tmp/<b>update.img", "--emmc", "installed it's.img",
                      "--seed", "3"};
    for (CutOutcome& cut : result.cuts) {
        const int64_t write = cut.plan.write;
        // Writes are multiples of five, so a multiple of 50 is every tenth cut, the same ones that
        // HundredCuts marks.
        const bool breaks = violations && write % 50 == 0;
        // Has to come before the states are made, as each copies the cut into its recovery.
        // Findings left from HundredCuts would otherwise reach the states of every tenth cut, in
        // the clean variant too.
        cut.violations.clear();
        for (const char* kind : {"lost", "alone"}) {
            StateOutcome state;
            // Numbered from the list's length before the push, so cut i owns S(2i-1), lost, and
            // S(2i), alone: the first cut has S1 and S2, the last S199 and S200.
            state.label = state.replayLabel = "S" + std::to_string(result.distinct.size() + 1);
            state.hash = "h" + std::to_string(result.distinct.size() * 7919);
            state.firstCut = write;
            state.kind = kind;
            state.persisted = std::string(kind) == "lost"
                                  ? "every unflushed write lost"
                                  : "write " + std::to_string(write - 1) + " persisted";
            state.cuts = 1;
            state.rebootFlag = "1";
            state.recovery = cut;
            if (breaks && state.kind == "alone") {
                state.recovery.violations = {
                    "right after the cut: the version record names kn 2, whose image is torn"};
                cut.violations.push_back(state.label + " (alone: " + state.persisted +
                                         "): " + state.recovery.violations.front());
            }
            cut.crashStates.push_back({state.label, state.kind, state.persisted});
            result.distinct.push_back(state);
            ++result.crashStates;
        }
    }
    // The last distinct state is S200, the alone one of write 500. Its copy becomes S200.1 with
    // S200 as parent and keeps the violation if there is one. It goes to duringRecovery, so the
    // distinct count stays at 200.
    StateOutcome again = result.distinct.back();
    again.label = again.replayLabel = again.label + ".1";
    again.parent = result.distinct.back().label;
    again.firstCut = 4;
    if (!violations) again.recovery.violations.clear();
    result.duringRecovery.push_back(again);
    return result;
}

TEST(CampaignPage, ShowsTheCrashStatesAndASectionForEachThatViolates) {
    CutSetup setup;
    setup.package = "/tmp/<b>update.img";
    const struct {
        const char* name;
        bool violations;
        // Eleven sections are the alone states of the ten violating cuts plus S200.1, which adds a
        // section but no violating cut.
        size_t violatingCuts, sections;  // the states during recovery among the sections
    } rows[] = {
        {"violations", true, 10, 11},
        {"clean", false, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string html =
            CampaignPage(CampaignViewOf(setup, HundredCutsWithStates(row.violations)));
        EXPECT_LT(html.size(), 1u << 20);
        const Dom dom(html);
        const std::string figures = "//dl[" + Class("figures") + "]";
        EXPECT_EQ(dom.Texts(figures + "/dt"),
                  (std::vector<std::string>{"Cuts", "States (--states)", "Crash states",
                                            "Distinct states", "Recoveries run", "Memoised", "Time",
                                            "Depth (--depth)", "--max-states"}));
        EXPECT_EQ(dom.Text(figures + "/dt[.='Cuts']/following-sibling::dd[1]"), "100");
        EXPECT_EQ(dom.Text(figures + "/dt[.='Crash states']/following-sibling::dd[1]"),
                  "200 over all cuts");
        EXPECT_EQ(dom.Text(figures + "/dt[.='Distinct states']/following-sibling::dd[1]"), "200");
        // With position 0, rfind can match only at the start, which makes this a prefix test and
        // leaves the words after the number free.
        EXPECT_EQ(dom.Text(figures + "/dt[.='Memoised']/following-sibling::dd[1]").rfind("50 ", 0),
                  0u);
        EXPECT_EQ(dom.Text(figures + "/dt[.='--max-states']/following-sibling::dd[1]"),
                  "stopped the exploration");
        EXPECT_EQ(
            dom.Text(figures + "/dt[.='Depth (--depth)']/following-sibling::dd[1]").rfind("2: ", 0),
            0u);
        const std::string axis = "//div[" + Class("axis") + "]/a[" + Class("cut") + "]";
        EXPECT_EQ(dom.Count(axis), 100u);
        // Write 5 is no multiple of 50, so the first cut reads clean in both rows.
        EXPECT_EQ(dom.Text(axis + "[1]/@title"), "write 5: clean; crash states S1 lost, S2 alone");
        // Each violating cut links to the section of its violating state.
        const auto links = dom.Texts(axis + "[" + Class("violation") + "]/@href");
        EXPECT_EQ(links.size(), row.violatingCuts);
        // Clean cuts stay on the axis but carry no link.
        EXPECT_EQ(dom.Count(axis + "[@href]"), row.violatingCuts);
        const std::string sections = "//section[" + Class("crash-state") + "]";
        EXPECT_EQ(dom.Count(sections), row.sections);
        EXPECT_EQ(dom.Count("//ul[" + Class("violations") + "]/li"), row.sections);
        for (const auto& link : links) {
            const std::string section =
                "//section[@id='" + link.substr(1) + "' and " + Class("crash-state") + "]";
            ASSERT_EQ(dom.Count(section), 1u) << link;
            EXPECT_EQ(dom.Count("//ul[" + Class("violations") + "]/li/a[@href='" + link + "']"), 1u)
                << link;
            // The sizeof counts the literal's closing NUL, so 12 characters go: the 11 of the
            // words and the one after them. "Crash state S20" leaves S20.
            const std::string label = dom.Text(section + "/h3").substr(sizeof "Crash state");
            // This is result.command quoted for a shell, with the replay options added. The
            // apostrophe in the image name closes the single quotes, is escaped by itself and
            // opens them again, while plain words such as --seed stay bare.
            EXPECT_EQ(dom.Text(section + "//code[" + Class("replay") + "]"),
                      "inksim cuts --package '/tmp/<b>update.img' --emmc 'installed it'\\''s.img' "
                      "--seed 3 --replay " +
                          label + " --emmc-out IMAGE")
                << link;
            EXPECT_EQ(dom.Text(section + "//dt[.='Hash']/following-sibling::dd[1]").rfind("h", 0),
                      0u);
            EXPECT_NE(dom.Text(section + "//dt[.='On the medium']/following-sibling::dd[1]")
                          .find("alone: write "),
                      std::string::npos);
            // The cut, right after it, a line a start, the end; then the finding.
            EXPECT_EQ(dom.Count(section + "//ol/li"), 5u) << link;
            EXPECT_EQ(dom.Count(section + "/p[" + Class("violation-text") + "]"), 1u) << link;
        }
        // Holds only for the first row, 11 against 10. The state is looked up by its id, where the
        // dot of S200.1 is a dash, and its code text sends the reader to the parent instead of
        // giving a direct replay command.
        if (row.sections > row.violatingCuts) {
            EXPECT_NE(
                dom.Text("//section[@id='state-S200-1']//code").find("replay its parent S200"),
                std::string::npos);
        }
        // In the first row the cuts do hold violation texts of their own, yet with crash states
        // present they get no section for them.
        EXPECT_EQ(dom.Count("//section[" + Class("violation") + " and not(" + Class("crash-state") +
                            ")]"),
                  0u)
            << "a cut's findings are its states'";
        EXPECT_EQ(dom.Count("//b"), 0u) << "the package's name is text";
    }
}

}  // namespace
}  // namespace inksim
