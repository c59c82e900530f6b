// A small HTML writer: elements opened and closed in order, every text and
// attribute value escaped here and nowhere else. Names of elements and
// attributes come from the code; what a package, a card, an eMMC or a
// console holds only ever goes through Text and attribute values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace inksim {

// name, value
using HtmlAttributes = std::vector<std::pair<const char*, std::string>>;

// `text` as HTML text or an attribute value: & < > " ' as references, bytes
// that are not UTF-8 and control characters but tab, line feed and carriage
// return as U+FFFD.
std::string EscapeHtml(std::string_view text);
// "data:image/png;base64,..."
std::string PngDataUri(const std::string& png);

class HtmlWriter {
  public:
    // The page's head: its title and style sheet; `script` (may be empty)
    // runs after the page is read.
    HtmlWriter(const std::string& title, const char* styleSheet, const char* script);

    void Open(const char* element, const HtmlAttributes& attributes = {});
    void Close();
    // An element without content: <img>, <br>.
    void Empty(const char* element, const HtmlAttributes& attributes = {});
    void Text(std::string_view text);
    // Open, Text, Close.
    void Element(const char* element, std::string_view text, const HtmlAttributes& attributes = {});
    // Closes what is open; the whole page.
    std::string Finish();

  private:
    void Tag(const char* element, const HtmlAttributes& attributes);
    std::string m_page;
    std::vector<const char*> m_open;
    const char* m_script;
};

}  // namespace inksim
