/*
 * Writes runs and cut campaigns as JUnit XML through libxml2's text writer, in memory. Both kinds
 * of report are first reduced to a list of Case values and a list of properties, which Suite then
 * counts and writes, so the XML layout is kept in one place. Text passes through XmlText on its
 * way into the document, since consoles may hold bytes that XML forbids. The finished string is
 * returned to the caller, and WriteJunit puts it into a file.
 */
#include "tools/inksim/Junit.h"

#include <libxml/chvalid.h>
#include <libxml/xmlstring.h>
#include <libxml/xmlwriter.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <memory>

#include "tools/inksim/Files.h"
#include "tools/inksim/InksimError.h"
#include "tools/inksim/Report.h"
#include "tools/inksim/Verdict.h"

namespace inksim {
namespace {

// XML holds neither most control characters nor bytes that are not UTF-8;
// a console may have both.
std::string XmlText(const std::string& text) {
    std::string clean;
    const auto* bytes = reinterpret_cast<const xmlChar*>(text.c_str());
    for (size_t at = 0; at < text.size();) {
        // Goes in as the number of bytes that may be read, at most 4 and never past the end of the
        // text, and comes back as the number the character took.
        int length = static_cast<int>(std::min<size_t>(text.size() - at, 4));
        const int c = xmlGetUTF8Char(bytes + at, &length);
        if (c < 0 || length <= 0 || !xmlIsCharQ(c)) {
            // These three bytes are U+FFFD, the replacement character. Moving on by a single byte
            // lets the next valid character be found again: "a", ESC, "b" becomes "a", U+FFFD,
            // "b".
            clean += "\xEF\xBF\xBD";
            ++at;
            continue;
        }
        clean.append(text, at, static_cast<size_t>(length));
        at += static_cast<size_t>(length);
    }
    return clean;
}

// Owns the libxml2 buffer and the writer that fills it. Calls must follow the document's order:
// Open, then the element's attributes, then its text or children, then Close. An attribute can no
// longer be added once content has begun. Finish comes last and once, as it frees the writer that
// the other methods use.
class Writer {
  public:
    Writer() : m_buffer(xmlBufferCreate()), m_writer(xmlNewTextWriterMemory(m_buffer, 0)) {
        if (m_buffer == nullptr || m_writer == nullptr)
            throw InksimError("JUnit report", "no memory");
        xmlTextWriterSetIndent(m_writer, 1);
        xmlTextWriterStartDocument(m_writer, nullptr, "UTF-8", nullptr);
    }
    ~Writer() {
        // Null after Finish, which has freed the writer already. The writer goes before the buffer
        // it writes into.
        if (m_writer != nullptr) xmlFreeTextWriter(m_writer);
        xmlBufferFree(m_buffer);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void Open(const char* element) { xmlTextWriterStartElement(m_writer, Name(element)); }
    void Close() { xmlTextWriterEndElement(m_writer); }
    void Attribute(const char* name, const std::string& value) {
        xmlTextWriterWriteAttribute(m_writer, Name(name), Name(XmlText(value).c_str()));
    }
    void Text(const std::string& text) {
        xmlTextWriterWriteString(m_writer, Name(XmlText(text).c_str()));
    }
    std::string Finish() {
        xmlTextWriterEndDocument(m_writer);
        // Freeing the writer flushes what it still holds into the buffer, so the content is read
        // after this and not before. The pointer is then cleared to keep the destructor from
        // freeing it again.
        xmlFreeTextWriter(m_writer);
        m_writer = nullptr;
        return reinterpret_cast<const char*>(xmlBufferContent(m_buffer));
    }

  private:
    static const xmlChar* Name(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
    xmlBufferPtr m_buffer;
    xmlTextWriterPtr m_writer;
};

std::string Seconds(double seconds) {
    char text[32];
    // Three decimals, so milliseconds are kept: 1.5 gives "1.500".
    snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// ISO 8601 in UTC, without the zone, as the common schema has it.
std::string Timestamp(std::time_t when) {
    std::string text = IsoTime(when);
    // IsoTime ends in "Z"; this takes that one character off.
    text.pop_back();
    return text;
}

std::string HostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte is kept out of the call and stays zero, because gethostname need not terminate
    // a name it had to cut.
    return gethostname(name, sizeof name - 1) == 0 ? name : "localhost";
}

// One test case before it is written. An empty `problem` is the sole mark of a pass: Suite counts
// failures by it and TestCase writes a failure element by it, so `type` may be filled for a
// passing case without effect.
struct Case {
    std::string name;
    double seconds = 0;
    std::string problem;  // "" passed
    std::string type;     // of the problem
    std::string console;
};

void TestCase(Writer& xml, const std::string& suite, const Case& c) {
    xml.Open("testcase");
    xml.Attribute("name", c.name);
    xml.Attribute("classname", suite);
    xml.Attribute("time", Seconds(c.seconds));
    if (!c.problem.empty()) {
        xml.Open("failure");
        xml.Attribute("message", c.problem);
        xml.Attribute("type", c.type);
        // The problem goes out twice, as attribute and as text, since readers of the format differ
        // in which of the two they show.
        xml.Text(c.problem);
        xml.Close();
    }
    if (!c.console.empty()) {
        xml.Open("system-out");
        xml.Text(c.console);
        xml.Close();
    }
    xml.Close();
}

using Properties = std::vector<std::pair<std::string, std::string>>;

void PutProperties(Writer& xml, const Properties& properties) {
    // Leaves the element out altogether instead of writing an empty one.
    if (properties.empty()) return;
    xml.Open("properties");
    for (const auto& [name, value] : properties) {
        xml.Open("property");
        xml.Attribute("name", name);
        xml.Attribute("value", value);
        xml.Close();
    }
    xml.Close();
}

void Suite(Writer& xml, const std::string& name, std::time_t began, double seconds,
           const std::vector<Case>& cases, const Properties& properties = {}) {
    // Counted ahead of the cases because the totals are attributes of the opening tag, which is
    // complete before the first child is written.
    size_t failures = 0;
    for (const auto& c : cases) failures += c.problem.empty() ? 0 : 1;
    xml.Open("testsuite");
    xml.Attribute("name", name);
    xml.Attribute("tests", std::to_string(cases.size()));
    xml.Attribute("failures", std::to_string(failures));
    // A Case can pass or fail and nothing else, so errors and skipped are fixed at 0.
    xml.Attribute("errors", "0");
    xml.Attribute("skipped", "0");
    xml.Attribute("time", Seconds(seconds));
    xml.Attribute("timestamp", Timestamp(began));
    xml.Attribute("hostname", HostName());
    PutProperties(xml, properties);
    for (const auto& c : cases) TestCase(xml, name, c);
    xml.Close();
}

std::string SuiteName(const std::string& command, const std::string& title) {
    // A title equal to the command is not repeated: "run" with "factory install" gives "inksim
    // run: factory install", while "demo" with "demo" gives "inksim demo".
    return "inksim " + command + (title == command ? "" : ": " + title);
}

// The keys of the JSON report, dotted.
Properties RunProperties(const ReportHead& head, const RunRecord& run) {
    Properties properties{{"tool.name", head.stamp.name},
                          {"tool.version", head.stamp.version},
                          {"tool.commit", head.stamp.commit},
                          {"startedAt", IsoTime(head.stamp.startedAt)}};
    const RunIdentity& id = run.identity;
    // Without a known identity the suite still names the tool and when it began, but no input
    // files.
    if (!id.known) return properties;
    if (!id.package.path.empty()) {
        properties.insert(properties.end(), {{"package.path", id.package.path},
                                             {"package.sha256", id.package.sha256},
                                             {"package.size", std::to_string(id.package.size)}});
    }
    properties.insert(properties.end(), {{"emmc.sha256", id.emmc.sha256},
                                         {"emmc.size", std::to_string(id.emmc.size)},
                                         {"updater.sha256", id.updater.sha256},
                                         {"updater.build", id.updaterBuild}});
    if (id.signature) {
        properties.insert(properties.end(), {{"signature.form", id.signature->form},
                                             {"signature.keyId", id.signature->keyId},
                                             {"signature.verdict", id.signature->verdict}});
    }
    return properties;
}

// Gives one case per start and a last one for the run as a whole. If the verdict failed, that last
// case carries its reason, so the suite shows a failure even when StartProblem finds nothing wrong
// with a single start.
void RunSuite(Writer& xml, const ReportHead& head, const RunRecord& run) {
    std::vector<Case> cases;
    const Verdict verdict = JudgeRun(run);
    // A run that ended as --expect asks has no failing start.
    for (const auto& start : run.starts) {
        cases.push_back({"start " + std::to_string(start.number), start.seconds,
                         verdict.passed ? "" : StartProblem(start, run.settings.timeoutSeconds),
                         StartProblemType(start), start.result.transcript});
    }
    const RunExpectation expect = run.settings.expect;
    const std::string check = expect == RunExpectation::Finished
                                  ? "finished as an update finishes"
                                  : "ended as --expect " + ExpectationName(expect) + " expects";
    // The verdict is no step of its own: its time is 0 and it has no console, as the starts above
    // carry both.
    cases.push_back({check, 0, verdict.passed ? "" : verdict.why, verdict.type, ""});
    Suite(xml, RunSuiteName(head, run), run.began, run.seconds, cases, RunProperties(head, run));
}

// The first finding and how many more: a CI system shows the message whole,
// and a cut that leads to many states must not make it megabytes.
constexpr size_t kMessageBytes = 4096;

// Makes one message from a cut's findings. An empty list gives "", which Case reads as passed, so
// the result also decides whether the cut fails.
std::string Bounded(const std::vector<std::string>& findings) {
    if (findings.empty()) return "";
    const std::string more = findings.size() == 1 ? ""
                                                  : " (and " + std::to_string(findings.size() - 1) +
                                                        " more findings; the report has all)";
    std::string first = findings.front();
    if (first.size() + more.size() > kMessageBytes) {
        // Leaves room for the dots and the tail, so the total is exactly the limit. With 12
        // findings the tail is 43 bytes, so 4096 - 43 - 3 = 4050 bytes of the first finding stay.
        // The cut counts bytes and may split a UTF-8 character; XmlText later replaces the broken
        // piece.
        first = first.substr(0, kMessageBytes - more.size() - 3) + "...";
    }
    return first + more;
}

// The campaign's identity and factory mode, as its JSON names them.
Properties CampaignProperties(const CutSetup& setup, const CampaignIdentity& id) {
    Properties properties{{"tool.name", id.tool.name},
                          {"tool.version", id.tool.version},
                          {"tool.commit", id.tool.commit},
                          {"startedAt", IsoTime(id.tool.startedAt)},
                          {"package.path", id.package.path},
                          {"package.sha256", id.package.sha256},
                          {"package.size", std::to_string(id.package.size)},
                          {"emmc.size", std::to_string(id.emmc.size)},
                          {"updater.sha256", id.updater.sha256},
                          {"updater.build", id.updaterBuild}};
    // An empty hash is left out instead of being written as an empty value; the size is written
    // either way.
    if (!id.emmc.sha256.empty()) properties.push_back({"emmc.sha256", id.emmc.sha256});
    properties.push_back({"factoryMode", setup.factory ? "1" : "0"});
    return properties;
}

Case CutCase(const std::string& name, const CutOutcome& outcome) {
    return {name, outcome.seconds, Bounded(outcome.violations), "violation", ""};
}

}  // namespace

std::string RunSuiteName(const ReportHead& head, const RunRecord& run) {
    if (!head.name.empty()) return head.name;
    const std::string& package = run.settings.packageFile;
    // For a path without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is
    // kept. An empty path gives an empty base, handled below.
    const std::string base = package.substr(package.rfind('/') + 1);
    std::string name = SuiteName(head.command, run.settings.title);
    if (base.empty()) return name;
    // The separator depends on whether SuiteName has put in a title: "inksim run: factory install"
    // goes on with " of factory.img", but a bare "inksim demo" with ": factory.img".
    return name + (run.settings.title == head.command ? ": " : " of ") + base;
}

std::string JunitXml(const ReportHead& head, const std::vector<RunRecord>& runs) {
    Writer xml;
    xml.Open("testsuites");
    xml.Attribute("name", head.name.empty() ? "inksim " + head.command : head.name);
    for (const auto& run : runs) RunSuite(xml, head, run);
    xml.Close();
    return xml.Finish();
}

std::string CampaignJunitXml(const CutSetup& setup, const CampaignResult& result,
                             const std::string& name) {
    // The uncut run stands first as a case of its own, so a campaign of 20 cuts reports 21 tests.
    // Its violations fail the suite just as a cut's do.
    std::vector<Case> cases{CutCase("uncut run", result.reference.outcome)};
    for (const auto& cut : result.cuts) cases.push_back(CutCase("cut " + cut.plan.Describe(), cut));
    Writer xml;
    xml.Open("testsuites");
    xml.Attribute("name", name.empty() ? "inksim cuts" : name);
    const std::string base = setup.package.substr(setup.package.rfind('/') + 1);
    const std::string suite =
        SuiteName("cuts", setup.factory ? "factory install" : "field update") +
        (base.empty() ? "" : " of " + base);
    // A given name replaces the suite's composed name as well as the name of the outer element.
    Suite(xml, name.empty() ? suite : name, result.began, result.seconds, cases,
          CampaignProperties(setup, result.identity));
    xml.Close();
    return xml.Finish();
}

void WriteJunit(const std::string& path, const std::string& xml) {
    WriteFile(path, xml);
}

}  // namespace inksim
