// Small text helpers shared by the commands' outputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace inkpkg {

// "62 6f 6f 74"
std::string HexBytes(const unsigned char* bytes, size_t count, const char* separator = " ");
// The bytes as text, with anything but printable ASCII as \xNN.
std::string Printable(const unsigned char* bytes, size_t count);
std::string Printable(const std::string& text);
// "5,243,000"
std::string Grouped(int64_t value);
// Text padded with blanks on the right to `width`.
std::string PadRight(const std::string& text, size_t width);
// "DIR/NAME", with one slash whatever DIR ends with.
std::string FileInFolder(const std::string& folder, const std::string& name);

}  // namespace inkpkg
