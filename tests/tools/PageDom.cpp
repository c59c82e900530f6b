/*
 * Parses the HTML once into a libxml2 tree that the Dom object owns and answers XPath queries with
 * copied strings; Text goes through Texts, so both treat a missing document as an empty selection.
 */
#include "tests/tools/PageDom.h"

#include <libxml/xpath.h>

namespace inksim_test {

Dom::Dom(const std::string& html)
    : m_doc(htmlReadMemory(html.data(), static_cast<int>(html.size()), "page.html", "UTF-8",
                           HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET)) {}

Dom::~Dom() {
    xmlFreeDoc(m_doc);
}

std::vector<std::string> Dom::Texts(const std::string& path) const {
    std::vector<std::string> texts;
    if (m_doc == nullptr) return texts;
    xmlXPathContextPtr context = xmlXPathNewContext(m_doc);
    xmlXPathObjectPtr found =
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(path.c_str()), context);
    // A malformed path gives a null result and a path that yields no nodes may have no node set;
    // both end as an empty list.
    if (found != nullptr && found->nodesetval != nullptr) {
        for (int i = 0; i < found->nodesetval->nodeNr; ++i) {
            xmlChar* text = xmlNodeGetContent(found->nodesetval->nodeTab[i]);
            texts.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
            xmlFree(text);
        }
    }
    xmlXPathFreeObject(found);
    xmlXPathFreeContext(context);
    return texts;
}

std::string Dom::Text(const std::string& path) const {
    const auto texts = Texts(path);
    return texts.empty() ? "(none)" : texts.front();
}

// The padding makes whole names match: with the class attribute "btnx on", " on " is found but "
// btn " is not.
std::string Class(const std::string& name) {
    return "contains(concat(' ', @class, ' '), ' " + name + " ')";
}

}  // namespace inksim_test
