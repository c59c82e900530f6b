// The tools' JSON: nlohmann's, with objects in insertion order so the output
// is stable from run to run.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tools {

using Json = nlohmann::ordered_json;

// Two-space indented text, without a final newline. File names are bytes, not
// necessarily UTF-8: a byte that is not part of a UTF-8 character is written
// as U+FFFD, so the output is always valid JSON.
std::string DumpJson(const Json& json);

// The version of the tools' JSON documents: a reader checks it before it
// trusts the keys. Raised when a key changes meaning or goes away.
constexpr int kJsonFormatVersion = 1;

// An object that starts with "formatVersion": the top of every document.
Json JsonDocument();

}  // namespace tools
