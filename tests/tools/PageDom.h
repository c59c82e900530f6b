// A page's DOM, asked with XPath (libxml2's HTML parser): for the DOM that
// a browser built and for pages read straight from inksim.
#pragma once

#include <libxml/HTMLparser.h>

#include <string>
#include <vector>

namespace inksim_test {

class Dom {
  public:
    explicit Dom(const std::string& html);
    ~Dom();
    Dom(const Dom&) = delete;
    Dom& operator=(const Dom&) = delete;

    // The text content of every node that `path` selects.
    std::vector<std::string> Texts(const std::string& path) const;
    size_t Count(const std::string& path) const { return Texts(path).size(); }
    // The first one's, "(none)" when nothing is selected.
    std::string Text(const std::string& path) const;

  private:
    xmlDocPtr m_doc;
};

// An XPath test that the element has `name` among its classes.
std::string Class(const std::string& name);

}  // namespace inksim_test
