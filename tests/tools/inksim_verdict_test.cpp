// How inksim judges a run (finished as an update finishes, or why not), the
// report as JSON and JUnit XML, and the checks of the command line's files
// and values before a board is laid out.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>

#include <algorithm>

#include "tests/tools/ToolTestSupport.h"
#include "tools/inksim/ArgumentChecks.h"
#include "tools/inksim/Files.h"
#include "tools/inksim/InksimError.h"
#include "tools/inksim/Junit.h"
#include "tools/inksim/Readers.h"
#include "tools/inksim/Report.h"
#include "tools/inksim/ReportJson.h"
#include "tools/inksim/Subprocess.h"
#include "tools/inksim/Verdict.h"

namespace inksim {
namespace {

// Fills run records by hand, without running an updater, and checks what the verdict, the text
// report, the JSON and the JUnit XML make of them. Start and Killed build single starts, RunOf and
// RefusalExpected wrap them into runs, and ReportedRun is the run that the JSON and JUnit tests
// share. The XML is checked twice, by xmllint against the schema and by reading its attributes
// with libxml2. The last tests call the command line's checks on real files in a temporary folder
// and compare the messages.
const BackendCapabilities& Sandbox() {
    return *SandboxReaders().capabilities;
}
// Used where the capabilities decide the result: with these an eMMC image must have a size that is
// a power of two.
const BackendCapabilities& Board() {
    return *EmulatedBoardReaders().capabilities;
}

// The text that marks an update as having come to its end. The rows put other output before it, so
// it has to be found inside a longer transcript.
const char kEndBanner[] =
    "----------------------------------------------\n\n"
    "------               The End         ---------\n\n"
    "----------------------------------------------\n";
// Blank lines and a second row of marks surround the one line with words, so the tests can see
// that just this line is quoted as the error.
const char kDataNotSame[] = "\n\n!!!!!!!!!  ERROR : data not same !!!!!\n\n!!!!!!!!!!!!!!!!!!\n\n";

// Builds a start that ended by itself. The transcript begins with a line of its own, so the
// console text given here never stands at the very start. The flag may be empty but not null,
// since it is made into a std::string.
StartRecord Start(int number, bool rebooted, const char* flag, const std::string& console) {
    StartRecord start;
    start.number = number;
    // 0 for a reboot with the flag at "1", otherwise 1. A finished field update therefore has exit
    // status 1 here, and the rows that pass with it show that the verdict does not rest on the
    // status.
    start.result.ending.exitStatus = rebooted && std::string(flag) == "1" ? 0 : 1;
    start.result.ending.rebooted = rebooted;
    start.result.ending.rebootFlag = flag;
    start.result.ending.ledLevel = "5";
    start.result.transcript = "factoryMode : 0\n" + console;
    return start;
}

// Sets signal 9 in both cases and marks the time limit on top, so a timed-out start carries both
// marks. The reports have to look at the time limit first.
StartRecord Killed(int number, bool timedOut) {
    StartRecord start = Start(number, false, "1", "");
    start.result.ending.exitStatus = -1;
    start.result.ending.signalled = true;
    start.result.ending.signal = 9;
    start.result.ending.timedOut = timedOut;
    return start;
}

// Zero boots means that the reboot flag governed the run. No start has changes unless a test adds
// them, so such a run counts as having written nothing, which fails it only when writes are
// expected.
RunRecord RunOf(std::vector<StartRecord> starts, int boots = 0) {
    RunRecord run;
    run.settings.title = "field update";
    run.settings.args = {"0", "/mnt/updatesd/update.img"};
    run.settings.boots = boots;
    run.starts = std::move(starts);
    return run;
}

// Turns the judgement round: a refusal by the updater is now the good end, and a completed update
// is the failure.
RunRecord RefusalExpected(std::vector<StartRecord> starts) {
    RunRecord run = RunOf(std::move(starts));
    run.settings.expect = RunExpectation::Refused;
    return run;
}

// The same console text is an error under RunOf and the wanted result under RefusalExpected.
const char kRefused[] =
    "package refused: signature of key BB330C77DC250E91 does not match /mnt/updatesd/u.img\n";

// Exactly as many starts as the flag policy allows, each asking for one more. The expected reason
// spells out the number 8, so a new cap needs that text changed too.
std::vector<StartRecord> FlagCapStarts() {
    std::vector<StartRecord> starts;
    for (int i = 1; i <= kFlagPolicyStartCap; ++i) starts.push_back(Start(i, true, "1", ""));
    return starts;
}

TEST(JudgeRun, FinishedOnlyWhenTheLastStartShowsTheEndBannerAndNoStartFailed) {
    // Carries number 1 and exit status 0, and has to stand first in a run, since the reasons name
    // starts by their number.
    const StartRecord midUpdate = Start(1, true, "1", "Updating Version...\n");
    // An error line outweighs the banner: the run whose image overran its place is not finished,
    // although its last start shows the end. Several rows hold just the beginning of the reason,
    // so text after that part may change freely.
    const struct {
        const char* what;
        RunRecord run;
        const char* why;  // "" finished; else a part of the reason
    } cases[] = {
        {"field update through its mid-update reboot",
         RunOf({midUpdate, Start(2, true, "0", kEndBanner)}), ""},
        {"factory install in one start", RunOf({Start(1, false, "0", kEndBanner)}), ""},
        {"--boots 3: the second pass again, ended by the banner",
         RunOf({midUpdate, Start(2, true, "0", kEndBanner), Start(3, true, "0", kEndBanner)}, 3),
         ""},
        {"an image overran its place: the banner came all the same",
         RunOf({midUpdate, Start(2, true, "0", std::string(kDataNotSame) + kEndBanner)}),
         "start 2 shows an error of the updater: \"!!!!!!!!!  ERROR : data not same !!!!!\""},
        {"the package was forgotten: the updater's usage line",
         RunOf({Start(1, false, "", "usage: updater FACTORY_MODE UPDATE_FILE\n")}),
         "start 1 shows an error of the updater: \"usage: updater FACTORY_MODE UPDATE_FILE\""},
        {"a bad package",
         RunOf({Start(1, true, "0", "bad package: extraSize = -4, index stops here\n")}),
         "start 1 shows an error of the updater: \"bad package: "},
        {"killed at the time limit", RunOf({midUpdate, Killed(2, true)}),
         "start 2 was killed at the time limit"},
        {"killed by a signal", RunOf({Killed(1, false)}), "start 1 was killed by signal 9"},
        {"the start limit of the reboot flag", RunOf(FlagCapStarts()),
         "the limit of 8 starts ended the run: start 8 rebooted with the reboot flag at 1, and "
         "the reader would go on rebooting"},
        {"--boots 1 ends at the mid-update reboot", RunOf({midUpdate}, 1),
         "--boots 1 ended the run: start 1 rebooted with the reboot flag at 1"},
        {"a missing package: a reboot and no banner", RunOf({Start(1, true, "0", "")}),
         "the last start (1, exit 1, reboot, LED 5, reboot flag 0) shows no end banner"},
        {"the voltage-adjust marker stops the start", RunOf({Start(1, false, "0", "")}),
         "shows no end banner: the update did not finish"},
        {"no start", RunOf({}), "no start ran"},
        {"a keyed updater refused the package", RunOf({Start(1, false, "0", kRefused)}),
         "start 1 shows an error of the updater: \"package refused: signature of key "},
        {"the demo's changed package, refused as it should be",
         RefusalExpected({Start(1, false, "0", kRefused)}), ""},
        {"the demo's changed package, taken", RefusalExpected({Start(1, false, "0", kEndBanner)}),
         "the package was not refused as it should be (exit 1, no reboot, LED 5, reboot flag 0)"},
    };
    for (const auto& c : cases) {
        const Verdict verdict = JudgeRun(c.run);
        // An empty reason in the row stands for a finished run, so one field gives both
        // expectations.
        EXPECT_EQ(verdict.finished, std::string(c.why).empty()) << c.what << ": " << verdict.why;
        // Holds because none of these runs asks for writes; with that setting a finished run can
        // still fail.
        EXPECT_EQ(verdict.passed, verdict.finished) << c.what;
        // An empty text is found in any string, so for the finished rows this line proves nothing
        // and the check of finished above carries them.
        EXPECT_NE(verdict.why.find(c.why), std::string::npos) << c.what << ": " << verdict.why;
        // The reason must stay on one line even where it quotes a console that has several.
        EXPECT_EQ(verdict.why.find('\n'), std::string::npos) << c.what;
    }
}

// One byte is enough, because the rule looks at which place changed and not at how much.
PlaceChange ChangeOf(const char* place) {
    PlaceChange change;
    change.place.name = place;
    change.changedBytes = 1;
    return change;
}

// A run that ended as designed without writing is finished, and says so; a
// CI gate that wants writes (--expect-writes) fails it.
TEST(JudgeRun, SaysWhenARunWroteNothing) {
    // A change of the version record alone counts as a write only when a version in it differs.
    // The blank eMMC whose empty record was laid out has a changed place but the version still at
    // 0, so nothing was written; with the version going from 0 to 2 the same change is a write.
    const struct {
        const char* what;
        std::vector<PlaceChange> changes;
        int recordVersionAfter;  // of the first kind; 0 as before
        bool expectWrites;
        bool nothingWritten, passed;
        const char* verdictLine;
    } cases[] = {
        {"an image written",
         {ChangeOf("kernel"), ChangeOf("version record")},
         2,
         true,
         false,
         true,
         "verdict: finished\n"},
        {"no change at all", {}, 0, false, true, true, "verdict: finished, nothing written\n"},
        {"no change, writes expected",
         {},
         0,
         true,
         true,
         false,
         "verdict: finished, nothing written\n"},
        {"a blank eMMC's empty record laid out",
         {ChangeOf("version record")},
         0,
         true,
         true,
         false,
         "verdict: finished, nothing written\n"},
        {"the record alone names a new version",
         {ChangeOf("version record")},
         2,
         true,
         false,
         true,
         "verdict: finished\n"},
    };
    // The version before the run is left at its default of 0, so the value set afterwards is the
    // whole difference.
    for (const auto& c : cases) {
        StartRecord start = Start(1, false, "0", kEndBanner);
        start.changes = c.changes;
        RunRecord run = RunOf({start});
        run.settings.expectWrites = c.expectWrites;
        run.after.block.versions[0] = c.recordVersionAfter;
        const Verdict verdict = JudgeRun(run);
        // Stays true in every row: a run without writes is finished, and the wish for writes
        // touches only passed and the reason.
        EXPECT_TRUE(verdict.finished) << c.what;
        EXPECT_EQ(verdict.nothingWritten, c.nothingWritten) << c.what;
        EXPECT_EQ(verdict.passed, c.passed) << c.what;
        EXPECT_EQ(verdict.why, c.passed ? ""
                                        : "finished, nothing written; --expect-writes asks "
                                          "for writes")
            << c.what;
        // The line end belongs to the text searched for. Without it "verdict: finished" would also
        // be found in "verdict: finished, nothing written".
        const std::string report = FormatReport(run);
        EXPECT_NE(report.find(c.verdictLine), std::string::npos) << c.what << "\n" << report;
    }
}

// What the page says each start's ending means; a start that its reboot
// ended has no exit status of its own.
TEST(StartMeaning, SaysWhatEachEndingMeansForTheStart) {
    // Takes the exit status away again and marks the reboot as what ended the start. The first two
    // rows then differ in nothing else and must get the same meaning.
    const auto endedByReboot = [](const char* flag, const std::string& console) {
        StartRecord start = Start(1, true, flag, console);
        start.result.ending.exitStatus = -1;
        start.result.ending.endedByReboot = true;
        return start;
    };
    // The flag tells the mid-update reboot ("1") from a closing one ("0"). For a closing reboot
    // the console decides whether it was a normal end or followed a failure.
    const struct {
        const char* name;
        StartRecord start;
        const char* meaning;
    } rows[] = {
        {"mid-update reboot, exited", Start(1, true, "1", "Updating Version...\n"),
         "the mid-update reboot: the first pass is written"},
        {"mid-update reboot, ended by it", endedByReboot("1", "Updating Version...\n"),
         "the mid-update reboot: the first pass is written"},
        {"end banner, ended by its reboot", endedByReboot("0", kEndBanner),
         "the normal end of a field update: the end banner, then the reboot into the system"},
        {"failure, then its reboot", endedByReboot("0", kDataNotSame),
         "a reboot after the updater's failure line"},
        {"killed", Killed(1, true), "killed by inksim at the time limit"},
    };
    RunSettings settings;
    // The first argument is the factory mode. It is 0 here, which is why the banner row is called
    // the end of a field update.
    settings.args = {"0", "/mnt/updatesd/update.img"};
    for (const auto& row : rows) {
        // rfind with position 0 tests whether the text begins with the meaning; more words may
        // follow it.
        EXPECT_EQ(StartMeaning(row.start, settings).rfind(row.meaning, 0), 0u)
            << row.name << ": " << StartMeaning(row.start, settings);
    }
}

TEST(ErrorTexts, AreWholeLinesOfTheUpdater) {
    // A message is given back whole, without its line end, whatever blank lines stand around it.
    // The rows that expect "" hold words that look like errors: "usage:" counts at the start of a
    // line, not inside one, and a skipped setting or an unchanged file system is normal output.
    const struct {
        const char* console;
        const char* error;
    } cases[] = {
        {kDataNotSame, "!!!!!!!!!  ERROR : data not same !!!!!"},
        {"open /dev/mmcblk0 failed !\n", "open /dev/mmcblk0 failed !"},
        {"bad size -3 for kernel; nothing written\n", "bad size -3 for kernel; nothing written"},
        {"run mkdosfs error\n", "run mkdosfs error"},
        {"Not written (old versions kept): kernel, file system\n",
         "Not written (old versions kept): kernel, file system"},
        {"4194304 bytes from byte 0 run past the end of /dev/mmcblk0p2 at 3141632; nothing "
         "written\n",
         "4194304 bytes from byte 0 run past the end of /dev/mmcblk0p2 at 3141632; nothing "
         "written"},
        {"over flow\n", "over flow"},
        {"update-wf not run: wf_wbf=/x names a file outside /mnt/updatesd\n",
         "update-wf not run: wf_wbf=/x names a file outside /mnt/updatesd"},
        // Texts of a run that goes well.
        {"No data or RecFileSystem isnt changed,dont update.\n", ""},
        {"wfconf.ini: skipped wf_x, it would change how every later command runs\n", ""},
        {"mkdosfs 4.2 (2021-01-31)\nupdate boot success !\n", ""},
        {"the usage: of words inside a line\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(FirstErrorText(c.console), c.error) << c.console;
}

// A run whose first start rebooted, and whose second wrote a frame with a
// name outside ASCII and a console with a control byte and a stray byte.
RunRecord ReportedRun() {
    // Holds an error and the end banner at once, so the reports have to show both facts for the
    // same start. Each hex escape is followed by a space, which ends it.
    StartRecord second = Start(2, true, "0", std::string("\x01 \xff ") + kDataNotSame + kEndBanner);
    second.result.toolCalls = {"update-wf /mnt/updatesd/demo.wbf /mnt/updatesd/demo.info",
                               "reboot"};
    second.result.refreshes = 3;
    // The two escaped bytes are one letter in UTF-8. The "s" behind them is no hex digit, so it
    // does not become part of the escape.
    second.pngs = {"/tmp/fram\xc3\xa9s/start2-001.png"};
    PlaceChange change;
    // Offset 512 and length 1024 are sectors 1 and 2, as the text beside them says; 7 of those
    // 1024 bytes count as changed.
    change.place = {"boot", "/b/emmc.img", 512, 1024, "sectors 1-2"};
    change.changedBytes = 7;
    second.changes = {change};
    RunRecord run = RunOf({Start(1, true, "1", ""), second});
    // Only the state after the run is marked as read. The state before it stays unread, and the
    // JSON test expects to see that difference.
    run.after.read = true;
    run.after.block.hasInfo = true;
    run.after.block.versions[0] = 2;
    return run;
}

// Both tools write their keys in camelCase: no "_" in any key.
void ExpectCamelCaseKeys(const tools::Json& json) {
    // Walks the whole tree: array items here, the values of objects below. Anything else ends the
    // descent, as it has no keys.
    if (json.is_array()) {
        for (const auto& item : json) ExpectCamelCaseKeys(item);
    }
    if (!json.is_object()) return;
    for (const auto& [key, value] : json.items()) {
        // The "$" would fail the check for a lower-case first letter, so this key is passed over
        // together with its value.
        if (key == "$schema") continue;  // JSON Schema's own name
        EXPECT_EQ(key.find('_'), std::string::npos) << key;
        // islower is undefined for negative values, and a char from a UTF-8 name can be negative,
        // hence the cast.
        EXPECT_TRUE(islower(static_cast<unsigned char>(key[0]))) << key;
        ExpectCamelCaseKeys(value);
    }
}

TEST(ReportJson, HoldsEachStartAndTheRunsVerdict) {
    const RunRecord run = ReportedRun();
    Kept kept;
    // The path is filled in but the mark that the board was kept is not, and the report must go by
    // the mark.
    kept.board = "/tmp/inksim-board.x";
    kept.emmcImage = "/tmp/e.img";
    const ReportHead head{{"inksim", "0.1", "abc", 1767225600}, "run", ""};
    const std::string text = tools::DumpJson(ReportJson(head, {run}, kept));
    // Parses the dumped text instead of using the object, so the checks see what a reader of the
    // file would see.
    const tools::Json json = tools::Json::parse(text);
    // In sorted order "$schema" would come first, so this holds only while the JSON type keeps the
    // order in which keys were added.
    EXPECT_EQ(json.begin().key(), "formatVersion");
    EXPECT_EQ(json["formatVersion"], 1);
    EXPECT_EQ(json["$schema"], "file:///usr/share/inkflash/schemas/inksim-run.schema.json");
    EXPECT_EQ(json["tool"]["name"], "inksim");
    EXPECT_EQ(json["startedAt"], "2026-01-01T00:00:00Z");
    ExpectCamelCaseKeys(json);
    // The second start shows an error line, which fails the run although its banner came.
    EXPECT_EQ(json["finished"], false);
    EXPECT_EQ(json["kept"]["boardKept"], false);
    EXPECT_EQ(json["kept"]["emmcImage"], "/tmp/e.img");
    const tools::Json& r = json["runs"][0];
    EXPECT_EQ(r["title"], "field update");
    EXPECT_EQ(r["updaterArgs"], (std::vector<std::string>{"0", "/mnt/updatesd/update.img"}));
    // Not readable before the run, present after it: the report keeps an eMMC that could not be
    // read apart from one without a version record.
    EXPECT_EQ(r["versionsBefore"]["readable"], false);
    EXPECT_EQ(r["versionsAfter"]["present"], true);
    EXPECT_EQ(r["versionsAfter"]["versions"]["boot"], 2);
    EXPECT_EQ(r["verdict"]["finished"], false);
    EXPECT_EQ(r["verdict"]["why"], JudgeRun(run).why);
    ASSERT_EQ(r["starts"].size(), 2u);
    const tools::Json& first = r["starts"][0];
    EXPECT_EQ(first["ending"], "exit");
    EXPECT_EQ(first["exitStatus"], 0);
    EXPECT_EQ(first["rebooted"], true);
    // Numbers, as in inkpkg plan's JSON.
    EXPECT_EQ(first["rebootFlag"], 1);
    EXPECT_EQ(first["led"], 5);
    EXPECT_EQ(first["endBanner"], false);
    // Null, not an empty text, when a start has no problem.
    EXPECT_TRUE(first["problem"].is_null());
    const tools::Json& second = r["starts"][1];
    EXPECT_EQ(second["tools"][1], "reboot");
    EXPECT_EQ(second["refreshes"], 3);
    EXPECT_EQ(second["changes"][0]["place"], "boot");
    EXPECT_EQ(second["changes"][0]["changedBytes"], 7);
    EXPECT_EQ(second["changes"][0]["offset"], 512);
    EXPECT_EQ(second["endBanner"], true);
    // Stands beside endBanner being true: neither of the two hides the other.
    EXPECT_EQ(second["errorText"], "!!!!!!!!!  ERROR : data not same !!!!!");
    // The name is written as UTF-8, not as escapes of its bytes.
    EXPECT_EQ(second["frames"][0], "/tmp/fram\xc3\xa9s/start2-001.png");
    // Has to look at the raw text, since an escaped letter would parse back into the same bytes
    // and pass the check above.
    EXPECT_NE(text.find("fram\xc3\xa9s"), std::string::npos);
}

TEST(ReportJson, KillsAreNotExitStatuses) {
    // One kill at the time limit and one by a signal, so each ending is seen with its own word.
    const nlohmann::json json = RunJson(RunOf({Killed(1, true), Killed(2, false)}));
    // The JUnit file's words for the same endings.
    EXPECT_EQ(json["starts"][0]["ending"], "time-limit");
    EXPECT_EQ(json["starts"][0]["problemType"], "time-limit");
    EXPECT_TRUE(json["starts"][0]["exitStatus"].is_null());
    // The record does hold signal 9. It is left out because the time limit already explains the
    // kill; the second start, killed without one, reports it.
    EXPECT_TRUE(json["starts"][0]["signal"].is_null());
    EXPECT_EQ(json["starts"][1]["ending"], "killed");
    EXPECT_EQ(json["starts"][1]["problemType"], "killed");
    EXPECT_EQ(json["starts"][1]["signal"], 9);
}

// Collects one attribute from every element of the given name, among the node, its later siblings
// and all their descendants, in document order. An element without the attribute adds "", so
// positions in the result match the elements, and two calls for the same element can be read side
// by side.
std::vector<std::string> Attributes(xmlNode* node, const char* element, const char* name) {
    std::vector<std::string> values;
    for (xmlNode* n = node; n != nullptr; n = n->next) {
        // Text and comment nodes lie between the elements and carry no attributes to ask for.
        if (n->type != XML_ELEMENT_NODE) continue;
        if (std::string(reinterpret_cast<const char*>(n->name)) == element) {
            xmlChar* value = xmlGetProp(n, reinterpret_cast<const xmlChar*>(name));
            values.push_back(value == nullptr ? "" : reinterpret_cast<const char*>(value));
            // xmlGetProp returns a copy that belongs to the caller. It is freed after the vector
            // has taken its own string.
            xmlFree(value);
        }
        const std::vector<std::string> inner = Attributes(n->children, element, name);
        values.insert(values.end(), inner.begin(), inner.end());
    }
    return values;
}

// xmllint's verdict on `xml` against the common JUnit schema; "" valid.
std::string SchemaProblems(const std::string& xml) {
    // The folder must outlive the call of xmllint, which reads the XML from a file. It is removed
    // when the function returns.
    inkflash::test::TempDir dir;
    WriteFile(dir / "junit.xml", xml);
    const SubprocessResult check =
        RunSubprocess({"xmllint", "--noout", "--schema", JUNIT_XSD, dir / "junit.xml"});
    return check.Succeeded() ? "" : check.output;
}

TEST(Junit, ACasePerStartAndOneForTheVerdictInTheCommonSchema) {
    // Adds times, a package and file identities to the shared run. The second run gets none of
    // these, so the XML also has to satisfy the schema when they are missing.
    RunRecord field = ReportedRun();
    field.began = 1767225600;  // 2026-01-01T00:00:00
    field.seconds = 12.5;
    field.starts[1].seconds = 7.25;
    // The folder part must not reach the suite's name, which ends in "update.img".
    field.settings.packageFile = "/tmp/releases/update.img";
    field.identity.known = true;
    field.identity.package = {"/tmp/releases/update.img", "ab12", 4096};
    // Has no path, so the emmc properties rest on the hash and the size alone.
    field.identity.emmc = {"", "cd34", 1 << 20};
    field.identity.updaterBuild = "Jan  4 2027.09:39:21";
    RunRecord factory = RunOf({Start(1, false, "0", kEndBanner)});
    factory.settings.title = "factory install";
    const ReportHead head{{"inksim", "0.1", "abc", 1767225600}, "demo", ""};
    const std::string xml = JunitXml(head, {field, factory});
    EXPECT_EQ(SchemaProblems(xml), "") << xml;
    // The document belongs to the test and is freed at its end. Nothing may be fetched over the
    // network while parsing.
    xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "junit.xml", nullptr,
                                XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr) << xml;
    xmlNode* root = xmlDocGetRootElement(doc);
    // The package's base name tells the suites of two packages apart.
    EXPECT_EQ(Attributes(root, "testsuite", "name"),
              (std::vector<std::string>{"inksim demo: field update of update.img",
                                        "inksim demo: factory install"}));
    const std::vector<std::string> names = Attributes(root, "property", "name");
    const std::vector<std::string> values = Attributes(root, "property", "value");
    // Returns the first property of that name. The field update's suite comes first in the
    // document, so its values are the ones found. "(none)" keeps a missing property apart from one
    // with an empty value.
    auto property = [&](const std::string& name) {
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == name) return values[i];
        }
        return std::string("(none)");
    };
    EXPECT_EQ(property("tool.version"), "0.1");
    EXPECT_EQ(property("startedAt"), "2026-01-01T00:00:00Z");
    EXPECT_EQ(property("package.sha256"), "ab12");
    EXPECT_EQ(property("package.size"), "4096");
    EXPECT_EQ(property("emmc.sha256"), "cd34");
    EXPECT_EQ(property("updater.build"), "Jan  4 2027.09:39:21");
    // The field update fails twice, once for its second start and once for the verdict. Its first
    // start, a plain mid-update reboot, is no failure.
    EXPECT_EQ(Attributes(root, "testsuite", "failures"), (std::vector<std::string>{"2", "0"}));
    EXPECT_EQ(Attributes(root, "testsuite", "time")[0], "12.500");
    // Written without the "Z" that the startedAt property carries.
    EXPECT_EQ(Attributes(root, "testsuite", "timestamp")[0], "2026-01-01T00:00:00");
    EXPECT_NE(Attributes(root, "testsuite", "hostname")[0], "");
    // The start and the check, not the package's path.
    EXPECT_EQ(Attributes(root, "testcase", "name"),
              (std::vector<std::string>{"start 1", "start 2", "finished as an update finishes",
                                        "start 1", "finished as an update finishes"}));
    // Index 1 is the field update's second start, whose 7.25 seconds are written with three
    // decimals.
    EXPECT_EQ(Attributes(root, "testcase", "time")[1], "7.250");
    const std::vector<std::string> failures = Attributes(root, "failure", "message");
    ASSERT_EQ(failures.size(), 2u);
    // Compared with a freshly built run: the names, times and identities added above must not
    // alter the wording of a failure.
    EXPECT_EQ(failures[0], StartProblem(ReportedRun().starts[1]));
    EXPECT_EQ(failures[1], JudgeRun(ReportedRun()).why);
    EXPECT_EQ(Attributes(root, "failure", "type"),
              (std::vector<std::string>{"updater-error", "updater-error"}));
    xmlFreeDoc(doc);
}

// Runs of two packages make two suites in a CI view; --name chooses one.
TEST(Junit, TheSuiteIsNamedAfterThePackageOrByName) {
    // The title is left out where it merely repeats the command: "run" with title "run" gives
    // "inksim run: update.img", while a factory install is spelled out. Without a package the
    // command stands alone, and a given name replaces everything.
    const struct {
        const char* command;
        const char* title;
        const char* package;
        const char* name;
        const char* suite;
    } rows[] = {
        {"run", "run", "/r/2027-01/update.img", "", "inksim run: update.img"},
        {"run", "factory install", "/r/factory.img", "",
         "inksim run: factory install of factory.img"},
        {"run", "run", "", "", "inksim run"},
        {"run", "run", "/r/update.img", "release 4.2 field", "release 4.2 field"},
        {"demo", "field update", "/d/update.img", "", "inksim demo: field update of update.img"},
    };
    for (const auto& row : rows) {
        RunRecord run;
        run.settings.title = row.title;
        run.settings.packageFile = row.package;
        EXPECT_EQ(RunSuiteName({StampNow(), row.command, row.name}, run), row.suite);
    }
}

TEST(Junit, ACasePerCutInTheCommonSchema) {
    // Stands for a campaign of two cuts, one without findings and one with two. The uncut run is
    // added as a case of its own, so three cases are expected.
    CampaignResult result;
    result.began = 1767225600;
    CutOutcome clean, broken;
    // The same text in the form of a case name is "cut write 3".
    clean.plan = ParsePowerCut("write:3");
    broken.plan = ParsePowerCut("write:7");
    broken.violations = {"the version record names fs 2, whose image is torn", "reboot flag 1"};
    result.cuts = {clean, broken};
    result.identity.package = {"/r/factory.img", "ab12", 4096};
    result.identity.updater.sha256 = "cd34";
    CutSetup setup;
    setup.factory = true;
    setup.package = "/r/factory.img";
    // The third argument replaces the suite's name; the call below leaves it out and gets the name
    // made from the setup.
    EXPECT_NE(CampaignJunitXml(setup, result, "release 4.2 cuts")
                  .find("<testsuite name=\"release 4.2 cuts\""),
              std::string::npos);
    const std::string xml = CampaignJunitXml(setup, result);
    EXPECT_EQ(SchemaProblems(xml), "") << xml;
    xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "junit.xml", nullptr,
                                XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr) << xml;
    xmlNode* root = xmlDocGetRootElement(doc);
    EXPECT_EQ(Attributes(root, "testsuite", "name"),
              std::vector<std::string>{"inksim cuts: factory install of factory.img"});
    EXPECT_EQ(Attributes(root, "testcase", "name"),
              (std::vector<std::string>{"uncut run", "cut write 3", "cut write 7"}));
    // Two findings of one cut make one failure: its message is the first finding, followed by the
    // number of the others.
    EXPECT_EQ(Attributes(root, "failure", "type"), std::vector<std::string>{"violation"});
    EXPECT_EQ(Attributes(root, "failure", "message"),
              std::vector<std::string>{"the version record names fs 2, whose image is torn (and 1 "
                                       "more findings; the report has all)"});
    // What the campaign ran, as its JSON names it.
    const std::vector<std::string> names = Attributes(root, "property", "name");
    const std::vector<std::string> values = Attributes(root, "property", "value");
    // The lookup takes a position in the names and uses it in the values, so both lists must have
    // the same length.
    ASSERT_EQ(names.size(), values.size());
    const auto value = [&](const std::string& name) {
        const auto at = std::find(names.begin(), names.end(), name);
        return at == names.end() ? std::string("(none)") : values[at - names.begin()];
    };
    EXPECT_EQ(value("package.sha256"), "ab12");
    EXPECT_EQ(value("updater.sha256"), "cd34");
    // Twenty characters are the length of a form such as 2026-01-01T00:00:00Z. Just the length is
    // checked here.
    EXPECT_EQ(value("startedAt").size(), 20u) << value("startedAt");
    // Freed here because the same pointer takes the second document below.
    xmlFreeDoc(doc);

    // However long a cut's findings, its message is the first and the count, within 4 KiB.
    broken.violations = {std::string(10000, 'x'), "another"};
    // The result holds copies of the cuts, so the new findings reach it only through this
    // assignment.
    result.cuts = {broken};
    const std::string big = CampaignJunitXml(setup, result);
    doc = xmlReadMemory(big.data(), static_cast<int>(big.size()), "junit.xml", nullptr,
                        XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr);
    const std::vector<std::string> messages =
        Attributes(xmlDocGetRootElement(doc), "failure", "message");
    ASSERT_EQ(messages.size(), 1u);
    // The first finding alone has 10000 characters. It has to be shortened, and not the finished
    // message, or the count checked below would be cut off with it.
    EXPECT_LE(messages[0].size(), 4096u);
    EXPECT_NE(messages[0].find("(and 1 more findings"), std::string::npos) << messages[0];
    xmlFreeDoc(doc);
}

// Each row: a check, what it is given, and a part of its message ("" passes).
class ArgumentChecks : public ::testing::Test {
  protected:
    // Lays out one file or folder for each kind of input. boot-1.bin has 96 sectors, far fewer
    // than the reserved area. emmc.img has 64 MiB, a power of two, and odd.img one sector more:
    // still whole sectors, but no power of two. The folder card is empty, and full holds one file.
    void SetUp() override {
        WriteFile(m_dir / "boot-1.bin", std::string(49152, 'b'));
        inkflash::test::MakeSparseFile(m_dir / "emmc.img", 64ull << 20);
        inkflash::test::MakeSparseFile(m_dir / "odd.img", (64ull << 20) + 512);
        MakeFolders(m_dir / "card");
        MakeFolders(m_dir / "full");
        WriteFile(m_dir / "full/x", "");
    }
    // Runs a check and returns its message, or "" when it passed. It catches just the error for
    // wrong usage; an exception of another type goes through to gtest and fails the test.
    static std::string Problem(const std::function<void()>& check) {
        try {
            check();
        } catch (const UsageError& e) {
            return e.what();
        }
        return "";
    }
    inkflash::test::TempDir m_dir;
};

TEST_F(ArgumentChecks, SayWhatIsWrongInTheUsersTerms) {
    const std::string d = m_dir.Path();
    // The checks are stored and run later in the loop, so d, which they capture by reference, must
    // live until the loop is done. Full messages stand where the wording itself matters, and short
    // parts where the kind of problem is enough.
    const struct {
        const char* what;
        std::function<void()> check;
        std::string problem;
    } cases[] = {
        {"an existing eMMC image", [&] { CheckEmmcImage(d + "/emmc.img", Sandbox()); }, ""},
        {"a new eMMC image", [&] { CheckEmmcImage(d + "/new.img", Sandbox()); }, ""},
        {"a module image given as the eMMC", [&] { CheckEmmcImage(d + "/boot-1.bin", Sandbox()); },
         "--emmc " + d +
             "/boot-1.bin: not an eMMC image for this board: 49152 bytes leave no "
             "room for the 47112-sector reserved area"},
        {"an eMMC image in a folder that is not there",
         [&] { CheckEmmcImage(d + "/gone/e.img", Sandbox()); },
         "--emmc " + d + "/gone/e.img: no folder " + d + "/gone to write the image in"},
        {"a folder as the eMMC", [&] { CheckEmmcImage(d + "/card", Sandbox()); }, "not a file"},
        {"the board takes a power of two", [&] { CheckEmmcImage(d + "/odd.img", Board()); },
         "a power of two"},
        {"a card that is not there", [&] { CheckInputFolder("--card", "nocard"); },
         "--card nocard: no such folder"},
        {"a file as the card", [&] { CheckInputFolder("--card", d + "/boot-1.bin"); },
         "not a folder"},
        {"a package that is not there", [&] { CheckInputFile("--package", d + "/a.img"); },
         "--package " + d + "/a.img: no such file"},
        {"frames in a new folder of a new folder",
         [&] { CheckOutputFolder("--frames", d + "/f/g"); }, ""},
        {"frames in a file", [&] { CheckOutputFolder("--frames", d + "/boot-1.bin"); },
         "not a folder"},
        {"a board folder that is not empty", [&] { CheckBoardFolder(d + "/full"); },
         "--board-dir " + d + "/full: the folder is not empty"},
        {"JUnit over the package",
         [&] { CheckNotSameFile("--junit", d + "/boot-1.bin", "--package", d + "/boot-1.bin"); },
         "the same file as --package"},
        {"frames into a folder of an earlier run",
         [&] { CheckNewOrEmptyFolder("--frames", d + "/full"); },
         "--frames " + d +
             "/full: the folder is not empty (it holds x); give a new or empty folder"},
        {"frames into a new folder of a new folder",
         [&] { CheckNewOrEmptyFolder("--frames", d + "/new/frames"); }, ""},
        {"a folder that cannot be made", [] { CheckOutputFolder("--dir", "/proc/nope"); },
         "--dir /proc/nope: cannot make /proc/nope ("},
        {"JUnit over a file", [&] { CheckOutputFile("--junit", d + "/boot-1.bin", {}); },
         "--junit " + d + "/boot-1.bin: exists; give --force to replace it"},
        {"JUnit over a file, forced",
         [&] {
             // The first value is the force flag and the second the list of inputs, empty here, so
             // force is all that is needed to replace the file.
             CheckOutputFile("--junit", d + "/boot-1.bin", {true, {}});
         },
         ""},
        {"JUnit over an input under another name, forced",
         [&] {
             // The two paths differ as text but lead to the same file, so the check cannot rest on
             // comparing strings. Force does not lift this rule.
             CheckOutputFile("--junit", d + "/./boot-1.bin", {true, {d + "/boot-1.bin"}});
         },
         "is the same file as the input " + d +
             "/boot-1.bin; it is never written over, even "
             "with --force"},
        {"a negative time limit", [] { CheckTimeout(-1); }, "--timeout -1: give more than 0"},
        {"no time at all", [] { CheckTimeout(0); }, "--timeout 0: give more than 0"},
        {"an eMMC size of odd bytes", [] { CheckEmmcBytes("--emmc-size 1000", 1000, Sandbox()); },
         "--emmc-size 1000: 1000 bytes is not a whole number of 512-byte sectors"},
        {"a size that is not one", [] { ParseSize("--emmc-size", "64Q"); },
         "--emmc-size: '64Q' is not a size"},
        {"a size past 64 bits", [] { ParseSize("--emmc-size", "99999999999999G"); },
         "is not a size"},
    };
    for (const auto& c : cases) {
        const std::string problem = Problem(c.check);
        // A passing check needs an exact comparison: searching for "" would accept any message.
        if (c.problem.empty()) {
            EXPECT_EQ(problem, "") << c.what;
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.what << ": " << problem;
        }
    }
    // The row for a new folder inside a new folder passes, and to know that it could be made the
    // check may have to try. This makes sure that the outer folder is gone again afterwards.
    EXPECT_FALSE(Resolves(m_dir / "new")) << "a check leaves no folder behind";
}

}  // namespace
}  // namespace inksim
