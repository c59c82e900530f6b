/*
 * Turns bytes, numbers and paths into text for output; the functions share no state and return new
 * strings.
 */
#include "tools/inkpkg/Text.h"

#include <cstdio>

namespace inkpkg {

std::string HexBytes(const unsigned char* bytes, size_t count, const char* separator) {
    std::string out;
    char digits[3];
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += separator;
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        out += digits;
    }
    return out;
}

std::string Printable(const unsigned char* bytes, size_t count) {
    std::string out;
    // Backslash, x, two digits and the closing zero.
    char escaped[5];
    for (size_t i = 0; i < count; ++i) {
        const unsigned char c = bytes[i];
        // The backslash is escaped too, as \x5c, so an escape in the output cannot be mistaken for
        // the same characters in the input.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

std::string Printable(const std::string& text) {
    return Printable(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string PadRight(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string Grouped(int64_t value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    // Goes from right to left, so a comma does not shift the places still to come: 5243000 gets
    // one at 4, then at 1.
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return value < 0 ? "-" + digits : digits;
}

std::string FileInFolder(const std::string& folder, const std::string& name) {
    // An empty folder gives the bare name, not a path under the root.
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace inkpkg
