/*
 * Builds an HTML page as one growing string. HtmlWriter keeps the names of the open elements on a
 * stack, so Close needs no name and closes the innermost one. Text and attribute values pass
 * through EscapeHtml on their way in, which walks its input by the UTF-8 sequences that Utf8Length
 * accepts. Element and attribute names, the style sheet and the script go in as they are.
 */
#include "tools/inksim/Html.h"

#include <cstdint>

namespace inksim {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// The length of the UTF-8 sequence at `at`, 0 when there is none.
size_t Utf8Length(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(at);
    size_t length = 0;
    uint32_t code = 0;
    if (lead < 0x80) return 1;
    // The leads C0 and C1 are left out because they could only begin an overlong form, and those
    // from F5 up because they lead past U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, code = lead & 0x1Fu;
    if (lead >= 0xE0 && lead <= 0xEF) length = 3, code = lead & 0x0Fu;
    if (lead >= 0xF0 && lead <= 0xF4) length = 4, code = lead & 0x07u;
    if (length == 0 || at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(at + i) & 0x3Fu);
    }
    // E0 80 80 comes to code 0, below 0x800, and is refused as overlong; ED A0 80 comes to 0xD800,
    // a surrogate.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

const char* Reference(char c) {
    switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return "&quot;";
        case '\'':
            return "&#39;";
        default:
            return nullptr;
    }
}

bool Control(char c) {
    const auto byte = static_cast<uint8_t>(c);
    return (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7F;
}

}  // namespace

std::string EscapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t length = Utf8Length(text, at);
        // One byte is given up at a time, so a good character behind a broken lead survives: C3
        // followed by "a" becomes U+FFFD and "a".
        if (length == 0 || (length == 1 && Control(text[at]))) {
            out += kReplacement;
            ++at;
            continue;
        }
        const char* reference = length == 1 ? Reference(text[at]) : nullptr;
        if (reference != nullptr) {
            out += reference;
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out;
}

std::string PngDataUri(const std::string& png) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "data:image/png;base64,";
    out.reserve(out.size() + (png.size() + 2) / 3 * 4);
    for (size_t i = 0; i < png.size(); i += 3) {
        // The single byte 4D makes the group 4D0000 hex, so the indexes are 19 and 16 and the
        // result is "TQ==", with = in the places of the missing bytes.
        uint32_t group = static_cast<uint8_t>(png[i]) << 16;
        if (i + 1 < png.size())
            group |= static_cast<uint32_t>(static_cast<uint8_t>(png[i + 1])) << 8;
        if (i + 2 < png.size()) group |= static_cast<uint8_t>(png[i + 2]);
        out += kAlphabet[group >> 18 & 63];
        out += kAlphabet[group >> 12 & 63];
        out += i + 1 < png.size() ? kAlphabet[group >> 6 & 63] : '=';
        out += i + 2 < png.size() ? kAlphabet[group & 63] : '=';
    }
    return out;
}

HtmlWriter::HtmlWriter(const std::string& title, const char* styleSheet, const char* script)
    : m_script(script) {
    m_page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>" +
        EscapeHtml(title) + "</title><style>" + styleSheet + "</style></head>\n";
    Open("body");
}

void HtmlWriter::Tag(const char* element, const HtmlAttributes& attributes) {
    m_page += '<';
    m_page += element;
    for (const auto& [name, value] : attributes) {
        m_page += ' ';
        m_page += name;
        m_page += "=\"" + EscapeHtml(value) + '"';
    }
    m_page += '>';
}

void HtmlWriter::Open(const char* element, const HtmlAttributes& attributes) {
    Tag(element, attributes);
    // The pointer is kept, not the text, so the name must live until its Close; a string literal
    // does.
    m_open.push_back(element);
}

void HtmlWriter::Close() {
    if (m_open.empty()) return;
    m_page += "</";
    m_page += m_open.back();
    m_page += ">";
    m_open.pop_back();
}

void HtmlWriter::Empty(const char* element, const HtmlAttributes& attributes) {
    Tag(element, attributes);
}

void HtmlWriter::Text(std::string_view text) {
    m_page += EscapeHtml(text);
}

void HtmlWriter::Element(const char* element, std::string_view text,
                         const HtmlAttributes& attributes) {
    Open(element, attributes);
    Text(text);
    Close();
}

// Closes down to body, which the constructor opened first, so that the script is the last thing
// inside it. Call it once, as it adds the page's end again each time.
std::string HtmlWriter::Finish() {
    while (m_open.size() > 1) Close();
    if (m_script != nullptr && *m_script != '\0') {
        m_page += "<script>";
        m_page += m_script;
        m_page += "</script>";
    }
    Close();
    m_page += "</html>\n";
    return m_page;
}

}  // namespace inksim
