#include "Junit.h"

#include <libxml/chvalid.h>
#include <libxml/xmlstring.h>
#include <libxml/xmlwriter.h>

#include <memory>

#include "Files.h"
#include "InksimError.h"
#include "Verdict.h"

namespace inksim {
namespace {

// XML holds neither most control characters nor bytes that are not UTF-8;
// a console may have both.
std::string XmlText(const std::string& text) {
    std::string clean;
    const auto* bytes = reinterpret_cast<const xmlChar*>(text.c_str());
    for (size_t at = 0; at < text.size();) {
        int length = static_cast<int>(std::min<size_t>(text.size() - at, 4));
        const int c = xmlGetUTF8Char(bytes + at, &length);
        if (c < 0 || length <= 0 || !xmlIsCharQ(c)) {
            clean += "\xEF\xBF\xBD";
            ++at;
            continue;
        }
        clean.append(text, at, static_cast<size_t>(length));
        at += static_cast<size_t>(length);
    }
    return clean;
}

class Writer {
  public:
    Writer() : m_buffer(xmlBufferCreate()), m_writer(xmlNewTextWriterMemory(m_buffer, 0)) {
        if (m_buffer == nullptr || m_writer == nullptr)
            throw InksimError("JUnit report", "no memory");
        xmlTextWriterSetIndent(m_writer, 1);
        xmlTextWriterStartDocument(m_writer, nullptr, "UTF-8", nullptr);
    }
    ~Writer() {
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
        xmlFreeTextWriter(m_writer);
        m_writer = nullptr;
        return reinterpret_cast<const char*>(xmlBufferContent(m_buffer));
    }

  private:
    static const xmlChar* Name(const char* text) { return reinterpret_cast<const xmlChar*>(text); }
    xmlBufferPtr m_buffer;
    xmlTextWriterPtr m_writer;
};

void TestCase(Writer& xml, const std::string& suite, const std::string& name,
              const std::string& problem, const std::string& console) {
    xml.Open("testcase");
    xml.Attribute("classname", "inksim." + suite);
    xml.Attribute("name", name);
    if (!problem.empty()) {
        xml.Open("failure");
        xml.Attribute("message", problem);
        xml.Text(problem);
        xml.Close();
    }
    if (!console.empty()) {
        xml.Open("system-out");
        xml.Text(console);
        xml.Close();
    }
    xml.Close();
}

int Failures(const RunRecord& run) {
    int failures = JudgeRun(run).passed ? 0 : 1;
    for (const auto& start : run.starts)
        failures += StartProblem(start, run.settings.timeoutSeconds).empty() ? 0 : 1;
    return failures;
}

void Suite(Writer& xml, const RunRecord& run) {
    const std::string& title = run.settings.title;
    xml.Open("testsuite");
    xml.Attribute("name", title);
    xml.Attribute("tests", std::to_string(run.starts.size() + 1));
    xml.Attribute("failures", std::to_string(Failures(run)));
    xml.Attribute("errors", "0");
    std::string args;
    for (const auto& arg : run.settings.args) args += " " + arg;
    for (const auto& start : run.starts) {
        TestCase(xml, title, "start " + std::to_string(start.number) + ": updater" + args,
                 StartProblem(start, run.settings.timeoutSeconds), start.result.transcript);
    }
    TestCase(xml, title, "finished as an update finishes", JudgeRun(run).why, "");
    xml.Close();
}

}  // namespace

std::string JunitXml(const std::vector<RunRecord>& runs) {
    Writer xml;
    xml.Open("testsuites");
    xml.Attribute("name", "inksim");
    for (const auto& run : runs) Suite(xml, run);
    xml.Close();
    return xml.Finish();
}

void WriteJunit(const std::string& path, const std::vector<RunRecord>& runs) {
    WriteFile(path, JunitXml(runs));
}

}  // namespace inksim
